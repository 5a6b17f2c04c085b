#include "content.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace kestrabel::cloudsim {
namespace {

// Same seed, same bytes: tests compare digests across runs and processes.
class Filler {
public:
    explicit Filler(const std::string& seed) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
        std::memcpy(&state_, digest, sizeof state_);
    }
    std::uint64_t next() {
        // splitmix64
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::string bytes(std::uint64_t count) {
        std::string out(count, '\0');
        for (std::uint64_t at = 0; at < count; at += 8) {
            unsigned char word[8];
            std::uint64_t value = next();
            for (int i = 0; i < 8; ++i)
                word[i] = static_cast<unsigned char>(value >> (8 * i));
            std::memcpy(out.data() + at, word, std::min<std::uint64_t>(8, count - at));
        }
        return out;
    }
    std::string text(std::uint64_t count) {
        static const char* words[] = {"lorem", "ipsum",  "dolor", "sit",    "amet",   "sample",
                                      "cloud", "backup", "adobe", "folder", "design", "draft"};
        std::string out;
        while (out.size() < count) {
            out += words[next() % 12];
            out += (next() % 9 == 0) ? "\n" : " ";
        }
        out.resize(count);
        return out;
    }

private:
    std::uint64_t state_ = 0;
};

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char(v >> shift));
}
void put_be16(std::string& out, std::uint32_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
void put_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(char(v >> shift));
}
void put_le16(std::string& out, std::uint32_t v) {
    out.push_back(char(v));
    out.push_back(char(v >> 8));
}

std::uint64_t room(std::uint64_t size, std::uint64_t used) {
    return size > used ? size - used : 0;
}

std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    put_be32(out, std::uint32_t(data.size()));
    std::string body = type + data;
    out += body;
    put_be32(out, crc32(body));
    return out;
}

std::string make_png(Filler& fill, std::uint64_t size) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_be32(ihdr, 1);
    put_be32(ihdr, 1);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    out += png_chunk("IHDR", ihdr);
    // One red pixel in a stored deflate block, so that the image really decodes.
    std::string raw("\x00\xff\x00\x00", 4);
    std::string zlib("\x78\x01\x01\x04\x00\xfb\xff", 7);
    zlib += raw;
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(zlib, (b << 16) | a);
    out += png_chunk("IDAT", zlib);
    std::uint64_t pad = room(size, out.size() + 12 + 12);
    out += png_chunk("prVt", fill.bytes(pad));
    out += png_chunk("IEND", "");
    return out;
}

