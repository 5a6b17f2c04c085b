#pragma once
#include <array>
#include <string>
#include <string_view>

#include "common/json_io.h"

namespace kestrabel {

// A value as a person reads it: null is empty, a string itself, anything else its JSON
// text. The view points into value, or into scratch for a value that is not a string.
inline std::string_view json_text(const Json& value, std::string& scratch) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get_ref<const std::string&>();
    scratch = value.dump();
    return scratch;
}

inline std::string json_text(const Json& value) {
    std::string scratch;
    return std::string(json_text(value, scratch));
}

// The member as text, as json_text reads it; an absent member is empty.
inline std::string_view member_text(const Json& object, const char* key, std::string& scratch) {
    return json_text(member_or_null(object, key), scratch);
}

// The named members of an object, found in one walk over it; an absent one is null. An
// ordered object is searched member by member, so reading several members of many items
// this way saves most of the comparisons.
template <size_t N>
std::array<const Json*, N> find_members(const Json& object,
                                        const std::array<std::string_view, N>& keys) {
    static const Json NONE;
    std::array<const Json*, N> found;
    found.fill(&NONE);
    if (!object.is_object()) return found;
    for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
        for (size_t i = 0; i < N; ++i) {
            if (key == keys[i]) {
                found[i] = &value;
                break;
            }
        }
    }
    return found;
}

}  // namespace kestrabel
