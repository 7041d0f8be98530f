#pragma once

// A device's long-lived signing identity: a P-256 ECDSA key and an ML-DSA-87 key used together.
// A signature of the identity is valid only when both halves verify. The public half travels in
// the handshake; its SHA-256 fingerprint names the device everywhere else.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"

namespace kv {

struct IdentityPublic {
    static constexpr std::size_t kP256Size = 65, kMlDsaSize = 2592;

    Bytes p256;   // X9.63 uncompressed: 04 || X || Y
    Bytes mldsa;  // raw ML-DSA-87 public key

    bool operator==(const IdentityPublic&) const = default;
    // SHA-256(p256 || mldsa), 32 bytes.
    Bytes fingerprint() const;
};

struct HybridSignature;

enum class IdentityError {
    keyGenerationFailed,
    hardwareKeyUnavailable,  // a stored form made for a Secure Enclave: there is none here
    invalidStoredKey,
    signingFailed,
};

// Shared and immutable: the owner and every connection use the same instance from any thread.
// The private keys are reachable only through the two signing callbacks.
class DeviceIdentity {
  public:
    // The persisted form. With secureEnclave false, p256 is the 32-byte private scalar and mldsa
    // the integrity-checked private key form of the crypto layer.
    struct Stored {
        bool secureEnclave = false;
        Bytes p256;
        Bytes mldsa;
        bool operator==(const Stored&) const = default;
    };

    // message -> 64-byte raw ECDSA signature over SHA-256(message).
    using SignP256 = std::function<std::optional<Bytes>(ByteView message)>;
    // message, context -> ML-DSA-87 signature.
    using SignMLDSA = std::function<std::optional<Bytes>(ByteView message, ByteView context)>;

    DeviceIdentity(IdentityPublic publicKey, bool isHardwareBacked, SignP256 signP256,
                   SignMLDSA signMLDSA);

    static Result<std::pair<std::shared_ptr<const DeviceIdentity>, Stored>, IdentityError>
    generate();
    static Result<std::shared_ptr<const DeviceIdentity>, IdentityError> fromStored(
        const Stored& stored);

    const IdentityPublic& publicKey() const { return publicKey_; }
    bool isHardwareBacked() const { return isHardwareBacked_; }
    std::optional<Bytes> signP256(ByteView message) const;
    std::optional<Bytes> signMLDSA(ByteView message, ByteView context) const;

  private:
    IdentityPublic publicKey_;
    bool isHardwareBacked_;
    SignP256 signP256_;
    SignMLDSA signMLDSA_;
};

struct HybridSignature {
    Bytes p256;   // raw r || s, 64 bytes
    Bytes mldsa;  // 4627 bytes

    bool operator==(const HybridSignature&) const = default;

    // The P-256 half signs label || data; the ML-DSA half signs data with the label as context.
    static Result<HybridSignature, IdentityError> sign(ByteView data, std::string_view label,
                                                       const DeviceIdentity& identity);
    // False for anything that does not parse or verify, in either half.
    static bool verify(const HybridSignature& signature, ByteView data, std::string_view label,
                       const IdentityPublic& key);
};

// n bytes from the system's CSPRNG.
Bytes randomBytes(std::size_t n);

}  // namespace kv

template <>
struct std::hash<kv::IdentityPublic> {
    std::size_t operator()(const kv::IdentityPublic& k) const noexcept;
};

namespace kv::json {

template <>
struct Codec<IdentityPublic> {
    static Json encode(const IdentityPublic& v);
    static IdentityPublic decode(const Json& j);
};
template <>
struct Codec<HybridSignature> {
    static Json encode(const HybridSignature& v);
    static HybridSignature decode(const Json& j);
};
template <>
struct Codec<DeviceIdentity::Stored> {
    static Json encode(const DeviceIdentity::Stored& v);
    static DeviceIdentity::Stored decode(const Json& j);
};

}  // namespace kv::json
