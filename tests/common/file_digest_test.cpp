/*
 * Grows files the way a download grows, lets a digest reader look at them along the way, and
 * checks that it ends with the digest of the finished bytes or with none. Every case is a small
 * script run against a Growth, which pairs the file on disk with a copy in memory of what it must
 * hold. After the script the loops first compare the two, so a slip in the script itself stops the
 * test before finish() is judged. The last test covers file_facts, the record a digest carries to
 * tie it to one file.
 */
#include "common/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "common/atomic_file.h"
#include "common/sha256.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

// Bytes that differ from piece to piece, so that a piece read twice or missed shows.
std::string piece(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    // Stepping by 31 alone would repeat every 256 bytes, so i / 4099 shifts the pattern as it
    // goes. With seed 'a' (97), byte 0 is 97 while the byte at 1 MiB is 97 + 255, which wraps to
    // 96, so swapped blocks do not look alike.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 31 + i / 4099);
    return bytes;
}

// A download as its one writer makes it: under a partial name while it grows, then renamed.
// `bytes` is what the finished file holds.
struct Growth {
    Growth(fs::path partial, fs::path finished)
        : partial(std::move(partial)), finished(std::move(finished)) {}

    fs::path partial, finished;
    GrowingFileDigest reading;
    std::string bytes;

    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before a following look. Append mode creates a missing file, which is why adding 0
    // bytes still makes an empty one.
    void add(std::size_t size, char seed) {
        const std::string more = piece(size, seed);
        std::ofstream(partial, std::ios::binary | std::ios::app) << more;
        bytes += more;
    }
    void follow() { reading.follow(partial); }
    // Renaming keeps the same underlying file, so what was read under the partial name can still
    // count under the finished one.
    void rename() { fs::rename(partial, finished); }
};

