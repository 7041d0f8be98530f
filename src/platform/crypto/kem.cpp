/*
 * Implements key encapsulation with ML-KEM and with X-Wing, a hybrid that mixes an ML-KEM-768
 * secret and an X25519 secret through SHA3-256. Random entry points draw a seed and pass it to a
 * deterministic counterpart, so both routes run the same code. ML-KEM keys are checked before
 * encapsulation and decapsulation, whereas X-Wing stores just a 32-byte seed and expands it again
 * at each decapsulation. Intermediate secrets sit in a wrapper that wipes them at scope exit; the
 * secrets returned to callers are plain byte vectors that the callers must look after.
 */
#include <algorithm>
#include <array>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

using detail::MlKemScheme;

constexpr std::size_t kSharedSecretSize = 32, kSeedSize = 64, kCoinsSize = 32;
constexpr std::uint16_t kQ = 3329;

// Key material that must not outlive its use in freed heap memory.
struct Secret {
    Bytes bytes;
    explicit Secret(std::size_t n) : bytes(n) {}
    explicit Secret(Bytes b) : bytes(std::move(b)) {}
    // Moving hands over the heap buffer and leaves the source vector empty, so no second copy of
    // the secret exists and the source has nothing left to wipe. Copying is deleted for the same
    // reason.
    Secret(Secret&& other) noexcept : bytes(std::move(other.bytes)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { detail::wipe(bytes.data(), bytes.size()); }
    std::uint8_t* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    ByteView view() const { return bytes; }
};

// FIPS 203 encapsulation-key check: every 12-bit coefficient of the encoded t-hat is below q.
// PQClean reduces such values silently, which would let two encodings stand for one key.
bool encapsulationKeyValid(const MlKemScheme& s, ByteView ek) {
    if (ek.size() != s.publicKeySize) return false;
    // Each polynomial has 256 coefficients of 12 bits, which is 384 bytes. For rank 3 that is 1152
    // of the 1184 key bytes; the last 32 are a seed and have no range to check.
    const std::size_t polyBytes = 384 * s.rank;
    std::uint16_t bad = 0;
    for (std::size_t i = 0; i < polyBytes; i += 3) {
        // Three bytes hold two little-endian 12-bit values. Bytes 01 0d 00 give a = 0x01 | (0x0d
        // << 8) = 0xd01 = 3329, which equals q and is rejected, and b = 0. The largest accepted
        // value is 3328.
        const std::uint16_t a = static_cast<std::uint16_t>(ek[i] | ((ek[i + 1] & 0x0f) << 8));
        const std::uint16_t b = static_cast<std::uint16_t>((ek[i + 1] >> 4) | (ek[i + 2] << 4));
        bad |= static_cast<std::uint16_t>(a >= kQ) | static_cast<std::uint16_t>(b >= kQ);
    }
    return bad == 0;
}

// FIPS 203 decapsulation-key check: dk = dk_pke || ek || H(ek) || z, and H(ek) must match.
bool decapsulationKeyValid(const MlKemScheme& s, ByteView dk) {
    if (dk.size() != s.secretKeySize) return false;
    // Offsets for ML-KEM-768: dk_pke takes 1152 bytes, ek starts at 1152, its hash at 2336 and z
    // at 2368, for a total of 2400.
    const std::size_t pkeSize = 384 * s.rank;
    ByteView ek = dk.subspan(pkeSize, s.publicKeySize);
    ByteView storedHash = dk.subspan(pkeSize + s.publicKeySize, 32);
    return constantTimeEqual(sha3_256(ek), storedHash);
}

// One class serves both parameter sets, with sizes and functions coming from the scheme. The
// object holds only a reference to it, so the scheme must outlive the object. The non-virtual
// methods add deterministic and unchecked forms that the Kem interface does not offer.
class MlKem final : public Kem {
public:
    explicit MlKem(const MlKemScheme& scheme) : s_(scheme) {}

    const char* name() const override { return s_.name; }
    std::size_t publicKeySize() const override { return s_.publicKeySize; }
    std::size_t secretKeySize() const override { return s_.secretKeySize; }
    std::size_t ciphertextSize() const override { return s_.ciphertextSize; }

    std::optional<KemKeyPair> generate() const override {
        Secret seed(randomBytes(kSeedSize));
        return keyPairFromSeed(seed.view());
    }

    std::optional<Encapsulation> encapsulate(ByteView publicKey) const override {
        Secret m(randomBytes(kCoinsSize));
        return encapsulateDerand(publicKey, m.view());
    }

    // No value means a wrong length, a key that fails its hash check or an error from the scheme.
    // A tampered ciphertext of the right length is not reported: ML-KEM then yields a pseudorandom
    // secret, and the mismatch shows up only when the two sides use their secrets.
    std::optional<Bytes> decapsulate(ByteView secretKey, ByteView ciphertext) const override {
        if (ciphertext.size() != s_.ciphertextSize || !decapsulationKeyValid(s_, secretKey)) {
            return std::nullopt;
        }
        Bytes ss(kSharedSecretSize);
        if (s_.decaps(ss.data(), ciphertext.data(), secretKey.data()) != 0) return std::nullopt;
        return ss;
    }

