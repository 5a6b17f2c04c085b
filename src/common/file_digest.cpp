#include "common/file_digest.h"

#include <algorithm>

#include "common/file_digest_system.h"

namespace kestrabel {

using file_digest_system::NO_FILE;

namespace {

constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
    return file_digest_system::facts_at(path);
}

GrowingFileDigest::GrowingFileDigest() : file_(NO_FILE), buffer_(new char[CHUNK]) {}

GrowingFileDigest::~GrowingFileDigest() {
    close();
}

void GrowingFileDigest::close() {
    if (file_ != NO_FILE) file_digest_system::close_shared(file_);
    file_ = NO_FILE;
}

void GrowingFileDigest::follow(const std::filesystem::path& growing) {
    if (spoiled_) return;
    if (file_ == NO_FILE) file_ = file_digest_system::open_shared(growing);
    read_new_bytes();
}

void GrowingFileDigest::read_new_bytes() {
    if (file_ == NO_FILE || spoiled_) return;
    const auto facts = file_digest_system::facts_of(file_);
    // Bytes already read stay the file's only while the writer adds to its end: a file that
    // shrank, or that holds a gap below its end, was written some other way.
    if (!facts || facts->bytes < read_ ||
        file_digest_system::next_gap(file_, read_, facts->bytes) < facts->bytes) {
        spoiled_ = true;
        return;
    }
    const std::uint64_t start = read_;
    while (read_ < facts->bytes) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, facts->bytes - read_));
        const std::int64_t n = file_digest_system::read_at(file_, read_, buffer_.get(), wanted);
        if (n < 0) {
            spoiled_ = true;
            return;
        }
        if (n == 0) break;
        hash_.update(buffer_.get(), static_cast<std::size_t>(n));
        read_ += static_cast<std::uint64_t>(n);
    }
    if (read_ > start) file_digest_system::start_write_back(file_, start, read_ - start);
}

std::optional<FileDigest> GrowingFileDigest::finish(const std::filesystem::path& finished) {
    if (spoiled_) {
        close();
        return std::nullopt;
    }
    if (file_ == NO_FILE) file_ = file_digest_system::open_shared(finished);
    read_new_bytes();
    const auto read = file_ != NO_FILE ? file_digest_system::facts_of(file_) : std::nullopt;
    const auto there = file_digest_system::facts_at(finished);
    close();
    const bool whole = !spoiled_ && read && there && *read == *there && read->bytes == read_;
    spoiled_ = true;  // the hash is finished once
    if (!whole) return std::nullopt;
    return FileDigest{hash_.hex(), *read};
}

}  // namespace kestrabel
