/*
 * Seals and opens AES-256-GCM records on one OpenSSL context per object. make() sets the key once;
 * each record then sets its nonce and direction, feeds the additional data, then the text, and
 * last produces or checks the tag stored behind the ciphertext. The Bytes overloads size the
 * output and call the pointer versions. Nonces are not tracked here: the caller must never seal
 * twice with the same one under one key.
 */
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

// Fetched once, on first use, and kept for the life of the process; C++ makes the static's
// initialization thread-safe.
const EVP_CIPHER* aes256gcm() {
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (c == nullptr) std::abort();
        return c;
    }();
    return cipher;
}

// EVP lengths are int; the 16 leaves room for the tag, so plaintext plus tag still fits.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - 16; }

}  // namespace

// The key schedule is computed once; each record only re-arms the context with its nonce, so the
// per-record path neither allocates nor re-expands the key.
struct AesGcm256::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    // Freeing a null context is a no-op, so make() can drop a half-built Impl.
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

AesGcm256::AesGcm256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object has a null impl_, which seal() and open() answer with false.
AesGcm256::AesGcm256(AesGcm256&&) noexcept = default;
AesGcm256& AesGcm256::operator=(AesGcm256&&) noexcept = default;
AesGcm256::~AesGcm256() = default;

std::optional<AesGcm256> AesGcm256::make(ByteView key) {
    if (key.size() != kKeySize) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->ctx = EVP_CIPHER_CTX_new();
    // The direction given here is provisional, as every record sets its own. The length check
    // confirms that OpenSSL will read exactly kNonceSize bytes from the nonce pointer.
    if (impl->ctx == nullptr ||
        EVP_CipherInit_ex(impl->ctx, aes256gcm(), nullptr, key.data(), nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_get_iv_length(impl->ctx) != static_cast<int>(kNonceSize)) {
        return std::nullopt;
    }
    return AesGcm256(std::move(impl));
}

bool AesGcm256::seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out) {
    // out is required even for an empty plaintext, because the tag is still written.
    if (!impl_ || nonce.size() != kNonceSize || !fitsInt(plaintext.size()) ||
        !fitsInt(aad.size()) || out == nullptr) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = impl_->ctx;
    int len = 0;
    // Null cipher and key keep those from make(); the new nonce also discards whatever state the
    // last record left, even a failed one.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
    // A null output marks the input as additional data, which GCM takes before any text.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx, out, &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1) {
        return false;
    }
    // Adds no bytes but completes the tag, so it must come before the tag is read. For 100 bytes
    // of plaintext the tag fills out[100] to out[115].
    if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
}

bool AesGcm256::open(ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out) {
    if (!impl_ || nonce.size() != kNonceSize || sealed.size() < kTagSize ||
        !fitsInt(sealed.size()) || !fitsInt(aad.size())) {
        return false;
    }
    const std::size_t n = sealed.size() - kTagSize;
    // A record of just the tag is a valid empty message, and needs no output buffer.
    if (n > 0 && out == nullptr) return false;
    EVP_CIPHER_CTX* ctx = impl_->ctx;
    int len = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // Plaintext reaches out before the tag is checked, so it counts only once this method returns
    // true.
    bool ok = n == 0 || EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) == 1;
    // OpenSSL copies the tag; the const_cast only satisfies the ctrl signature.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                   const_cast<std::uint8_t*>(sealed.data() + n)) == 1;
    std::uint8_t none[kTagSize];  // GCM's final step writes nothing; out may be null here
    ok = ok && EVP_DecryptFinal_ex(ctx, n > 0 ? out + n : none, &len) == 1;
    // Never leave unauthenticated plaintext behind for a caller that ignores the result.
    if (!ok) detail::wipe(out, n);
    return ok;
}

Bytes AesGcm256::seal(ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + kTagSize);
    if (!seal(nonce, plaintext, aad, out.data())) return {};
    return out;
}

std::optional<Bytes> AesGcm256::open(ByteView nonce, ByteView sealed, ByteView aad) {
    // Checked before the subtraction below, which would wrap around for a shorter record.
    if (sealed.size() < kTagSize) return std::nullopt;
    Bytes out(sealed.size() - kTagSize);
    if (!open(nonce, sealed, aad, out.data())) return std::nullopt;
    return out;
}

}  // namespace kv::crypto
