#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrabel::cloudsim {

// The bytes of make_content, made as they are read, so that a file of any size is served in
// a little memory. Reads in any sizes give the same bytes.
class ContentStream {
public:
    ContentStream(const std::string& kind, const std::string& seed, std::uint64_t size);
    // Bytes that are already at hand (error pages, small exports).
    static ContentStream of_bytes(std::string bytes);
    ~ContentStream();
    ContentStream(ContentStream&&) noexcept;
    ContentStream& operator=(ContentStream&&) noexcept;

    std::uint64_t size() const;
    std::uint64_t position() const;
    // Appends the next bytes, at most `limit`, to `out`; returns how many (0 at the end).
    std::size_t read(std::string& out, std::size_t limit);
    // Moves to `position`, making the bytes before it again when it lies behind.
    void seek(std::uint64_t position);

    struct Parts;

private:
    ContentStream();
    std::unique_ptr<Parts> parts_;
};

// Deterministic bytes of `size` (or a little more where the format needs it) with a valid
// header of `kind`: psd, psb, png, jpeg, gif, tiff, webp, pdf, ai, svg, mp4, mov, mp3, wav,
// zip, pptx, docx, xlsx, txt, csv, bin.
std::string make_content(const std::string& kind, const std::string& seed, std::uint64_t size);

// Another real kind whose signature `kind`'s name does not promise, as when a converter
// mislabels its output.
std::string wrong_signature_kind(const std::string& kind);

// A ZIP archive with the members stored uncompressed, in order.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members);

// Extension with its dot for a content kind (".bin" when unknown).
std::string extension_of(const std::string& kind);
std::string mime_of(const std::string& kind);

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace kestrabel::cloudsim
