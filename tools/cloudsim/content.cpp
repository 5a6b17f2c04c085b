/*
 * Generates sample files of many formats at a requested size, repeatable from a seed, without
 * holding the whole file in memory. A recipe turns a kind into a list of pieces: fixed headers,
 * and runs of filler sized to take up the rest. ContentStream walks that list and makes bytes only
 * as they are read, drawing on one Filler whose state runs on from piece to piece. Pieces must
 * therefore be produced in order, and going back means starting again from the saved first state.
 * Checksums that depend on filler are worked out during reading.
 */
#include "content.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace kestrabel::cloudsim {
namespace {

// Same seed, same bytes: tests compare digests across runs and processes.
class Filler {
public:
    // The first eight bytes of the seed's SHA-256 become the state, so seeds that differ in one
    // character give unrelated filler.
    explicit Filler(const std::string& seed) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
        std::memcpy(&state_, digest, sizeof state_);
    }
    // The state moves by the same constant on each call and wraps on overflow by design. Copying a
    // Filler saves a place in the sequence, which seek and crc_of_filler depend on.
    std::uint64_t next() {
        // splitmix64
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Eight bytes, lowest first.
    std::array<char, 8> word() {
        std::array<char, 8> out;
        std::uint64_t value = next();
        // Shifting instead of copying memory gives the same byte order for a value on any
        // platform.
        for (int i = 0; i < 8; ++i)
            out[i] = char(value >> (8 * i));
        return out;
    }
    // Cuts the last word and drops its rest: bytes(10) uses up two words. Calls join into one
    // unbroken run only if each count but the last is a multiple of 8.
    std::string bytes(std::uint64_t count) {
        std::string out;
        out.reserve(count);
        while (out.size() < count) {
            auto w = word();
            out.append(w.data(), std::min<std::uint64_t>(8, count - out.size()));
        }
        return out;
    }
    // Takes two draws, one for the word and one for the separator, which is a newline for one
    // remainder in nine. A word with its separator is 4 to 7 characters.
    void append_word(std::string& out) {
        static const char* words[] = {"lorem", "ipsum",  "dolor", "sit",    "amet",   "sample",
                                      "cloud", "backup", "adobe", "folder", "design", "draft"};
        out += words[next() % 12];
        out += (next() % 9 == 0) ? "\n" : " ";
    }
    std::string text(std::uint64_t count) {
        std::string out;
        while (out.size() < count)
            append_word(out);
        // May cut in the middle of a word. For 12 characters, two or three words are made.
        out.resize(count);
        return out;
    }

private:
    std::uint64_t state_ = 0;
};

// Most significant byte first: 0x01020304 is written as 01 02 03 04. The PNG, PSD and MP4 writers
// need this order, while ZIP and RIFF use the le variants.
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

// Stops at 0 where a plain unsigned subtraction would wrap to a huge number. A size smaller than
// the headers thus gives a file of headers with no padding.
std::uint64_t room(std::uint64_t size, std::uint64_t used) {
    return size > used ? size - used : 0;
}

// A row is 21 to 27 bytes long, which is what the 40-byte margin in produce counts on.
std::string csv_row(Filler& fill) {
    return "row" + std::to_string(fill.next() % 100000) + "," + std::to_string(fill.next() % 1000) +
           "," + fill.text(12) + "\r\n";
}

// A file as a list of pieces: fixed text, and runs of filler that are made only when read.
struct Piece {
    enum class Kind {
        fixed,     // `text`
        bytes,     // filler bytes
        text,      // filler words, cut at the length
        csv_rows,  // rows while 40 bytes remain, then spaces
        checksum,  // CRC-32 of the checksummed pieces since the last one, big-endian
        deferred,  // fixed text that needs the filler's state where it starts (a ZIP CRC)
    };
    Kind kind = Kind::fixed;
    // Bytes this piece adds to the file. It must be right before anything is produced, because the
    // stream's size is the sum of these lengths and read moves on by them.
    std::uint64_t length = 0;
    // Given for fixed pieces; filled in on first reading for checksum and deferred ones.
    std::string text;
    bool checksummed = false;
    std::function<std::string(const Filler&)> make;
};

class Recipe {
public:
    void fixed(std::string text, bool checksummed = false) {
        Piece p;
        p.length = text.size();
        p.text = std::move(text);
        p.checksummed = checksummed;
        pieces.push_back(std::move(p));
    }
    void run(Piece::Kind kind, std::uint64_t length, bool checksummed = false) {
        Piece p;
        p.kind = kind;
        p.length = length;
        p.checksummed = checksummed;
        pieces.push_back(std::move(p));
    }
    // The length has to be known now although the text is not, and make must return exactly that
    // many bytes.
    void deferred(std::uint64_t length, std::function<std::string(const Filler&)> make) {
        Piece p;
        p.kind = Piece::Kind::deferred;
        p.length = length;
        p.make = std::move(make);
        pieces.push_back(std::move(p));
    }