TEST(GrowingFileDigest, GivesTheFinishedFilesDigestOnlyWhenWhatItReadIsStillThere) {
    const std::size_t MiB = 1 << 20;
    struct Case {
        const char* history;
        std::function<void(Growth&)> write;
        bool given;
    };
    const Case cases[] = {
        {"read in pieces as they came, the first look before the file was there",
         [&](Growth& g) {
             // Nothing exists under the partial name yet; this early look must neither throw nor
             // spoil the digest.
             g.follow();
             g.add(MiB + MiB / 2, 'a');
             g.follow();
             g.add(3, 'b');
             g.follow();
             g.add(2 * MiB + 7, 'c');
             g.follow();
             g.rename();
         },
         true},
        {"bytes added after the last look",
         [&](Growth& g) {
             // The last look stops at 1 MiB, so the remaining 1 MiB + 1 bytes are left for
             // finish() to take in.
             g.add(MiB, 'a');
             g.follow();
             g.add(MiB + 1, 'b');
             g.rename();
         },
         true},
        {"never looked at while it grew",
         [&](Growth& g) {
             g.add(2 * MiB, 'a');
             g.rename();
         },
         true},
        {"an empty file",
         [&](Growth& g) {
             g.add(0, 'a');
             g.follow();
             g.rename();
         },
         true},
        {"shrank, then grew past what was read",
         [&](Growth& g) {
             g.add(2 * MiB, 'a');
             g.follow();
             // The look after this finds 1 MiB where 2 MiB had been read. The file ends at 3 MiB,
             // so its final size alone would not give the shrinking away.
             fs::resize_file(g.partial, MiB);
             g.bytes.resize(MiB);
             g.follow();
             g.add(2 * MiB, 'z');
             g.rename();
         },
         false},
        {"another file put under the finished name",
         [&](Growth& g) {
             g.add(MiB, 'a');
             g.follow();
             g.rename();
             const fs::path other = g.finished.string() + ".other";
             // The bytes are identical, yet no digest is expected: it belongs to the file that was
             // read, not to equal content.
             write_text_file(other, g.bytes);
             fs::rename(other, g.finished);
         },
         false},
        {"a gap below its end, filled after it was read",
         [&](Growth& g) {
             g.add(4096, 'a');
             g.follow();
             std::fstream file(g.partial, std::ios::binary | std::ios::in | std::ios::out);
             // Writing past the end leaves a gap that reads as zeros, and the size becomes 5 MiB.
             // The flush makes this visible to the next look; filling the gap afterwards leaves
             // the size at 5 MiB.
             file.seekp(4 * MiB);
             file << piece(MiB, 'b');
             file.flush();
             g.follow();
             file.seekp(4096);
             file << piece(4 * MiB - 4096, 'c');
             file.close();
             g.bytes = g.bytes + piece(4 * MiB - 4096, 'c') + piece(MiB, 'b');
             g.rename();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.history);
        TempFolder temp{"growing"};
        Growth growth(temp.path / "guid.crdownload", temp.path / "guid");
        c.write(growth);
        ASSERT_EQ(read_text_file(growth.finished), growth.bytes);
        const std::optional<FileDigest> digest = growth.reading.finish(growth.finished);
        ASSERT_EQ(digest.has_value(), c.given);
        if (!digest) continue;
        EXPECT_EQ(digest->sha256, sha256_hex(growth.bytes));
        EXPECT_EQ(digest->file.bytes, growth.bytes.size());
        EXPECT_EQ(digest->file, file_facts(growth.finished));
        EXPECT_FALSE(growth.reading.finish(growth.finished)) << "a finished digest was given twice";
    }
}

// Writes bytes at an offset of the partial file, in place, as a writer that goes back does.
void write_at(Growth& g, std::size_t offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the existing content; opening for output alone
    // would truncate it. The offset must not lie past the end, where the string's replace throws.
    std::fstream file(g.partial, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file << bytes;
    file.close();
    g.bytes.replace(offset, bytes.size(), bytes);
}

// A write the clock has moved on from: the system's stamps are coarse, and two writes a
// moment apart may carry the same one.
void stamp_later(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
}

// However the writer wrote, what comes out is the digest of the finished bytes: the one read
// on arrival when only growth was seen, else none, and the file is then read whole.
TEST(GrowingFileDigest, EveryWriterPatternEndsWithTheFinishedBytesDigest) {
    const std::size_t MiB = 1 << 20;
    struct Case {
        const char* writer;
        std::function<bool(Growth&)> write;  // false: the system cannot write so
        bool kept;
    };
    const Case cases[] = {
        {"appends only, looked at between pieces",
         [&](Growth& g) {
             // Pieces of 524291 bytes make the looks end at uneven offsets: 524291, 1048582 and so
             // on.
             for (char seed : {'a', 'b', 'c', 'd'}) {
                 g.add(MiB / 2 + 3, seed);
                 g.follow();
             }
             g.rename();
             return true;
         },
         true},
        {"rewrites its first bytes, then grows",
         [&](Growth& g) {
             g.add(MiB, 'a');
             g.follow();
             write_at(g, 100, piece(200, 'r'));
             g.add(MiB, 'b');
             g.follow();
             g.rename();
             return true;
         },
         false},
        {"rewrites the last bytes read, then grows",
         [&](Growth& g) {
             g.add(MiB, 'a');
             g.follow();
             // Only the last ten bytes already read change, and no look follows, so finish() alone
             // has to notice.
             write_at(g, MiB - 10, piece(10, 'r'));
             g.add(10, 'b');
             g.rename();
             return true;
         },
         false},
        {"rewrites bytes in the middle without growing",
         [&](Growth& g) {
             g.add(2 * MiB, 'a');
             g.follow();
             // The size stays at 2 MiB, so the later stamp is what makes this rewrite certain to
             // show.
             write_at(g, MiB, piece(4096, 'r'));
             stamp_later(g.partial);
             g.follow();
             g.rename();
             return true;
         },
         false},
        {"truncates and regrows past what was read between two looks",
         [&](Growth& g) {
             g.add(MiB, 'a');
             g.follow();
             // By the next look the same file has gone from 1 MiB to 2 MiB, which by size alone
             // resembles plain appending.
             fs::resize_file(g.partial, 0);
             g.bytes.clear();
             g.add(2 * MiB, 'z');
             g.follow();
             g.rename();
             return true;
         },
         false},
        {"replaced by a renamed file that grows on",
         [&](Growth& g) {
             g.add(MiB, 'a');
             g.follow();
             const fs::path other = g.partial.string() + ".new";
             // The replacement is as long as what was read, so size does not betray it. Later
             // pieces go to it because add() opens by name.
             g.bytes = piece(MiB, 'n');
             write_text_file(other, g.bytes);
             fs::rename(other, g.partial);
             g.follow();
             g.add(MiB, 'b');
             g.follow();
             g.rename();
             return true;
         },
         false},
        {"a hole punched in what was read",
         [&](Growth& g) {
             g.add(2 * MiB, 'a');
             g.follow();
             const int fd = ::open(g.partial.c_str(), O_RDWR);
             const bool punched =
                 fd >= 0 &&
                 ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                             static_cast<off_t>(MiB / 2), static_cast<off_t>(MiB / 4)) == 0;
             if (fd >= 0) ::close(fd);
             if (!punched) return false;
             g.bytes.replace(MiB / 2, MiB / 4, std::string(MiB / 4, '\0'));
             g.follow();
             g.rename();
             return true;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        TempFolder temp{"writer"};
        Growth growth(temp.path / "guid.crdownload", temp.path / "guid");
        if (!c.write(growth)) {
            std::printf("[  NOTE    ] %s: not on this file system\n", c.writer);
            continue;
        }
        ASSERT_EQ(read_text_file(growth.finished), growth.bytes);
        const std::optional<FileDigest> arrived = growth.reading.finish(growth.finished);
        EXPECT_EQ(arrived.has_value(), c.kept);
        // Without a kept digest the file is hashed whole, so both outcomes must reach the same
        // value.
        const std::string digest =
            arrived ? arrived->sha256 : sha256_hex(read_text_file(growth.finished));
        EXPECT_EQ(digest, sha256_hex(growth.bytes));
    }
}

TEST(FileFacts, TellTheSameFileUnderAnyNameAndNothingButRegularFiles) {
    TempFolder temp{"facts"};
    const fs::path file = temp.path / "file";
    write_text_file(file, "bytes");
    const auto before = file_facts(file);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->bytes, 5u);

    fs::rename(file, temp.path / "moved");
    EXPECT_EQ(file_facts(temp.path / "moved"), before);

    fs::copy_file(temp.path / "moved", temp.path / "copy");
    // A copy has the same 5 bytes but is another file, so its facts must differ.
    EXPECT_NE(file_facts(temp.path / "copy"), before);
    append_text_file(temp.path / "moved", "!");
    EXPECT_NE(file_facts(temp.path / "moved"), before);

    // The link leads to an existing regular file, so getting no facts shows that the link itself
    // is examined, not its target.
    fs::create_symlink(temp.path / "moved", temp.path / "link");
    fs::create_directory(temp.path / "folder");
    for (const char* name : {"missing", "link", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(file_facts(temp.path / name));
    }
}

}  // namespace
}  // namespace kestrabel
