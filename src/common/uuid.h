#pragma once
#include <string>

namespace kestrabel {

// A random (version 4) UUID as 32 lowercase hexadecimal digits without hyphens.
std::string random_hex32();

// The first 8 hexadecimal digits of a fresh random UUID.
std::string random_hex8();

}  // namespace kestrabel
