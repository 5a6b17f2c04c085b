/*
 * Packs documents into tagged bytes and rebuilds them, so that a long list can stay small in
 * memory while one value at a time is read. The sink packs an arriving value into a scratch
 * string, copies the bytes into block storage and keeps only a view of them; each later read
 * starts a new reader at such a view. The reader holds a position but no end, so what pack writes
 * and what the reader expects must change together. Storing alters the shared scratch string,
 * blocks and lists without a lock, so it must not overlap with another store or a read.
 */
#include "common/packed_json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kestrabel {
namespace {

// A value packed as a tag byte and what it needs: a length or count (seven bits a byte), a
// string's bytes as they are, a number's eight bytes. Made back into a document it is member for
// member the one packed, each number of the same kind, and far quicker than parsing text.
enum Tag : char {
    NULL_VALUE = 'n',
    FALSE_VALUE = 'f',
    TRUE_VALUE = 't',
    INTEGER = 'i',
    UNSIGNED = 'u',
    FLOAT = 'd',
    STRING = 's',
    LIST = 'a',
    OBJECT = 'o',
};

constexpr size_t NUMBER_BYTES = 8;
// The reader steps over a number by NUMBER_BYTES without looking at its kind, so all three kinds
// must have this size.
static_assert(sizeof(Json::number_integer_t) == NUMBER_BYTES &&
              sizeof(Json::number_unsigned_t) == NUMBER_BYTES &&
              sizeof(Json::number_float_t) == NUMBER_BYTES);

// Lowest seven bits first, the high bit saying that more bytes follow: 300 becomes 0xAC (44 with
// the high bit), then 0x02. Zero takes one byte.
void put_size(std::string& out, size_t size) {
    while (size >= 0x80) {
        out += static_cast<char>(0x80 | (size & 0x7F));
        size >>= 7;
    }
    out += static_cast<char>(size);
}

template <class Number>
void put_number(std::string& out, Tag tag, Number number) {
    out += tag;
    char bytes[sizeof(Number)];
    // The bytes keep the machine's own order, so packed values are only good for a program on the
    // same kind of machine.
    std::memcpy(bytes, &number, sizeof(Number));
    out.append(bytes, sizeof(Number));
}

void put_text(std::string& out, const std::string& text) {
    put_size(out, text.size());
    out += text;
}

// Appends to out and calls itself for nested values, so the stack grows with the depth of the
// document. At least a tag is written for every value, which lets the reader take its first byte
// unasked.
void pack(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += NULL_VALUE;
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? TRUE_VALUE : FALSE_VALUE;
            break;
        case Json::value_t::number_integer:
            put_number(out, INTEGER, value.get<Json::number_integer_t>());
            break;
        case Json::value_t::number_unsigned:
            put_number(out, UNSIGNED, value.get<Json::number_unsigned_t>());
            break;
        case Json::value_t::number_float:
            put_number(out, FLOAT, value.get<Json::number_float_t>());
            break;
        case Json::value_t::string:
            out += STRING;
            put_text(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array:
            out += LIST;
            put_size(out, value.size());
            for (const auto& item : value)
                pack(item, out);
            break;
        case Json::value_t::object:
            out += OBJECT;
            put_size(out, value.size());
            // Keys go in without a STRING tag, since nothing else can stand there: {"id": 7} takes
            // 14 bytes, namely tag, count, key length, two key bytes, number tag and eight number
            // bytes.
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                put_text(out, key);
                pack(item, out);
            }
            break;
        case Json::value_t::binary:
            // JSON text never reads as one.
            throw std::logic_error("A binary value cannot be packed.");
    }
}

class Unpacker {
public:
    explicit Unpacker(std::string_view packed) : at_(packed.data()) {}

    // The value made in target, reusing its strings, lists and objects where they have the
    // packed value's shape: the items of one list mostly share theirs, so reading them one
    // after another into one document allocates next to nothing.
    void value_into(Json& target) {
        // Kept so that the branches which build a new value can go back to the tag, which value()
        // reads itself.
        const char* start = at_;
        const char tag = *at_++;
        if (tag == STRING && target.is_string()) {
            const size_t length = size();
            target.get_ref<std::string&>().assign(at_, length);
            at_ += length;
        } else if (tag == LIST && target.is_array()) {
            auto& items = target.get_ref<Json::array_t&>();
            // Items that remain after the resize keep their memory for reuse; added ones start as
            // null and are built anew.
            items.resize(size());
            for (auto& item : items)
                value_into(item);
        } else if (tag == OBJECT && target.is_object()) {
            if (!members_into(target.get_ref<Json::object_t&>())) {
                // Some members may have been overwritten before a key differed. With "id", "name"
                // in target and "id", "size" packed, "id" is already read when "size" fails, so
                // the whole object is read again from its tag.
                at_ = start;
                target = value();
            }
        } else {
            at_ = start;
            target = value();
        }
    }

    // The three spans run in parallel and need the same length. A value whose key was not found
    // keeps what it held before, so present must be looked at first.
    void members_into(std::span<const std::string_view> keys, std::span<Json> values,
                      std::span<bool> present) {
        std::fill(present.begin(), present.end(), false);
        if (*at_ != OBJECT) return;
        ++at_;
        const size_t count = size();
        for (size_t i = 0; i < count; ++i) {
            const size_t length = size();
            const std::string_view key(at_, length);
            at_ += length;
            // Finds the first match only: a key asked for twice is filled in at its first place.
            const auto wanted = std::find(keys.begin(), keys.end(), key);
            if (wanted == keys.end()) {
                // The next key begins where this value ends, so even an unwanted value has to be
                // walked through.
                skip();
                continue;
            }
            const auto k = static_cast<size_t>(wanted - keys.begin());
            value_into(values[k]);
            present[k] = true;
        }
    }

