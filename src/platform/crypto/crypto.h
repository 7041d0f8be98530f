#pragma once

// The cryptographic layer of the system: classical primitives over OpenSSL 3 and post-quantum
// ones over PQClean. Every function here is safe to call from any thread. Nothing throws:
// failures are std::nullopt / false / a Result.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/runtime/bytes.h"

namespace kv::crypto {

// n bytes from the kernel's CSPRNG (getrandom). Aborts the process if the kernel cannot give them:
// no caller has a safe way on without random bytes.
Bytes randomBytes(std::size_t n);

// ---- hashes and key derivation ----
Bytes sha256(ByteView data);
Bytes sha384(ByteView data);
Bytes sha3_256(ByteView data);
Bytes shake256(ByteView data, std::size_t outLength);
Bytes hmacSha256(ByteView key, ByteView data);
// RFC 5869. An empty salt means HashLen zero bytes. outLength must be at most 255 * HashLen;
// the result is empty when it is not (or is zero, or info exceeds OpenSSL's 1024-byte limit).
Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t outLength);
Bytes hkdfSha384(ByteView ikm, ByteView salt, ByteView info, std::size_t outLength);
// SHA-256 fed piece by piece, for data too large to hold (files of any size). One object per
// computation; `finish` ends it.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, std::size_t size);
    Bytes finish();  // 32 bytes

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
// Only for peers whose protocol fixes it (VNC's Apple Remote Desktop key); never for new designs.
Bytes md5(ByteView data);

// ---- single-block ciphers in ECB mode, without padding, for the RFB security types ----
enum class EcbAlgorithm { aes128, des };
// One-shot encryption: the key must be 16 bytes (AES-128) or 8 (DES) and the data a whole number
// of blocks; nullopt otherwise or when the cipher fails. DES comes from OpenSSL's legacy provider,
// loaded into a library context of our own so no other caller can reach it.
std::optional<Bytes> ecbEncrypt(EcbAlgorithm algorithm, ByteView key, ByteView data);

// ---- modular exponentiation on our own 32-bit limbs (Montgomery) ----
// Big-endian byte strings in and out; the result has the modulus's length. An even modulus
// gives zeros, an empty one an empty string. Not constant time in the exponent's value.
Bytes modPow(ByteView base, ByteView exponent, ByteView modulus);

// ---- RFB authentication responses ----
// Security type 30: the 128 encrypted credential bytes, then the client's public key (the
// prime's length). nullopt when the group is one we refuse to use (see vnc_auth.cpp) or the
// cipher fails.
std::optional<Bytes> ardAuthResponse(ByteView generator, ByteView prime, ByteView serverKey,
                                     std::string_view username, std::string_view password);
// Security type 2: the 16-byte challenge under DES with the password's first 8 bytes, each
// bit-reversed, as the key.
std::optional<Bytes> vncAuthResponse(ByteView challenge, std::string_view password);

// ---- AES-256-GCM with a 12-byte nonce and a 16-byte tag ----
class AesGcm256 {
public:
    static constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
    // nullopt unless the key is 32 bytes.
    static std::optional<AesGcm256> make(ByteView key);
    // One object holds one cipher context: use it from one thread at a time.
    AesGcm256(AesGcm256&&) noexcept;
    AesGcm256& operator=(AesGcm256&&) noexcept;
    ~AesGcm256();

    // Writes ciphertext || tag (plaintext.size() + 16 bytes) to out. The nonce must be 12 bytes.
    bool seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out);
    // Reads ciphertext || tag; writes sealed.size() - 16 bytes to out on success. False on any
    // failure, including a record shorter than the tag.
    bool open(ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out);

    // Empty on failure (a sealed record is never empty: it carries at least the tag).
    Bytes seal(ByteView nonce, ByteView plaintext, ByteView aad = {});
    std::optional<Bytes> open(ByteView nonce, ByteView sealed, ByteView aad = {});

