#pragma once

// The three-message handshake that opens every connection: client hello, the server hello inside
// a signed envelope, client finish. Both devices authenticate with their hybrid identities, agree
// on two shared secrets (X-Wing and ML-KEM-1024), derive one record key per direction, and get a
// 6-digit code their users compare when they pair. Every hash is over the JSON bytes exactly as
// they travelled, so key order and whitespace carry no meaning.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "protocol/identity.h"
#include "protocol/record_cipher.h"
#include "protocol/secure_channel_error.h"

namespace kv {

inline constexpr std::int64_t kHandshakeVersion = 2;
inline constexpr std::size_t kHandshakeNonceSize = 32;

struct ClientHelloV2 {
    std::int64_t version = kHandshakeVersion;
    std::string deviceName;
    IdentityPublic identity;
    Bytes xwing;            // ephemeral X-Wing public key
    Bytes mlkem;            // ephemeral ML-KEM-1024 encapsulation key
    Bytes nonceCommitment;  // SHA-256 of the client nonce
    std::optional<bool> requestsPairing;
};

struct ServerHelloV2 {
    std::string macName;
    IdentityPublic identity;
    Bytes xwingCiphertext;
    Bytes mlkemCiphertext;
    Bytes nonce;  // 32 random bytes of the server
};

// core: the server hello's JSON bytes exactly as the server encoded and signed them.
struct SignedEnvelope {
    Bytes core;
    HybridSignature signature;
};

struct ClientFinishV2 {
    Bytes nonce;  // the committed client nonce, revealed only now
    HybridSignature signature;
};

// SHA-256(pairing-code label || th2 || client nonce), first 4 bytes big-endian, mod 10^6, written
// as "123 456".
std::string pairingCode(ByteView th2, ByteView clientNonce);
// Six digits with leading zeros and a space after the third.
std::string formatPairingCode(std::uint32_t value);

class ClientHandshake {
  public:
    struct Outcome {
        Bytes finish;  // the ClientFinishV2 JSON to send
        SessionKeys keys;
        std::string pairingCode;
    };

    // Fresh ephemeral X-Wing and ML-KEM-1024 key pairs and a fresh 32-byte nonce.
    static Result<ClientHandshake, SecureChannelError> create(
        std::shared_ptr<const DeviceIdentity> identity);

    ClientHandshake(ClientHandshake&&) noexcept = default;
    ClientHandshake& operator=(ClientHandshake&&) noexcept = default;
    ~ClientHandshake();

    // The hello's JSON, kept as helloData; requestsPairing is always written.
    Result<Bytes, SecureChannelError> makeHello(std::string_view deviceName, bool requestsPairing);
    // Checks the envelope (nonce, pinned fingerprint, signature), decapsulates, derives the keys
    // and signs the finish.
    Result<Outcome, SecureChannelError> handleServerHello(
        ByteView message, const std::optional<Bytes>& pinnedFingerprint);

    const Bytes& helloData() const { return helloData_; }
    // Set once the server's signature has verified.
    const std::optional<ServerHelloV2>& serverHello() const { return serverHello_; }
    const Bytes& th2() const { return th2_; }

  private:
    ClientHandshake() = default;

    std::shared_ptr<const DeviceIdentity> identity_;
    crypto::KemKeyPair xwing_;
    crypto::KemKeyPair mlkem_;
    Bytes nonce_;
    Bytes helloData_;
    std::optional<ServerHelloV2> serverHello_;
    Bytes th2_;
};

class ServerHandshake {
  public:
    explicit ServerHandshake(std::shared_ptr<const DeviceIdentity> identity);

    // Answers a client hello with the signed envelope's JSON; fills clientHello, th2 and keys.
    Result<Bytes, SecureChannelError> handleClientHello(ByteView message, std::string_view macName);
    // Checks the finish against the commitment and the client's signature; gives the pairing code.
    Result<std::string, SecureChannelError> handleClientFinish(ByteView message);

    const std::optional<ClientHelloV2>& clientHello() const { return clientHello_; }
    const Bytes& th2() const { return th2_; }
    // Installed by the connection only once the finish has verified.
    std::optional<SessionKeys>& keys() { return keys_; }

  private:
    std::shared_ptr<const DeviceIdentity> identity_;
    std::optional<ClientHelloV2> clientHello_;
    Bytes th2_;
    std::optional<SessionKeys> keys_;
};

}  // namespace kv

namespace kv::json {

template <>
struct Codec<ClientHelloV2> {
    static Json encode(const ClientHelloV2& v);
    static ClientHelloV2 decode(const Json& j);
};
template <>
struct Codec<ServerHelloV2> {
    static Json encode(const ServerHelloV2& v);
    static ServerHelloV2 decode(const Json& j);
};
template <>
struct Codec<SignedEnvelope> {
    static Json encode(const SignedEnvelope& v);
    static SignedEnvelope decode(const Json& j);
};
template <>
struct Codec<ClientFinishV2> {
    static Json encode(const ClientFinishV2& v);
    static ClientFinishV2 decode(const Json& j);
};

}  // namespace kv::json
