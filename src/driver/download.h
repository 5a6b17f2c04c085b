#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_digest.h"

// A file the browser downloads for a page. The browser writes it into the driver's own
// folder under an opaque name; the caller copies it out with save_as.

namespace kestrabel {

struct BrowserCore;
struct DownloadCore;

// How long a transfer may go without receiving a byte before it is given up.
inline constexpr std::chrono::milliseconds DEFAULT_STALL_LIMIT{std::chrono::minutes(5)};

class Download {
public:
    // The name the server or page proposed, reduced to a plain file name: it never holds a
    // folder separator, is never "." or "..", and is never empty ("download" then).
    std::string suggested_filename() const;
    std::string url() const;

    // Waits until the transfer ends, then copies the file to path (replacing a file there).
    // When the transfer failed, nothing is written and failure() says why. While waiting,
    // check is called about every 100 ms: when it throws, or when no byte has arrived for
    // stall_limit, the transfer is cancelled and its partial file deleted; check's exception
    // comes out unchanged, the stall fails with a sentence saying so. There is no limit on the
    // whole transfer. Whatever fails, no partial file is left at path.
    void save_as(const std::filesystem::path& path,
                 std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT,
                 const std::function<void()>& check = {}) const;
    // As save_as, but the driver's copy goes to path: moved when both lie on one file system,
    // so that a large file is neither written twice nor deleted afterwards; copied and then
    // deleted otherwise. A copy that cannot be deleted is left to the driver's folder, which
    // goes when the browser closes.
    // The file is read while it arrives, so that a moved file comes with its digest, and the
    // facts it had when read: nothing for a copy, for a transfer that failed, and for a file
    // not shown to be the one read (see GrowingFileDigest::finish).
    std::optional<FileDigest> move_to(const std::filesystem::path& path,
                                      std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT,
                                      const std::function<void()>& check = {}) const;
    // Waits like save_as until the transfer ends: empty when it completed, otherwise the
    // reason ("canceled" when the browser gave up on it or the server broke off; the
    // sentence of save_as when it stalled).
    std::string failure(std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT,
                        const std::function<void()>& check = {}) const;
    // Stops a transfer still running and deletes its partial file; nothing happens once it
    // has ended.
    void cancel() const;
    // Deletes the driver's copy.
    void remove() const;

private:
    friend class Page;
    Download(std::shared_ptr<BrowserCore> browser, std::shared_ptr<DownloadCore> core);
    // With reading, what has arrived of the file is read meanwhile, for move_to's digest.
    void wait_for_end(std::chrono::milliseconds stall_limit, const std::function<void()>& check,
                      bool reading = false) const;
    std::function<void()> reading_step(const std::function<void()>& check) const;
    std::vector<std::filesystem::path> own_files() const;
    // The file the browser writes while the transfer runs; empty until it is there.
    std::filesystem::path partial_file() const;
    void remove_partial_files() const;

    std::shared_ptr<BrowserCore> browser_;
    std::shared_ptr<DownloadCore> core_;
};

// Exposed for tests: the plain file name a suggested name is reduced to.
std::string plain_file_name(const std::string& suggested);

}  // namespace kestrabel