    std::vector<Piece> pieces;
};

// The length field counts the data alone, while the CRC covers type and data. An empty chunk such
// as IEND takes 12 bytes.
std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    put_be32(out, std::uint32_t(data.size()));
    std::string body = type + data;
    out += body;
    put_be32(out, crc32(body));
    return out;
}

void png(Recipe& r, std::uint64_t size) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    // Width and height of 1, followed by 8 bits per sample in RGB.
    put_be32(ihdr, 1);
    put_be32(ihdr, 1);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    out += png_chunk("IHDR", ihdr);
    // One red pixel in a stored deflate block, so that the image really decodes.
    std::string raw("\x00\xff\x00\x00", 4);
    // Zlib header, then one final stored block: its length 4 and the complement of that length.
    // The explicit count keeps the zero bytes, at which a plain literal would end.
    std::string zlib("\x78\x01\x01\x04\x00\xfb\xff", 7);
    zlib += raw;
    // Adler-32 of the raw bytes 00 ff 00 00: a goes 1, 256, 256, 256 and b goes 1, 257, 513, 769,
    // so 03 01 01 00 is stored. The loop variable is unsigned so that ff counts as 255.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(zlib, (b << 16) | a);
    out += png_chunk("IDAT", zlib);
    // Twelve bytes frame the padding chunk and twelve are IEND. With 60 bytes written so far, a
    // size of 1000 leaves 916.
    std::uint64_t pad = room(size, out.size() + 12 + 12);
    put_be32(out, std::uint32_t(pad));
    r.fixed(out);
    // Separate from the length before it, because the chunk's CRC starts at the type. The
    // lower-case first letter marks a chunk that decoders may skip.
    r.fixed("prVt", true);
    r.run(Piece::Kind::bytes, pad, true);
    r.run(Piece::Kind::checksum, 4);
    r.fixed(png_chunk("IEND", ""));
}

void jpeg(Recipe& r, std::uint64_t size) {
    r.fixed(
        std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20));
    // 20 bytes of header and 2 of end marker are taken; comment segments fill the rest.
    std::uint64_t pad = room(size, 20 + 2);
    while (pad >= 4) {
        // A comment segment carries at most 65533 bytes and needs 4 bytes of its own; never
        // leave fewer than 4 bytes for the next one.
        std::uint64_t body = std::min<std::uint64_t>(pad - 4, 65533);
        std::uint64_t left = pad - body - 4;
        // With 65539 bytes to fill, a full body of 65533 would leave 2, too few for another
        // segment. Shortening it to 65531 leaves 4, which become a segment with an empty body.
        if (left > 0 && left < 4) body -= 4 - left;
        std::string marker = "\xff\xfe";
        // The length field counts its own two bytes, so the largest body gives 65535, the most
        // that 16 bits hold.
        put_be16(marker, std::uint32_t(body + 2));
        r.fixed(marker);
        // Filler words are plain ASCII, so no ff byte in a comment can look like a marker.
        r.run(Piece::Kind::text, body);
        pad -= body + 4;
    }
    r.fixed("\xff\xd9");
}

// Version 1 is PSD and 2 is PSB. The header differs in one place, the width of the layer section's
// length, and takes 40 or 44 bytes before the image data.
void psd(Recipe& r, std::uint64_t size, int version) {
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
    std::uint64_t pad = room(size, out.size());
    r.fixed(out);
    r.run(Piece::Kind::bytes, pad);
}

