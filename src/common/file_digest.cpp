#include "common/file_digest.h"

#include <algorithm>
#include <chrono>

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
    if (file_ == NO_FILE) {
        file_ = file_digest_system::open_shared(growing);
    } else if (replaced_at(growing)) {
        spoiled_ = true;
        return;
    }
    read_new_bytes();
}

// Another file under the name the writer writes: the one followed is no longer the download.
bool GrowingFileDigest::replaced_at(const std::filesystem::path& growing) const {
    const auto there = file_digest_system::facts_at(growing);
    const auto followed = file_digest_system::facts_of(file_);
    return there && followed &&
           (there->device != followed->device || there->index != followed->index);
}

// A write that adds to the end stamps the file before its size grows, so a look between the two
// sees a later stamp at the same size; so does a write over bytes already there.
bool GrowingFileDigest::stamped_without_growth(const FileFacts& now) const {
    return seen_ && now.device == seen_->device && now.index == seen_->index &&
           now.bytes == seen_->bytes && now.modified != seen_->modified;
}

// Bytes already read stay the file's only while the writer adds to its end. Anything else
// shows as a file that shrank, was written without growing (see read_new_bytes), holds a gap,
// or no longer holds the first or the last bytes read; a change to bytes between those, made
// together with growth between two looks, is beyond what a look can tell without reading the
// file again.
bool GrowingFileDigest::only_grew(const FileFacts& now) {
    if (now.bytes < read_) return false;
    if (seen_ &&
        (now.device != seen_->device || now.index != seen_->index || now.bytes < seen_->bytes)) {
        return false;
    }
    if (const auto gap = file_digest_system::next_gap(file_, 0, now.bytes); gap < now.bytes) {
        if (gap >= read_) return false;
        // Bytes already read may still show as a gap while the system records where on the
        // disk they went; once they are there, a gap is one.
        file_digest_system::settle(file_);
        if (file_digest_system::next_gap(file_, 0, now.bytes) < now.bytes) return false;
    }
    return reads_as(0, head_) && reads_as(read_ - tail_.size(), tail_);
}

bool GrowingFileDigest::reads_as(std::uint64_t offset, const std::string& bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::int64_t n = file_digest_system::read_at(file_, offset + got, buffer_.get() + got,
                                                           bytes.size() - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return bytes.compare(0, bytes.size(), buffer_.get(), got) == 0;
}

void GrowingFileDigest::keep_ends(const char* bytes, std::size_t size) {
    if (head_.size() < ENDS) head_.append(bytes, std::min(size, ENDS - head_.size()));
    const std::size_t last = std::min(size, ENDS);
    tail_.append(bytes + (size - last), last);
    if (tail_.size() > ENDS) tail_.erase(0, tail_.size() - ENDS);
}

void GrowingFileDigest::read_new_bytes(bool finishing) {
    if (file_ == NO_FILE || spoiled_) return;
    const auto facts = file_digest_system::facts_of(file_);
    if (facts && stamped_without_growth(*facts)) {
        // Most likely an append between its stamp and its growth, which a later look shows;
        // a file that stays so for longer than any append takes was written over. At the
        // finish nothing more is written, and the file is read whole.
        const auto now = std::chrono::steady_clock::now();
        if (!unexplained_since_) unexplained_since_ = now;
        if (finishing || now - *unexplained_since_ >= UNEXPLAINED_LIMIT) spoiled_ = true;
        return;
    }
    unexplained_since_.reset();
    if (!facts || !only_grew(*facts)) {
        spoiled_ = true;
        return;
    }
    seen_ = facts;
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
        keep_ends(buffer_.get(), static_cast<std::size_t>(n));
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
    read_new_bytes(true);
    const auto read = file_ != NO_FILE ? file_digest_system::facts_of(file_) : std::nullopt;
    const auto there = file_digest_system::facts_at(finished);
    close();
    const bool whole = !spoiled_ && read && there && *read == *there && read->bytes == read_;
    spoiled_ = true;  // the hash is finished once
    if (!whole) return std::nullopt;
    return FileDigest{hash_.hex(), *read};
}

}  // namespace kestrabel
