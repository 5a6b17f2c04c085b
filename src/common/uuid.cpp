#include "common/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace kestrabel {

std::string random_hex32() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The system could not supply random numbers.");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string random_hex8() {
    return random_hex32().substr(0, 8);
}

}  // namespace kestrabel