std::string make_jpeg(Filler& fill, std::uint64_t size) {
    std::string out("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    std::uint64_t pad = room(size, out.size() + 2);
    while (pad >= 4) {
        // A comment segment carries at most 65533 bytes and needs 4 bytes of its own; never
        // leave fewer than 4 bytes for the next one.
        std::uint64_t body = std::min<std::uint64_t>(pad - 4, 65533);
        std::uint64_t left = pad - body - 4;
        if (left > 0 && left < 4) body -= 4 - left;
        out += "\xff\xfe";
        put_be16(out, std::uint32_t(body + 2));
        out += fill.text(body);
        pad -= body + 4;
    }
    out += "\xff\xd9";
    return out;
}

std::string make_psd(Filler& fill, std::uint64_t size, int version) {
    std::string out = "8BPS";
    put_be16(out, version);
    out += std::string(6, '\0');
    put_be16(out, 3);   // channels
    put_be32(out, 64);  // height
    put_be32(out, 64);  // width
    put_be16(out, 8);   // depth
    put_be16(out, 3);   // RGB
    put_be32(out, 0);   // colour mode data
    put_be32(out, 0);   // image resources
    if (version == 2) {
        out += std::string(8, '\0');  // layer and mask info, 64-bit length
    } else {
        put_be32(out, 0);
    }
    put_be16(out, 0);  // raw image data follows
    out += fill.bytes(room(size, out.size()));
    return out;
}

std::string make_pdf_padded(Filler fill, std::uint64_t pad, const std::string& version) {
    std::string out = "%PDF-" + version + "\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    object("<< /Length " + std::to_string(pad) + " >>\nstream\n" + fill.bytes(pad) + "\nendstream");
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// The stream length and the offsets change the text around the filler, so the padding is
// settled in a few rounds.
std::string make_pdf(Filler& fill, std::uint64_t size, const std::string& version) {
    std::uint64_t pad = 0;
    std::string out = make_pdf_padded(fill, pad, version);
    for (int round = 0; round < 4 && out.size() != size; ++round) {
        std::int64_t missing = std::int64_t(size) - std::int64_t(out.size());
        if (missing < 0 && std::uint64_t(-missing) > pad) break;
        pad = std::uint64_t(std::int64_t(pad) + missing);
        out = make_pdf_padded(fill, pad, version);
    }
    return out;
}

std::string iso_box(const std::string& type, const std::string& body) {
    std::string out;
    put_be32(out, std::uint32_t(body.size() + 8));
    return out + type + body;
}

std::string make_iso_media(Filler& fill, std::uint64_t size, const std::string& brand) {
    std::string ftyp = brand;
    put_be32(ftyp, 0x200);
    ftyp += brand == "qt  " ? std::string("qt  ") : std::string("isomiso2avc1mp41");
    std::string out = iso_box("ftyp", ftyp);
    out += iso_box("free", "");
    out += iso_box("mdat", fill.bytes(room(size, out.size() + 8)));
    return out;
}

std::string make_riff(Filler& fill, std::uint64_t size, const std::string& form) {
    std::string body = form;
    if (form == "WAVE") {
        std::string fmt;
        put_le16(fmt, 1);
        put_le16(fmt, 2);
        put_le32(fmt, 44100);
        put_le32(fmt, 44100 * 4);
        put_le16(fmt, 4);
        put_le16(fmt, 16);
        body += "fmt ";
        put_le32(body, std::uint32_t(fmt.size()));
        body += fmt;
        body += "data";
    } else {
        body += "VP8 ";
    }
    std::uint64_t pad = room(size, 8 + body.size() + 4);
    put_le32(body, std::uint32_t(pad));
    body += fill.bytes(pad);
    std::string out = "RIFF";
    put_le32(out, std::uint32_t(body.size()));
    return out + body;
}

std::string make_office(Filler& fill, std::uint64_t size, const std::string& kind) {
    std::vector<std::pair<std::string, std::string>> members;
    std::string main_part = kind == "pptx"   ? "ppt/presentation.xml"
                            : kind == "docx" ? "word/document.xml"
                                             : "xl/workbook.xml";
    members.emplace_back("[Content_Types].xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                         "content-types\"><Default Extension=\"xml\" "
                         "ContentType=\"application/xml\"/></Types>");
    members.emplace_back("_rels/.rels",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                         "relationships\"><Relationship Id=\"rId1\" Target=\"" +
                             main_part + "\"/></Relationships>");
    members.emplace_back(main_part, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>");
    std::string filler_name = "docProps/thumbnail.bin";
    std::size_t used = make_zip(members).size() + 30 + 46 + 2 * filler_name.size();
    members.emplace_back(filler_name, fill.bytes(room(size, used)));
    return make_zip(members);
}

std::string make_text(Filler& fill, std::uint64_t size, const std::string& kind) {
    if (kind == "csv") {
        std::string out = "name,value,note\r\n";
        while (out.size() + 40 < size) {
            out += "row" + std::to_string(fill.next() % 100000) + "," +
                   std::to_string(fill.next() % 1000) + "," + fill.text(12) + "\r\n";
        }
        return out + std::string(room(size, out.size()), ' ');
    }
    if (kind == "svg") {
        std::string head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
            "width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\" fill=\"#e34850\"/><!-- ";
        std::string tail = " --></svg>\n";
        return head + fill.text(room(size, head.size() + tail.size())) + tail;
    }
    return fill.text(size);
}

}  // namespace

std::uint32_t crc32(const std::string& bytes, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (unsigned char ch : bytes)
        crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out;
    std::string central;
    for (const auto& [name, data] : members) {
        std::uint32_t offset = std::uint32_t(out.size());
        std::uint32_t crc = crc32(data);
        std::string common;
        put_le16(common, 20);      // version needed
        put_le16(common, 0x0800);  // names are UTF-8
        put_le16(common, 0);       // stored
        put_le16(common, 0);       // time
        put_le16(common, 0x5A21);  // date 2025-01-01
        put_le32(common, crc);
        put_le32(common, std::uint32_t(data.size()));
        put_le32(common, std::uint32_t(data.size()));
        put_le16(common, std::uint32_t(name.size()));
        put_le16(common, 0);
        out += "PK\x03\x04" + common + name + data;
        central += "PK\x01\x02";
        put_le16(central, 20);  // made by
        central += common;
        put_le16(central, 0);  // comment
        put_le16(central, 0);  // disk
        put_le16(central, 0);  // internal attributes
        put_le32(central, 0);  // external attributes
        put_le32(central, offset);
        central += name;
    }
    std::uint32_t central_offset = std::uint32_t(out.size());
    out += central;
    out += "PK\x05\x06";
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, std::uint32_t(members.size()));
    put_le16(out, std::uint32_t(members.size()));
    put_le32(out, std::uint32_t(central.size()));
    put_le32(out, central_offset);
    put_le16(out, 0);
    return out;
}

std::string make_content(const std::string& kind, const std::string& seed, std::uint64_t size) {
    Filler fill(kind + "\n" + seed);
    if (kind == "psd") return make_psd(fill, size, 1);
    if (kind == "psb") return make_psd(fill, size, 2);
    if (kind == "png") return make_png(fill, size);
    if (kind == "jpeg") return make_jpeg(fill, size);
    if (kind == "pdf") return make_pdf(fill, size, "1.7");
    if (kind == "ai") return make_pdf(fill, size, "1.6");
    if (kind == "gif") {
        std::string out = "GIF89a";
        out += std::string("\x01\x00\x01\x00\x00\x00\x00", 7);
        return out + fill.bytes(room(size, out.size() + 1)) + ";";
    }
    if (kind == "tiff")
        return std::string("II*\x00\x08\x00\x00\x00", 8) + fill.bytes(room(size, 8));
    if (kind == "webp") return make_riff(fill, size, "WEBP");
    if (kind == "wav") return make_riff(fill, size, "WAVE");
    if (kind == "mp4") return make_iso_media(fill, size, "isom");
    if (kind == "mov") return make_iso_media(fill, size, "qt  ");
    if (kind == "mp3")
        return std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + fill.bytes(room(size, 10));
    if (kind == "pptx" || kind == "docx" || kind == "xlsx") return make_office(fill, size, kind);
    if (kind == "zip") {
        std::string used = make_zip({{"readme.txt", "archive"}, {"data.bin", ""}});
        return make_zip(
            {{"readme.txt", "archive"}, {"data.bin", fill.bytes(room(size, used.size()))}});
    }
    if (kind == "txt" || kind == "csv" || kind == "svg") return make_text(fill, size, kind);
    return fill.bytes(size);
}

std::string make_wrong_signature(const std::string& kind, const std::string& seed,
                                 std::uint64_t size) {
    // Another real format under this kind's name, as when a converter mislabels its output.
    std::string other = (kind == "jpeg") ? "png" : (kind == "psd" ? "psb" : "jpeg");
    return make_content(other, seed, size);
}

std::string extension_of(const std::string& kind) {
    static const std::map<std::string, std::string> extensions = {
        {"jpeg", ".jpg"}, {"tiff", ".tif"}, {"bin", ".bin"}};
    auto found = extensions.find(kind);
    return found != extensions.end() ? found->second : "." + kind;
}

std::string mime_of(const std::string& kind) {
    static const std::map<std::string, std::string> types = {
        {"psd", "image/vnd.adobe.photoshop"},
        {"psb", "image/vnd.adobe.photoshop"},
        {"png", "image/png"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"tiff", "image/tiff"},
        {"webp", "image/webp"},
        {"pdf", "application/pdf"},
        {"ai", "application/illustrator"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"zip", "application/zip"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"txt", "text/plain"},
        {"csv", "text/csv"}};
    auto found = types.find(kind);
    return found != types.end() ? found->second : "application/octet-stream";
}

}  // namespace kestrabel::cloudsim