    // The 64-byte seed is d || z, and the same seed gives the same pair every time.
    std::optional<KemKeyPair> keyPairFromSeed(ByteView seed) const {
        if (seed.size() != kSeedSize) return std::nullopt;
        KemKeyPair pair{Bytes(s_.publicKeySize), Bytes(s_.secretKeySize)};
        if (s_.keypairDerand(pair.publicKey.data(), pair.secretKey.data(), seed.data()) != 0) {
            return std::nullopt;
        }
        return pair;
    }

    // Here m is the encapsulation's entire randomness: the same m and key repeat both the secret
    // and the ciphertext, so outside tests or a larger construction it must be fresh and secret.
    std::optional<Encapsulation> encapsulateDerand(ByteView publicKey, ByteView m) const {
        if (m.size() != kCoinsSize || !encapsulationKeyValid(s_, publicKey)) return std::nullopt;
        Encapsulation out{Bytes(kSharedSecretSize), Bytes(s_.ciphertextSize)};
        // Mind the order: the ciphertext is the first output of this call but the second member of
        // Encapsulation.
        if (s_.encapsDerand(out.ciphertext.data(), out.sharedSecret.data(), publicKey.data(),
                            m.data()) != 0) {
            return std::nullopt;
        }
        return out;
    }

    // Deterministic decapsulation-key expansion without the hash check, for X-Wing's own
    // keys, which never leave this file in expanded form.
    void keyPairInto(std::uint8_t* pk, std::uint8_t* sk, const std::uint8_t* seed) const {
        s_.keypairDerand(pk, sk, seed);
    }
    int decapsRaw(std::uint8_t* ss, const std::uint8_t* ct, const std::uint8_t* sk) const {
        return s_.decaps(ss, ct, sk);
    }

private:
    const MlKemScheme& s_;
};

// Returns the concrete type instead of Kem, because X-Wing needs the methods that the interface
// lacks.
const MlKem& mlkem768Impl() {
    static const MlKem kem(detail::kMlKem768);
    return kem;
}

// ---- X-Wing: ML-KEM-768 + X25519, combined with SHA3-256 ----

constexpr std::size_t kXSize = 32;
constexpr std::size_t kXWingSeedSize = 32, kXWingEseedSize = 64;
// The ASCII bytes \.//^\ closing the combiner input.
constexpr std::array<std::uint8_t, 6> kXWingLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

// Expanded form of an X-Wing key. The private halves are wiped when the struct goes away; the
// public halves need no such care.
struct XWingKeys {
    Secret skM{detail::kMlKem768.secretKeySize};
    Bytes pkM = Bytes(detail::kMlKem768.publicKeySize);
    Secret skX{kXSize};
    Bytes pkX;
};

// The 32-byte decapsulation key expands with SHAKE-256 into d || z for ML-KEM-768 and the
// X25519 private key.
XWingKeys expandXWing(ByteView seed) {
    XWingKeys keys;
    // 96 bytes are 64 for the ML-KEM seed followed by 32 for the X25519 private key. Changing the
    // split or the order would turn every stored seed into a different key pair.
    Secret expanded(shake256(seed, 96));
    mlkem768Impl().keyPairInto(keys.pkM.data(), keys.skM.data(), expanded.data());
    std::copy_n(expanded.data() + 64, kXSize, keys.skX.data());
    keys.pkX = x25519PublicFromPrivate(keys.skX.view());
    return keys;
}

// Both sides must pass the same inputs in the same order or their secrets differ. The four inputs
// are 32 bytes each, and with the 6-byte label the hash covers 134 bytes. Because the lengths are
// fixed, the parts need no separators.
Bytes xwingCombiner(ByteView ssM, ByteView ssX, ByteView ctX, ByteView pkX) {
    Secret input(concat({ssM, ssX, ctX, pkX, kXWingLabel}));
    return sha3_256(input.view());
}

class XWing final : public Kem {
public:
    // 1184 + 32 = 1216 bytes for the public key, and 1088 + 32 = 1120 for the ciphertext. The
    // ML-KEM part comes first in both, and the code that splits them relies on that.
    static constexpr std::size_t kPublicKeySize = 1184 + kXSize;   // pkM || pkX
    static constexpr std::size_t kCiphertextSize = 1088 + kXSize;  // ctM || ctX

    const char* name() const override { return "X-Wing"; }
    std::size_t publicKeySize() const override { return kPublicKeySize; }
    std::size_t secretKeySize() const override { return kXWingSeedSize; }
    std::size_t ciphertextSize() const override { return kCiphertextSize; }

    std::optional<KemKeyPair> generate() const override {
        Secret seed(randomBytes(kXWingSeedSize));
        return xwingKeyPairFromSeed(seed.view());
    }

