extern "C" {
#include "crypto_sign/ml-dsa-87/clean/api.h"
}
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

static_assert(MlDsa87::kPublicKeySize == PQCLEAN_MLDSA87_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(MlDsa87::kSecretKeySize == PQCLEAN_MLDSA87_CLEAN_CRYPTO_SECRETKEYBYTES);
static_assert(MlDsa87::kSignatureSize == PQCLEAN_MLDSA87_CLEAN_CRYPTO_BYTES);

constexpr std::size_t kMaxContext = 255;
// FIPS 204 secret key: rho (32) || K (32) || tr (64) || s1 || s2 || t0, with tr = H(pk, 64).
constexpr std::size_t kTrOffset = 64, kTrSize = 64;
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kStoredSize = MlDsa87::kSecretKeySize + MlDsa87::kPublicKeySize + kDigestSize;

// PQClean reads the message and context through pointers even when they are empty.
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* ptr(ByteView v) { return v.empty() ? kEmpty : v.data(); }

bool trMatches(ByteView secretKey, ByteView publicKey) {
    Bytes tr = shake256(publicKey, kTrSize);
    return constantTimeEqual(tr, secretKey.subspan(kTrOffset, kTrSize));
}

}  // namespace

std::optional<MlDsa87::KeyPair> MlDsa87::generate() {
    KeyPair pair{Bytes(kPublicKeySize), Bytes(kSecretKeySize)};
    if (PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(pair.publicKey.data(), pair.secretKey.data()) !=
        0) {
        return std::nullopt;
    }
    return pair;
}

std::optional<Bytes> MlDsa87::sign(ByteView secretKey, ByteView message, ByteView context) {
    if (secretKey.size() != kSecretKeySize || context.size() > kMaxContext) return std::nullopt;
    Bytes sig(kSignatureSize);
    std::size_t len = 0;
    if (PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx(sig.data(), &len, ptr(message),
                                                        message.size(), ptr(context),
                                                        context.size(), secretKey.data()) != 0 ||
        len != kSignatureSize) {
        return std::nullopt;
    }
    return sig;
}

bool MlDsa87::verify(ByteView publicKey, ByteView message, ByteView signature, ByteView context) {
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize ||
        context.size() > kMaxContext) {
        return false;
    }
    return PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(),
                                                        ptr(message), message.size(), ptr(context),
                                                        context.size(), publicKey.data()) == 0;
}

// Stored form of a private key, 7520 bytes:
//   sk (4896, FIPS 204 encoding) || pk (2592) || SHA3-256(sk || pk) (32)
// The digest catches damage anywhere in the blob; comparing tr inside sk with SHAKE-256(pk, 64)
// catches a secret key stored next to a public key that is not its own.
Bytes MlDsa87::exportPrivate(const KeyPair& pair) {
    if (pair.secretKey.size() != kSecretKeySize || pair.publicKey.size() != kPublicKeySize) {
        return {};
    }
    Bytes out = concat({pair.secretKey, pair.publicKey});
    append(out, sha3_256(out));
    return out;
}

std::optional<MlDsa87::KeyPair> MlDsa87::importPrivate(ByteView stored) {
    if (stored.size() != kStoredSize) return std::nullopt;
    ByteView body = stored.first(kSecretKeySize + kPublicKeySize);
    ByteView sk = body.first(kSecretKeySize);
    ByteView pk = body.subspan(kSecretKeySize);
    if (!constantTimeEqual(sha3_256(body), stored.subspan(body.size())) || !trMatches(sk, pk)) {
        return std::nullopt;
    }
    return KeyPair{Bytes(pk.begin(), pk.end()), Bytes(sk.begin(), sk.end())};
}

}  // namespace kv::crypto
