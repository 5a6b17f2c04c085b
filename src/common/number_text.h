#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace kestrabel {

// 1234567 → "1,234,567".
std::string with_thousands(long long number);

// A size as a file manager shows it, in steps of 1024: "512 bytes", "1.5 KB", "2.1 GB".
std::string size_text(std::int64_t bytes);

// Bytes as lowercase hexadecimal digits, two per byte: {0x0f, 0xa0} → "0fa0".
std::string hex_text(std::span<const unsigned char> bytes);

}  // namespace kestrabel
