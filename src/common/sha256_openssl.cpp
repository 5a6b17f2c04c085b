// SHA-256 from OpenSSL, where the build has it.
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/number_text.h"

namespace kestrabel {

struct Sha256::State {
    // Owned by the Sha256 object and released in its destructor.
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available.");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->context);
}

void Sha256::update(const void* data, size_t size) {
    // The length is a size_t, so input of whatever size goes in one call.
    EVP_DigestUpdate(state_->context, data, size);
}

std::string Sha256::hex() {
    // The buffer fits OpenSSL's largest digest; length receives the bytes really written, 32 for
    // SHA-256, and only those become digits.
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalizing ends the computation, so hex() is called once, after the last update.
    EVP_DigestFinal_ex(state_->context, value, &length);
    return hex_text(std::span<const unsigned char>(value, length));
}

}  // namespace kestrabel
