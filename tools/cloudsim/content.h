#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrabel::cloudsim {

// Deterministic bytes of `size` (or a little more where the format needs it) with a valid
// header of `kind`: psd, psb, png, jpeg, gif, tiff, webp, pdf, ai, svg, mp4, mov, mp3, wav,
// zip, pptx, docx, xlsx, txt, csv, bin.
std::string make_content(const std::string& kind, const std::string& seed, std::uint64_t size);

// Bytes of the same kind that do not start with its signature.
std::string make_wrong_signature(const std::string& kind, const std::string& seed,
                                 std::uint64_t size);

// A ZIP archive with the members stored uncompressed, in order.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members);

// Extension with its dot for a content kind (".bin" when unknown).
std::string extension_of(const std::string& kind);
std::string mime_of(const std::string& kind);

std::uint32_t crc32(const std::string& bytes, std::uint32_t crc = 0);

}  // namespace kestrabel::cloudsim
