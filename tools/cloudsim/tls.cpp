/*
 * Builds a self-signed P-256 certificate for the given host names and the loopback address, plus a
 * base64 hash of its public key for pinning. The OpenSSL pointers that make_identity returns
 * belong to the caller, who ends their life with free_identity; Identity has no destructor, so
 * copies share them.
 */
#include "tls.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kestrabel::cloudsim {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("Could not create the certificate: ") + what);
}

void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Position -1 appends. The certificate stores its own copy, so ext still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string spki_pin(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    check(length > 0, "public key encoding");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, std::size_t(length), digest);
    OPENSSL_free(der);
    // 32 digest bytes encode to 44 characters and a terminating zero, which fits.
    unsigned char base64[64];
    int written = EVP_EncodeBlock(base64, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(base64), std::size_t(written));
}

}  // namespace

Identity make_identity(const std::vector<std::string>& host_names) {
    Identity identity;
    identity.key = EVP_EC_gen("P-256");
    check(identity.key != nullptr, "key");
    X509* cert = X509_new();
    identity.certificate = cert;
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial needs no extra sign byte in DER and stays within 16 bytes.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, identity.key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("cloudsim"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    std::string alt;
    for (const std::string& host : host_names)
        alt += (alt.empty() ? "DNS:" : ",DNS:") + host;
    alt += ",IP:127.0.0.1";
    add_extension(cert, NID_subject_alt_name, alt);
    add_extension(cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    check(X509_sign(cert, identity.key, EVP_sha256()) > 0, "signature");
    identity.spki_pin = spki_pin(identity.key);
    return identity;
}

void free_identity(Identity& identity) {
    X509_free(identity.certificate);
    EVP_PKEY_free(identity.key);
    identity.certificate = nullptr;
    identity.key = nullptr;
}

}  // namespace kestrabel::cloudsim