// The text before and after a PDF's padding stream of `pad` bytes.
std::pair<std::string, std::string> pdf_around(std::uint64_t pad, const std::string& version) {
    std::string out = "%PDF-" + version + "\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    // Notes where the object starts before writing it. The number comes from the list's new size,
    // so objects count from 1 and match the references in their bodies.
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    // Object 4 is written by hand because its stream, the filler, falls between the two returned
    // strings.
    offsets.push_back(out.size());
    out += "4 0 obj\n<< /Length " + std::to_string(pad) + " >>\nstream\n";
    std::string after = "\nendstream\nendobj\n";
    // A position in the finished file, so it counts the pad bytes that neither string contains.
    std::size_t xref = out.size() + pad + after.size();
    // One entry more than there are objects, for the free entry 0 at the head of the table.
    after += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[24];
        // Each entry must be exactly 20 bytes, as readers find entries by multiplying; the space
        // before the newline is part of that.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        after += line;
    }
    after += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
             " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return {out, after};
}

// The stream length and the offsets change the text around the filler, so the padding is
// settled in a few rounds.
void pdf(Recipe& r, std::uint64_t size, const std::string& version) {
    // For size 1000 and version 1.7, no padding gives 404 bytes, so pad becomes 596. The longer
    // stream length then makes 1002, and the next round settles on 594. The limit of four rounds
    // ends a swing between two values when a digit comes and goes.
    std::uint64_t pad = 0;
    auto around = pdf_around(pad, version);
    auto total = [&] { return around.first.size() + pad + around.second.size(); };
    for (int round = 0; round < 4 && total() != size; ++round) {
        std::int64_t missing = std::int64_t(size) - std::int64_t(total());
        // The text alone is already longer than the requested size; pad cannot go below zero, so
        // the file stays larger.
        if (missing < 0 && std::uint64_t(-missing) > pad) break;
        pad = std::uint64_t(std::int64_t(pad) + missing);
        around = pdf_around(pad, version);
    }
    r.fixed(around.first);
    r.run(Piece::Kind::bytes, pad);
    r.fixed(around.second);
}

// The size field includes the 8 bytes of the head itself, so an empty box says 8.
std::string iso_box_head(const std::string& type, std::uint64_t body_size) {
    std::string out;
    put_be32(out, std::uint32_t(body_size + 8));
    return out + type;
}

void iso_media(Recipe& r, std::uint64_t size, const std::string& brand) {
    std::string ftyp = brand;
    put_be32(ftyp, 0x200);
    ftyp += brand == "qt  " ? std::string("qt  ") : std::string("isomiso2avc1mp41");
    std::string out = iso_box_head("ftyp", ftyp.size()) + ftyp;
    out += iso_box_head("free", 0);
    // The last box takes what remains. An "isom" file has 48 bytes of heads and brands, so size
    // 1000 leaves 952 for the data and the box says 960.
    std::uint64_t pad = room(size, out.size() + 8);
    r.fixed(out + iso_box_head("mdat", pad));
    r.run(Piece::Kind::bytes, pad);
}

