/*
 * Hashes text already in memory through a single Sha256 object.
 */
#include "common/sha256.h"

namespace kestrabel {

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex();
}

}  // namespace kestrabel
