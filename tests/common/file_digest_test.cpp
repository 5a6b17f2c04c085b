#include "common/file_digest.h"

#include <gtest/gtest.h>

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

    void add(std::size_t size, char seed) {
        const std::string more = piece(size, seed);
        std::ofstream(partial, std::ios::binary | std::ios::app) << more;
        bytes += more;
    }
    void follow() { reading.follow(partial); }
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
             write_text_file(other, g.bytes);
             fs::rename(other, g.finished);
         },
         false},
        {"a gap below its end, filled after it was read",
         [&](Growth& g) {
             g.add(4096, 'a');
             g.follow();
             std::fstream file(g.partial, std::ios::binary | std::ios::in | std::ios::out);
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
    EXPECT_NE(file_facts(temp.path / "copy"), before);
    append_text_file(temp.path / "moved", "!");
    EXPECT_NE(file_facts(temp.path / "moved"), before);

    fs::create_symlink(temp.path / "moved", temp.path / "link");
    fs::create_directory(temp.path / "folder");
    for (const char* name : {"missing", "link", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(file_facts(temp.path / name));
    }
}

}  // namespace
}  // namespace kestrabel