void riff(Recipe& r, std::uint64_t size, const std::string& form) {
    std::string body = form;
    if (form == "WAVE") {
        std::string fmt;
        // Uncompressed stereo at 16 bits: 4 bytes per frame, hence the byte rate of 44100 * 4.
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
    // Counts the outer 8-byte head, the body so far and the 4-byte length still to be added to it.
    std::uint64_t pad = room(size, 8 + body.size() + 4);
    put_le32(body, std::uint32_t(pad));
    std::string out = "RIFF";
    // By now body includes that length field. For a WAVE file of 1000 bytes, 36 + 956 gives 992,
    // the size without the outer head.
    put_le32(out, std::uint32_t(body.size() + pad));
    r.fixed(out + body);
    r.run(Piece::Kind::bytes, pad);
}

struct ZipEntry {
    std::string name;
    std::uint32_t crc = 0;
    // Stored members are not compressed, so this one value serves as both packed and unpacked
    // size.
    std::uint32_t size = 0;
};

// The archive around its members' data: part i comes before member i's data, the last part
// (the central directory) after the last member.
std::vector<std::string> zip_frame(const std::vector<ZipEntry>& entries) {
    // The lengths of the parts depend on the names alone, not on CRCs or sizes. The archive
    // functions rely on this to lay out a file before its last CRC is known.
    std::vector<std::string> parts;
    std::string central;
    std::uint32_t offset = 0;
    for (const ZipEntry& e : entries) {
        // These 26 bytes are the same in the local header and the central directory, so they are
        // built once and both copies agree.
        std::string common;
        put_le16(common, 20);      // version needed
        put_le16(common, 0x0800);  // names are UTF-8
        put_le16(common, 0);       // stored
        put_le16(common, 0);       // time
        put_le16(common, 0x5A21);  // date 2025-01-01
        put_le32(common, e.crc);
        put_le32(common, e.size);
        put_le32(common, e.size);
        put_le16(common, std::uint32_t(e.name.size()));
        put_le16(common, 0);
        parts.push_back("PK\x03\x04" + common + e.name);
        central += "PK\x01\x02";
        put_le16(central, 20);  // made by
        central += common;
        put_le16(central, 0);  // comment
        put_le16(central, 0);  // disk
        put_le16(central, 0);  // internal attributes
        put_le32(central, 0);  // external attributes
        // Where this member's local header starts, taken before offset moves past the header, the
        // name and the data.
        put_le32(central, offset);
        central += e.name;
        offset += std::uint32_t(parts.back().size()) + e.size;
    }
    std::string end = central + "PK\x05\x06";
    put_le16(end, 0);
    put_le16(end, 0);
    put_le16(end, std::uint32_t(entries.size()));
    put_le16(end, std::uint32_t(entries.size()));
    put_le32(end, std::uint32_t(central.size()));
    // After the loop, offset is the end of the last member, which is where the central directory
    // begins.
    put_le32(end, offset);
    put_le16(end, 0);
    parts.push_back(end);
    return parts;
}

// Takes the filler by value: running it ahead must not move the stream's own filler, which has yet
// to produce the same bytes.
std::uint32_t crc_of_filler(Filler fill, std::uint64_t count) {
    std::uint32_t crc = 0;
    // A multiple of 8, so that the pieces are the bytes of one run.
    const std::uint64_t chunk = 1 << 16;
    for (std::uint64_t done = 0; done < count; done += chunk)
        crc = crc32(fill.bytes(std::min(chunk, count - done)), crc);
    return crc;
}

// Stored members in order, the last of `filler` bytes. Its CRC stands before its data, so
// the filler is run once ahead when the stream reaches it.
void archive(Recipe& r, const std::vector<std::pair<std::string, std::string>>& members,
             const std::string& filler_name, std::uint64_t filler) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, data] : members)
        entries.push_back({name, crc32(data), std::uint32_t(data.size())});
    entries.push_back({filler_name, 0, std::uint32_t(filler)});
    // Made with a CRC of 0 for the filler member. Parts before that member are final; the last two
    // are used just for their lengths.
    std::vector<std::string> frame = zip_frame(entries);
    std::string head;
    for (std::size_t i = 0; i < members.size(); ++i)
        head += frame[i] + members[i].second;
    r.fixed(head);
    // Shared by both deferred pieces: the first fills it and the second reads it. Reading in order
    // makes that work, and after going back neither is made again.
    auto known = std::make_shared<std::vector<std::string>>();
    r.deferred(frame[members.size()].size(), [=](const Filler& fill) {
        std::vector<ZipEntry> settled = entries;
        // The pieces before this one draw no filler, so the state passed in is the one from which
        // the data run starts.
        settled.back().crc = crc_of_filler(fill, filler);
        *known = zip_frame(settled);
        return (*known)[members.size()];
    });
    r.run(Piece::Kind::bytes, filler);
    r.deferred(frame.back().size(), [known](const Filler&) { return known->back(); });
}

