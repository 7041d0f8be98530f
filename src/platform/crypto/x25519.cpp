/*
 * Generates X25519 key pairs, derives public keys and computes shared secrets through OpenSSL's
 * EVP interface, with raw 32-byte keys going in and out. Each call builds its EVP objects from the
 * raw bytes and frees them on return, so nothing is kept between calls. Failure shows as empty
 * Bytes from the public key derivation and as nullopt from the key agreement.
 */
#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

constexpr std::size_t kKeySize = 32;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr privateKey(ByteView raw) {
    // A null result means OpenSSL rejected the key; callers test for it before use.
    return PkeyPtr(
        EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
}

}  // namespace

X25519KeyPair x25519Generate() {
    X25519KeyPair pair;
    pair.privateKey = randomBytes(kKeySize);
    // Empty if the derivation fails, while privateKey is still filled.
    pair.publicKey = x25519PublicFromPrivate(pair.privateKey);
    return pair;
}

Bytes x25519PublicFromPrivate(ByteView priv) {
    if (priv.size() != kKeySize) return {};
    PkeyPtr key = privateKey(priv);
    Bytes out(kKeySize);
    std::size_t len = out.size();
    // len goes in as the buffer's capacity and comes back as the bytes written, so it is compared
    // again after the call.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != kKeySize) {
        return {};
    }
    return out;
}

std::optional<Bytes> x25519(ByteView priv, ByteView peerPublicKey) {
    if (priv.size() != kKeySize || peerPublicKey.size() != kKeySize) return std::nullopt;
    PkeyPtr key = privateKey(priv);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublicKey.data(),
                                                peerPublicKey.size()));
    if (!key || !peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    Bytes out(kKeySize);
    std::size_t len = out.size();
    // EVP needs this order: init, peer, derive. The 0 skips OpenSSL's separate check of the peer
    // key; a low-order peer key shows up as an all-zero result, refused below.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize) {
        return std::nullopt;
    }
    // OpenSSL refuses an all-zero result itself; checking here keeps the promise explicit.
    std::uint8_t acc = 0;
    for (std::uint8_t b : out) acc |= b;
    if (acc == 0) return std::nullopt;
    return out;
}

}  // namespace kv::crypto
