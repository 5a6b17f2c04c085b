#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace kestrabel::cloudsim {

// A throw-away certificate made at start; the key never touches the disk.
struct Identity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string spki_pin;  // base64 SHA-256 of the SubjectPublicKeyInfo, as Chromium pins it
};

Identity make_identity(const std::vector<std::string>& host_names);
void free_identity(Identity& identity);

}  // namespace kestrabel::cloudsim
