// SHA-256 from Windows' own CNG, for Windows builds made without OpenSSL at hand; the same
// interface and digits as sha256.cpp.
#include "common/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "common/number_text.h"

namespace kestrabel {

// Both handles start as null, so the constructor can tell how far it got when a call fails.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        // The destructor does not run when the constructor throws, so an opened provider is closed
        // here.
        if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
        throw std::runtime_error("SHA-256 is not available.");
    }
}

Sha256::~Sha256() {
    // The hash goes before the provider it was created from.
    BCryptDestroyHash(state_->hash);
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::update(const void* data, size_t size) {
    // BCryptHashData takes a non-const pointer but only reads the data.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        // The call's length is 32 bits wide, so larger input goes in pieces of 1 GiB: 2.5 GiB
        // takes three calls.
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
        BCryptHashData(state_->hash, bytes, chunk, 0);
        bytes += chunk;
        size -= chunk;
    }
}

std::string Sha256::hex() {
    unsigned char value[32];
    // Finishing ends the hash: call hex() once, after the last update.
    BCryptFinishHash(state_->hash, value, sizeof value, 0);
    return hex_text(value);
}

}  // namespace kestrabel