std::uint64_t archive_overhead(const std::vector<std::pair<std::string, std::string>>& members,
                               const std::string& filler_name) {
    // CRCs and the filler's size can stay 0 here because they do not change the length of a part.
    // For the "zip" kind this comes to 217 bytes, leaving 783 of 1000 for the filler.
    std::vector<ZipEntry> entries;
    for (const auto& [name, data] : members)
        entries.push_back({name, 0, std::uint32_t(data.size())});
    entries.push_back({filler_name, 0, 0});
    std::uint64_t used = 0;
    for (const std::string& part : zip_frame(entries))
        used += part.size();
    for (const auto& member : members)
        used += member.second.size();
    return used;
}

void office(Recipe& r, std::uint64_t size, const std::string& kind) {
    std::vector<std::pair<std::string, std::string>> members;
    // Anything other than pptx and docx is treated as a workbook.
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
    // The overhead must be computed from the same members and name that are archived, or the total
    // would miss the requested size.
    archive(r, members, filler_name, room(size, archive_overhead(members, filler_name)));
}

void text(Recipe& r, std::uint64_t size, const std::string& kind) {
    if (kind == "csv") {
        std::string head = "name,value,note\r\n";
        r.fixed(head);
        r.run(Piece::Kind::csv_rows, room(size, head.size()));
    } else if (kind == "svg") {
        std::string head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
            "width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\" fill=\"#e34850\"/><!-- ";
        std::string tail = " --></svg>\n";
        r.fixed(head);
        // The words contain no hyphens, so the filler cannot end the XML comment that holds it.
        r.run(Piece::Kind::text, room(size, head.size() + tail.size()));
        r.fixed(tail);
    } else {
        r.run(Piece::Kind::text, size);
    }
}

void simple(Recipe& r, std::uint64_t size, const std::string& head, const std::string& tail) {
    r.fixed(head);
    r.run(Piece::Kind::bytes, room(size, head.size() + tail.size()));
    r.fixed(tail);
}

// Picks the builder for a kind. An unknown kind is no error: it gets plain filler of the full
// size, with no signature.
Recipe recipe(const std::string& kind, std::uint64_t size) {
    Recipe r;
    if (kind == "psd") {
        psd(r, size, 1);
    } else if (kind == "psb") {
        psd(r, size, 2);
    } else if (kind == "png") {
        png(r, size);
    } else if (kind == "jpeg") {
        jpeg(r, size);
    } else if (kind == "pdf") {
        pdf(r, size, "1.7");
    } else if (kind == "ai") {
        pdf(r, size, "1.6");
    } else if (kind == "gif") {
        // The explicit length matters for heads with zero bytes, since a string made from the bare
        // literal would stop at the first one.
        simple(r, size, std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13), ";");
    } else if (kind == "tiff") {
        simple(r, size, std::string("II*\x00\x08\x00\x00\x00", 8), "");
    } else if (kind == "webp") {
        riff(r, size, "WEBP");
    } else if (kind == "wav") {
        riff(r, size, "WAVE");
    } else if (kind == "mp4") {
        iso_media(r, size, "isom");
    } else if (kind == "mov") {
        iso_media(r, size, "qt  ");
    } else if (kind == "mp3") {
        simple(r, size, std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10), "");
    } else if (kind == "pptx" || kind == "docx" || kind == "xlsx") {
        office(r, size, kind);
    } else if (kind == "zip") {
        std::vector<std::pair<std::string, std::string>> readme = {{"readme.txt", "archive"}};
        archive(r, readme, "data.bin", room(size, archive_overhead(readme, "data.bin")));
    } else if (kind == "txt" || kind == "csv" || kind == "svg") {
        text(r, size, kind);
    } else {
        r.run(Piece::Kind::bytes, size);
    }
    return r;
}

}  // namespace

struct ContentStream::Parts {
    // Both start equal; start is then left untouched so that seek can copy it back.
    explicit Parts(const std::string& seed) : start(seed), fill(seed) {}

