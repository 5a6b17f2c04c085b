#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace kestrabel {

// Texts kept side by side in large blocks, each in place for as long as the store lives: a
// hundred thousand short texts without a hundred thousand allocations.
class TextStore {
public:
    std::string_view keep(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// The values of a document's long lists kept packed, each made a document again only while it
// is read: a list of 100,000 inventory items then takes about the size of its text, where the
// library's document takes four times as much.
class PackedLists {
public:
    explicit PackedLists(std::vector<std::string> names);
    PackedLists(const PackedLists&) = delete;
    PackedLists& operator=(const PackedLists&) = delete;

    // Where read_json_file hands the lists' values, the lists being the names given, in order.
    ListSink sink();

    // The position of the list of that name among the names, if it is one of them.
    std::optional<size_t> list(std::string_view name) const;
    size_t size(size_t list) const { return values_[list].size(); }
    // The list's value at n, as it was read.
    Json at(size_t list, size_t n) const;
    // The same made in into, reusing what memory it holds: reading many values one after
    // another into one document is far quicker than making each anew.
    void read(size_t list, size_t n, Json& into) const;
    // Only the value's members of those keys, each made in its place among values as read
    // makes it, and whether the value has it (none when the value is no object). A reader
    // after a few members of many items skips the rest and never makes the object.
    void read_members(size_t list, size_t n, std::span<const std::string_view> keys,
                      std::span<Json> values, std::span<bool> present) const;

private:
    std::vector<std::string> names_;
    std::vector<std::vector<std::string_view>> values_;
    TextStore texts_;
    std::string scratch_;
};

}  // namespace kestrabel