    Json value() {
        const char tag = *at_++;
        switch (tag) {
            case NULL_VALUE:
                return Json(nullptr);
            case FALSE_VALUE:
                return Json(false);
            case TRUE_VALUE:
                return Json(true);
            case INTEGER:
                // The C++ type of the number decides the kind of the Json, which is why signed and
                // unsigned have tags of their own.
                return Json(number<Json::number_integer_t>());
            case UNSIGNED:
                return Json(number<Json::number_unsigned_t>());
            case FLOAT:
                return Json(number<Json::number_float_t>());
            case STRING:
                return Json(text());
            case LIST:
                return list();
            default:
                return object();
        }
    }

private:
    // Moves past one value of any kind without building it; lists and objects are walked item by
    // item, as their length in bytes is not stored.
    void skip() {
        switch (*at_++) {
            case INTEGER:
            case UNSIGNED:
            case FLOAT:
                at_ += NUMBER_BYTES;
                break;
            case STRING:
                // size() moves at_ too. The right side of += is evaluated first, so the length is
                // added to the position behind the length bytes.
                at_ += size();
                break;
            case LIST:
                for (size_t count = size(); count > 0; --count)
                    skip();
                break;
            case OBJECT:
                for (size_t count = size(); count > 0; --count) {
                    at_ += size();
                    skip();
                }
                break;
            default:
                break;
        }
    }
    // Undoes put_size: 0xAC gives 44, 0x02 gives 2 shifted by seven, 256, together 300.
    size_t size() {
        size_t size = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at_++);
            size |= static_cast<size_t>(byte & 0x7F) << shift;
            if (byte < 0x80) return size;
        }
    }
    template <class Number>
    Number number() {
        Number value;
        // Numbers lie at any offset, so they are copied out instead of being read through a
        // pointer that may be misaligned.
        std::memcpy(&value, at_, sizeof(Number));
        at_ += sizeof(Number);
        return value;
    }
    std::string text() {
        const size_t length = size();
        std::string out(at_, length);
        at_ += length;
        return out;
    }
    Json list() {
        Json out(Json::value_t::array);
        auto& items = out.get_ref<Json::array_t&>();
        const size_t count = size();
        items.reserve(count);
        for (size_t i = 0; i < count; ++i)
            items.push_back(value());
        return out;
    }
    // Whether the object had the packed one's keys in its order and took its values; when it
    // had not, what was read of the packed one is to be read again.
    bool members_into(Json::object_t& members) {
        // On success at_ stands behind the object; on false it is left somewhere inside, and the
        // caller has to reset it.
        if (size() != members.size()) return false;
        for (auto& [key, value] : members) {
            const size_t length = size();
            if (std::string_view(at_, length) != key) return false;
            at_ += length;
            value_into(value);
        }
        return true;
    }
    Json object() {
        Json out(Json::value_t::object);
        auto& members = out.get_ref<Json::object_t&>();
        const size_t count = size();
        members.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // Read in a statement of its own: as two arguments of one call, the value could be
            // read before its key.
            std::string key = text();
            members.emplace_back(std::move(key), value());
        }
        return out;
    }

    const char* at_;
};

}  // namespace

// The returned view stays good because a block is never resized; when blocks_ grows, only the
// pointers to the blocks move.
std::string_view TextStore::keep(std::string_view text) {
    constexpr size_t FIRST_BLOCK = 4096;
    constexpr size_t LARGEST_BLOCK = 1 << 20;
    if (capacity_ - used_ < text.size()) {
        // Blocks grow with the store; a text larger than a block gets one of its own size.
        const size_t next = capacity_ == 0 ? FIRST_BLOCK : std::min(capacity_ * 2, LARGEST_BLOCK);
        // Sizes run 4096, 8192 and so on up to 1 MiB. A text of 3 MiB gets a block of 3 MiB, and
        // the next block is back at 1 MiB. What was free in the former block stays unused.
        capacity_ = std::max(next, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        used_ = 0;
    }
    // Before the first block there is no blocks_.back() to point into, and an empty text does not
    // cause one to be made.
    if (text.empty()) return {};
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
}

PackedLists::PackedLists(std::vector<std::string> names)
    : names_(std::move(names)), values_(names_.size()) {}

// Both functions hold this, so the sink must not be used after the PackedLists is gone. Emptying a
// list drops its views, while their bytes stay in texts_ until the end.
ListSink PackedLists::sink() {
    return {names_, [this](size_t list) { values_[list].clear(); },
            [this](size_t list, Json&& value) {
                // One string serves all values, so its memory is reused; keep copies the bytes
                // before the next value overwrites them.
                scratch_.clear();
                pack(value, scratch_);
                values_[list].push_back(texts_.keep(scratch_));
            }};
}

std::optional<size_t> PackedLists::list(std::string_view name) const {
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found == names_.end()) return std::nullopt;
    return static_cast<size_t>(found - names_.begin());
}

// Neither index is checked here: list must come from the names' positions and n be below
// size(list).
void PackedLists::read(size_t list, size_t n, Json& into) const {
    Unpacker(values_[list][n]).value_into(into);
}

void PackedLists::read_members(size_t list, size_t n, std::span<const std::string_view> keys,
                               std::span<Json> values, std::span<bool> present) const {
    Unpacker(values_[list][n]).members_into(keys, values, present);
}

Json PackedLists::at(size_t list, size_t n) const {
    return Unpacker(values_[list][n]).value();
}

}  // namespace kestrabel