    Filler start;  // the filler's state before the first byte, for going back
    Filler fill;
    std::vector<Piece> pieces;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::size_t index = 0;        // the piece being read
    std::uint64_t done = 0;       // bytes of it already read
    std::string pending;          // bytes of it made but not yet read
    std::uint64_t generated = 0;  // rows of a csv_rows piece made so far, in bytes
    std::uint32_t crc = 0;        // of the checksummed bytes since the last checksum piece

    // Appends want bytes of the current piece, starting at done. The caller keeps want within the
    // rest of the piece and moves done itself. The bytes do not depend on how reads are split,
    // because surplus waits in pending.
    void produce(Piece& p, std::string& out, std::size_t want) {
        // Made before the piece's first byte and then turned into a fixed piece, so later reads
        // and a second pass reuse the text.
        if (done == 0 && p.kind == Piece::Kind::deferred) {
            p.text = p.make(fill);
            p.kind = Piece::Kind::fixed;
        }
        if (done == 0 && p.kind == Piece::Kind::checksum) {
            p.text.clear();
            put_be32(p.text, crc);
            // The next checksum starts afresh; the piece just made is not itself summed.
            crc = 0;
            p.kind = Piece::Kind::fixed;
        }
        switch (p.kind) {
            case Piece::Kind::fixed:
                out.append(p.text, done, want);
                return;
            case Piece::Kind::bytes:
                return produce_bytes(out, want);
            case Piece::Kind::text:
                while (pending.size() < want)
                    fill.append_word(pending);
                break;
            case Piece::Kind::csv_rows:
                while (pending.size() < want) {
                    // Counts rows made, not rows read, so the switch to spaces falls at the same
                    // byte for any read size. With 25-byte rows and a length of 100, rows start at
                    // 0, 25 and 50, then 25 spaces follow.
                    if (generated + 40 < p.length) {
                        std::string row = csv_row(fill);
                        generated += row.size();
                        pending += row;
                    } else {
                        pending.append(want - pending.size(), ' ');
                    }
                }
                break;
            default:
                break;
        }
        out.append(pending, 0, want);
        pending.erase(0, want);
    }

    // Whole words straight into the output; what is left of the last word waits in `pending`.
    void produce_bytes(std::string& out, std::size_t want) {
        // Bytes left from the last call go first. If more are wanted after that, pending is empty
        // and can take a new remainder.
        std::size_t take = std::min(pending.size(), want);
        out.append(pending, 0, take);
        pending.erase(0, take);
        for (want -= take; want > 0;) {
            auto w = fill.word();
            std::size_t n = std::min<std::size_t>(8, want);
            out.append(w.data(), n);
            // From an empty start, a want of 10 takes one word and 2 bytes of the next, keeping 6;
            // another 10 uses those 6 and 4 new ones, keeping 4.
            if (n < 8) pending.assign(w.data() + n, 8 - n);
            want -= n;
        }
    }

    // Drops surplus filler, so a following piece starts on a fresh draw. The crc is left alone
    // because one checksum can span several pieces, as the type and data of a PNG chunk do.
    void next_piece() {
        ++index;
        done = 0;
        generated = 0;
        pending.clear();
    }
};

// Leaves parts_ empty. The other methods dereference it, so such a stream must be given a value
// before use.
ContentStream::ContentStream() = default;

// The kind is part of the filler's seed, so two kinds with the same seed do not share their bytes.
// The final size is the sum of the pieces and can differ from the requested one when that is too
// small for the format.
ContentStream::ContentStream(const std::string& kind, const std::string& seed, std::uint64_t size)
    : parts_(std::make_unique<Parts>(kind + "\n" + seed)) {
    parts_->pieces = recipe(kind, size).pieces;
    for (const Piece& p : parts_->pieces)
        parts_->size += p.length;
}

// Wraps ready bytes as a single fixed piece, so they can be read and sought like generated
// content. The filler is never drawn on, so its seed does not matter.
ContentStream ContentStream::of_bytes(std::string bytes) {
    ContentStream stream;
    stream.parts_ = std::make_unique<Parts>("");
    Recipe r;
    r.fixed(std::move(bytes));
    stream.parts_->pieces = std::move(r.pieces);
    stream.parts_->size = stream.parts_->pieces.front().length;
    return stream;
}

