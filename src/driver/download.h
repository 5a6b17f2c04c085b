#pragma once
#include <filesystem>
#include <memory>
#include <string>

// A file the browser downloads for a page. The browser writes it into the driver's own
// folder under an opaque name; the caller copies it out with save_as.

namespace kestrabel {

struct BrowserCore;
struct DownloadCore;

class Download {
public:
    // The name the server or page proposed, reduced to a plain file name: it never holds a
    // folder separator, is never "." or "..", and is never empty ("download" then).
    std::string suggested_filename() const;
    std::string url() const;

    // Waits until the transfer ends, then copies the file to path (replacing a file there).
    // When the transfer failed, nothing is written and failure() says why.
    void save_as(const std::filesystem::path& path) const;
    // Waits until the transfer ends: empty when it completed, otherwise the reason
    // ("canceled" when the browser gave up on it or the server broke off).
    std::string failure() const;
    // Deletes the driver's copy.
    void remove() const;

private:
    friend class Page;
    Download(std::shared_ptr<BrowserCore> browser, std::shared_ptr<DownloadCore> core);
    void wait_for_end() const;

    std::shared_ptr<BrowserCore> browser_;
    std::shared_ptr<DownloadCore> core_;
};

// Exposed for tests: the plain file name a suggested name is reduced to.
std::string plain_file_name(const std::string& suggested);

}  // namespace kestrabel
