/*
 * Wraps OpenSSL's hashes, HMAC, HKDF and Ed25519 verification behind functions that take byte
 * views and return byte vectors. Algorithm objects come from one lazily built table, which the
 * one-shot hashes, the HMAC, the key derivation and the streaming hash share. Failure is reported
 * in two ways: hashing and HMAC abort the process, so their callers never see a partial result,
 * while HKDF returns an empty vector and signature verification returns false. A stream is fed by
 * any number of updates and then finished once.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

// Fetching an algorithm walks the provider store; do it once per process. The objects stay
// reachable from these statics for the life of the process.
struct Algorithms {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
    EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
};

// C++ runs the initialiser of a function-local static once even when several threads make the
// first call, so callers need no lock. After that the table is only read.
const Algorithms& algorithms() {
    static const Algorithms* a = [] {
        auto* made = new Algorithms;
        if (!made->md5 || !made->sha256 || !made->sha384 || !made->sha3_256 || !made->shake256 ||
            !made->hmac || !made->hkdf) {
            // The default provider always has these; without them nothing here can be trusted.
            std::abort();
        }
        return made;
    }();
    return *a;
}

// OpenSSL wants a non-null pointer even for zero-length keys and messages.
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* ptr(ByteView v) { return v.empty() ? kEmpty : v.data(); }

// The output length comes from the algorithm itself, 32 bytes for SHA2-256 and 48 for SHA2-384.
// SHAKE256 has no fixed length and so takes its own path in shake256().
Bytes digest(const EVP_MD* md, ByteView data) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1) std::abort();
    return out;
}

// Runs HKDF's extract and expand steps in one call. hashLen must be the output size of the digest
// named by digestName, because the length limit is computed from it. An empty result means
// failure, which callers must check before using the key.
Bytes hkdf(const char* digestName, std::size_t hashLen, ByteView ikm, ByteView salt, ByteView info,
           std::size_t outLength) {
    // HKDF numbers its output blocks with a single byte, so it can make at most 255 of them: 8160
    // bytes for SHA-256 (255 * 32), 12240 for SHA-384 (255 * 48).
    if (outLength == 0 || outLength > 255 * hashLen) return {};
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
        EVP_KDF_CTX_new(algorithms().hkdf), EVP_KDF_CTX_free);
    if (!ctx) return {};
    // Room for digest, key, salt, info and the end marker. The entries hold pointers to the
    // caller's buffers, which have to stay alive until EVP_KDF_derive returns. A new parameter
    // needs a larger array.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    // A length of 0 tells OpenSSL to measure the string with strlen.
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ptr(ikm)), ikm.size());
    // Left out, OpenSSL uses HashLen zero bytes, which is what an empty salt means.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(outLength);
    // A failed derivation may have left part of the key in the buffer, so it is erased before the
    // memory is freed.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        detail::wipe(out.data(), out.size());
        return {};
    }
    return out;
}

}  // namespace

Bytes md5(ByteView data) { return digest(algorithms().md5, data); }
Bytes sha256(ByteView data) { return digest(algorithms().sha256, data); }
Bytes sha384(ByteView data) { return digest(algorithms().sha384, data); }
Bytes sha3_256(ByteView data) { return digest(algorithms().sha3_256, data); }

// SHAKE256 output of a chosen length. A shorter output is a prefix of a longer one for the same
// data, so two lengths do not give independent values.
Bytes shake256(ByteView data, std::size_t outLength) {
    Bytes out(outLength);
    if (outLength == 0) return out;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The XOF variant of the final call takes the wanted length.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), algorithms().shake256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), ptr(data), data.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
        std::abort();
    }
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
        EVP_MAC_CTX_new(algorithms().hmac), EVP_MAC_CTX_free);
    // HMAC has no digest of its own, so the hash has to be named when the key is set.
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0),
        OSSL_PARAM_construct_end()};
    Bytes out(32);
    std::size_t len = 0;
    // The || chain keeps the order context, init, update, final and stops at the first failure.
    // The closing test requires exactly 32 bytes to have been written.
    if (!ctx || EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
        std::abort();
    }
    return out;
}

Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t outLength) {
    return hkdf("SHA2-256", 32, ikm, salt, info, outLength);
}

Bytes hkdfSha384(ByteView ikm, ByteView salt, ByteView info, std::size_t outLength) {
    return hkdf("SHA2-384", 48, ikm, salt, info, outLength);
}

// Keeps the OpenSSL context type out of the class's public declaration; the unique_ptr frees the
// context with the stream.
struct Sha256Stream::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), algorithms().sha256, nullptr) != 1)
        std::abort();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
    // An empty piece leaves the hash unchanged, so data may be null when size is 0.
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1) std::abort();
}

// Ends the stream: the context is not initialised again here, so neither update() nor a second
// finish() may follow.
Bytes Sha256Stream::finish() {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1) std::abort();
    return out;
}

// Returns true only for a valid signature. Wrong lengths, a key OpenSSL rejects and internal
// errors all give the same false.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
        EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message goes to OpenSSL whole, in one call, with no streaming form.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Compared with 1 because OpenSSL may also return negative values for errors, which would
    // count as true in a plain boolean test.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                            message.size()) == 1;
}

}  // namespace kv::crypto
