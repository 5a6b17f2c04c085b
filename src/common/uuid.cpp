/*
 * Makes random hexadecimal identifiers from 16 system-supplied bytes marked as a version 4 UUID.
 */
#include "common/uuid.h"

#include <array>

#include "common/number_text.h"
#include "common/system_files.h"

namespace kestrabel {

std::string random_hex32() {
    std::array<unsigned char, 16> bytes{};
    system_files::random_bytes(bytes);
    // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xEB becomes 0xAB below.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return hex_text(bytes);
}

std::string random_hex8() {
    return random_hex32().substr(0, 8);
}

}  // namespace kestrabel
