#pragma once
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

}  // namespace kestrabel