    std::optional<Encapsulation> encapsulate(ByteView publicKey) const override {
        Secret eseed(randomBytes(kXWingEseedSize));
        return xwingEncapsulateDerand(publicKey, eseed.view());
    }

    // A ciphertext whose X25519 half is a low-order point gives an all-zero X25519 secret, which
    // OpenSSL refuses to produce; such a ciphertext can only come from a misbehaving peer, and
    // refusing it reveals nothing the peer does not already know.
    std::optional<Bytes> decapsulate(ByteView secretKey, ByteView ciphertext) const override {
        if (secretKey.size() != kXWingSeedSize || ciphertext.size() != kCiphertextSize) {
            return std::nullopt;
        }
        // Expansion also recomputes pkX, which the combiner needs and the 32-byte secret key does
        // not contain.
        XWingKeys keys = expandXWing(secretKey);
        if (keys.pkX.size() != kXSize) return std::nullopt;
        ByteView ctM = ciphertext.first(detail::kMlKem768.ciphertextSize);
        ByteView ctX = ciphertext.subspan(detail::kMlKem768.ciphertextSize);
        Secret ssM(kSharedSecretSize);
        if (mlkem768Impl().decapsRaw(ssM.data(), ctM.data(), keys.skM.data()) != 0) {
            return std::nullopt;
        }
        auto ssX = x25519(keys.skX.view(), ctX);
        if (!ssX) return std::nullopt;
        // Takes over the buffer so that the X25519 secret is wiped on return, as ssM is.
        Secret ssXHeld(std::move(*ssX));
        return xwingCombiner(ssM.view(), ssXHeld.view(), ctX, keys.pkX);
    }
};

}  // namespace

// The instances are function-local statics, so the returned references stay valid until process
// exit and callers do not own them.
const Kem& xwing() {
    static const XWing kem;
    return kem;
}
const Kem& mlkem768() { return mlkem768Impl(); }
const Kem& mlkem1024() {
    static const MlKem kem(detail::kMlKem1024);
    return kem;
}

// Works with either ML-KEM set. Given another kind of Kem, such as X-Wing, the cast yields null
// and the result is empty.
std::optional<KemKeyPair> mlkemKeyPairFromSeed(const Kem& mlkem, ByteView seed64) {
    const auto* kem = dynamic_cast<const MlKem*>(&mlkem);
    if (kem == nullptr) return std::nullopt;
    return kem->keyPairFromSeed(seed64);
}

std::optional<Encapsulation> mlkemEncapsulateDerand(const Kem& mlkem, ByteView publicKey,
                                                    ByteView m32) {
    const auto* kem = dynamic_cast<const MlKem*>(&mlkem);
    if (kem == nullptr) return std::nullopt;
    return kem->encapsulateDerand(publicKey, m32);
}

// A seed of the wrong length gives a pair with two empty members. The secret key returned is the
// seed itself, not its expanded form.
KemKeyPair xwingKeyPairFromSeed(ByteView seed32) {
    if (seed32.size() != kXWingSeedSize) return {};
    XWingKeys keys = expandXWing(seed32);
    return KemKeyPair{concat({keys.pkM, keys.pkX}), Bytes(seed32.begin(), seed32.end())};
}

// The first 32 bytes of eseed64 are the ML-KEM randomness, the last 32 the ephemeral X25519
// private key. Both halves have to succeed: a failure in either gives no value, never a secret
// resting on one algorithm.
std::optional<Encapsulation> xwingEncapsulateDerand(ByteView publicKey, ByteView eseed64) {
    if (publicKey.size() != XWing::kPublicKeySize || eseed64.size() != kXWingEseedSize) {
        return std::nullopt;
    }
    ByteView pkM = publicKey.first(detail::kMlKem768.publicKeySize);
    ByteView pkX = publicKey.subspan(detail::kMlKem768.publicKeySize);
    ByteView ekX = eseed64.subspan(32, kXSize);
    // This call also applies the coefficient range check to pkM, so a malformed ML-KEM half is
    // refused here.
    auto m = mlkem768Impl().encapsulateDerand(pkM, eseed64.first(32));
    if (!m) return std::nullopt;
    // Only the secret is moved out of m; its ciphertext is still needed for the return value.
    Secret ssM(std::move(m->sharedSecret));
    // The ephemeral public key serves as the X25519 ciphertext. The receiver combines it with its
    // own private key and reaches the same secret that x25519(ekX, pkX) gives here.
    Bytes ctX = x25519PublicFromPrivate(ekX);
    auto ssX = x25519(ekX, pkX);
    if (ctX.size() != kXSize || !ssX) return std::nullopt;
    Secret ssXHeld(std::move(*ssX));
    return Encapsulation{xwingCombiner(ssM.view(), ssXHeld.view(), ctX, pkX),
                         concat({m->ciphertext, ctX})};
}

}  // namespace kv::crypto