// Defaulted here and not at the declaration, because destroying or moving parts_ needs the
// complete Parts type.
ContentStream::~ContentStream() = default;
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&&) noexcept = default;

std::uint64_t ContentStream::size() const {
    return parts_->size;
}

std::uint64_t ContentStream::position() const {
    return parts_->position;
}

// Appends to out without clearing it and crosses piece borders until limit is met. Returns the
// number of bytes added, which is 0 at the end or for a limit of 0.
std::size_t ContentStream::read(std::string& out, std::size_t limit) {
    Parts& s = *parts_;
    std::size_t written = 0;
    while (written < limit && s.index < s.pieces.size()) {
        Piece& p = s.pieces[s.index];
        // Also passes over pieces of length 0, such as padding that had no room.
        if (s.done == p.length) {
            s.next_piece();
            continue;
        }
        std::size_t want = std::size_t(std::min<std::uint64_t>(limit - written, p.length - s.done));
        std::size_t from = out.size();
        s.produce(p, out, want);
        // Sums just the bytes added in this step; out may already hold earlier data from the
        // caller.
        if (p.checksummed) s.crc = crc32(std::string_view(out).substr(from), s.crc);
        s.done += want;
        s.position += want;
        written += want;
    }
    return written;
}

// Filler cannot be entered in the middle, so going back restarts from the first byte and going
// forward reads and discards. The cost grows with the distance read, and a position past the end
// stops at the end.
void ContentStream::seek(std::uint64_t position) {
    Parts& s = *parts_;
    if (position < s.position) {
        // Deferred and checksum pieces keep the text they made: it is the same the second time.
        s.fill = s.start;
        s.index = 0;
        s.done = 0;
        s.position = 0;
        s.generated = 0;
        s.crc = 0;
        s.pending.clear();
    }
    std::string scratch;
    while (s.position < position) {
        scratch.clear();
        // Discards at most 64 KiB at a time, which keeps memory small for large files.
        if (read(scratch, std::size_t(std::min<std::uint64_t>(position - s.position, 1 << 16))) ==
            0)
            break;
    }
}

// Pass the result for earlier bytes as crc to continue it, or 0 to begin: crc32(b, crc32(a))
// equals the CRC of a followed by b. Empty input returns crc unchanged.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
    // Built once, on the first call; entry n is the effect of shifting byte n through the
    // reflected CRC-32 polynomial.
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
    // Undoes the inversion made on return, which is what lets calls be chained.
    crc = ~crc;
    for (unsigned char ch : bytes)
        crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Builds the archive in memory. All data is at hand, so the CRCs are known at once and no deferred
// piece is needed. An empty list gives just the 22-byte end record.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, data] : members)
        entries.push_back({name, crc32(data), std::uint32_t(data.size())});
    std::vector<std::string> frame = zip_frame(entries);
    std::string out;
    for (std::size_t i = 0; i < members.size(); ++i)
        out += frame[i] + members[i].second;
    return out + frame.back();
}

std::string make_content(const std::string& kind, const std::string& seed, std::uint64_t size) {
    ContentStream stream(kind, seed, size);
    std::string out;
    out.reserve(stream.size());
    // The read appends straight to out, so the loop needs no body; it ends when nothing more
    // comes.
    while (stream.read(out, 1 << 16) > 0) {
    }
    return out;
}

// The result differs from the input for any kind. For psd it is psb, which shares the "8BPS" start
// and differs in the version that follows.
std::string wrong_signature_kind(const std::string& kind) {
    return kind == "jpeg" ? "png" : (kind == "psd" ? "psb" : "jpeg");
}

std::string extension_of(const std::string& kind) {
    static const std::map<std::string, std::string> extensions = {
        {"jpeg", ".jpg"}, {"tiff", ".tif"}, {"bin", ".bin"}};
    // Kinds not in the table use their own name, so "png" gives ".png".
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
    // Unknown kinds, which recipe fills with plain bytes, get the general binary type.
    auto found = types.find(kind);
    return found != types.end() ? found->second : "application/octet-stream";
}

}  // namespace kestrabel::cloudsim
