#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace kestrabel {

// Incremental SHA-256, finished as 64 lowercase hexadecimal digits: from OpenSSL, or from
// Windows' own CNG in a Windows build made without OpenSSL (sha256_cng.cpp).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);

}  // namespace kestrabel