private:
    struct Impl;
    explicit AesGcm256(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---- ECDSA P-256 with SHA-256; signatures are raw r || s (64 bytes, IEEE P1363) ----
class P256PrivateKey {
public:
    static std::optional<P256PrivateKey> generate();
    // From the 32-byte big-endian private scalar; nullopt when it is not a valid scalar.
    static std::optional<P256PrivateKey> fromRaw(ByteView scalar);
    P256PrivateKey(P256PrivateKey&&) noexcept;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
    ~P256PrivateKey();

    Bytes rawScalar() const;          // 32 bytes
    Bytes publicKeyX963() const;      // 65 bytes: 04 || X || Y
    std::optional<Bytes> sign(ByteView message) const;  // 64 bytes

private:
    struct Impl;
    explicit P256PrivateKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
// False for anything that does not parse (a point off the curve, a signature not 64 bytes, ...).
bool p256Verify(ByteView publicKeyX963, ByteView signature, ByteView message);

// ---- Ed25519 (RFC 8032, pure): 32-byte public keys, 64-byte signatures ----
// False for anything that does not parse or verify.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message);

// ---- X25519 ----
struct X25519KeyPair {
    Bytes privateKey;  // 32 bytes
    Bytes publicKey;   // 32 bytes
};
X25519KeyPair x25519Generate();
Bytes x25519PublicFromPrivate(ByteView privateKey);  // empty unless the key is 32 bytes
// nullopt for wrong lengths or an all-zero shared secret (a low-order peer point).
std::optional<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey);

// ---- ML-DSA-87 (FIPS 204) ----
struct MlDsa87 {
    static constexpr std::size_t kPublicKeySize = 2592, kSecretKeySize = 4896, kSignatureSize = 4627;
    struct KeyPair {
        Bytes publicKey, secretKey;
    };
    static std::optional<KeyPair> generate();
    // Context strings are at most 255 bytes.
    static std::optional<Bytes> sign(ByteView secretKey, ByteView message, ByteView context);
    static bool verify(ByteView publicKey, ByteView message, ByteView signature, ByteView context);
    // The persistent, integrity-checked form of a key pair (layout in mldsa.cpp). Import refuses
    // a damaged blob and a secret key stored with a public key that is not its own.
    static Bytes exportPrivate(const KeyPair& pair);
    static std::optional<KeyPair> importPrivate(ByteView stored);
};

// ---- key encapsulation: one small interface for X-Wing and ML-KEM-1024 ----
struct KemKeyPair {
    Bytes publicKey;  // raw encapsulation key
    Bytes secretKey;  // raw decapsulation key (X-Wing: the 32-byte seed)
};
struct Encapsulation {
    Bytes sharedSecret;  // 32 bytes
    Bytes ciphertext;
};

class Kem {
public:
    virtual ~Kem() = default;
    virtual const char* name() const = 0;
    virtual std::size_t publicKeySize() const = 0;
    virtual std::size_t secretKeySize() const = 0;
    virtual std::size_t ciphertextSize() const = 0;
    virtual std::optional<KemKeyPair> generate() const = 0;
    // nullopt when the key has the wrong length or fails the FIPS 203 modulus check.
    virtual std::optional<Encapsulation> encapsulate(ByteView publicKey) const = 0;
    // nullopt for wrong lengths (and, for ML-KEM, a decapsulation key that fails its hash check).
    // A well-formed but wrong ciphertext yields the implicit-rejection secret, as FIPS 203 says.
    virtual std::optional<Bytes> decapsulate(ByteView secretKey, ByteView ciphertext) const = 0;
};

const Kem& xwing();      // draft-connolly-cfrg-xwing-kem: ML-KEM-768 + X25519
const Kem& mlkem768();
const Kem& mlkem1024();

// Deterministic forms, for known-answer tests and for X-Wing's own construction.
std::optional<KemKeyPair> mlkemKeyPairFromSeed(const Kem& mlkem, ByteView seed64);  // d || z
std::optional<Encapsulation> mlkemEncapsulateDerand(const Kem& mlkem, ByteView publicKey, ByteView m32);
KemKeyPair xwingKeyPairFromSeed(ByteView seed32);  // empty keys unless the seed is 32 bytes
std::optional<Encapsulation> xwingEncapsulateDerand(ByteView publicKey, ByteView eseed64);

}  // namespace kv::crypto
