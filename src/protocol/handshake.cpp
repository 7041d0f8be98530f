/*
 * Runs both ends of the key agreement and converts its messages to and from JSON. The client calls
 * makeHello, then handleServerHello; the server calls handleClientHello, then handleClientFinish,
 * and each step refuses to run before the one it depends on. Both ends hash the client hello and
 * the envelope's core into th2, which feeds the signatures, the session keys and the pairing code,
 * so a single differing byte makes the handshake fail. The client nonce is committed to first and
 * revealed last.
 */
#include "protocol/handshake.h"

#include <string.h>  // explicit_bzero

#include <cstdio>

#include "protocol/labels.h"

namespace kv {
namespace {

constexpr auto kViolation = SecureChannelError::protocolViolation;

// Secrets leave no copy in freed memory.
void wipe(Bytes& b) {
    // A plain memset just before the memory is freed may be optimised away; explicit_bzero is not.
    if (!b.empty()) explicit_bzero(b.data(), b.size());
}

// SHA-384(th2 || client nonce): what the client signs in its finish.
Bytes finishTranscript(ByteView th2, ByteView clientNonce) {
    // Covering the nonce as well as th2 ties the client's signature to the value that decides the
    // pairing code.
    return crypto::sha384(concat({th2, clientNonce}));
}

}  // namespace

std::string formatPairingCode(std::uint32_t value) {
    char text[16];
    // Both halves are zero-padded: 42 gives "000 042", and 1234567 loses its millions and gives
    // "234 567". The text is 7 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%03u %03u", (value % 1000000) / 1000, value % 1000);
    return text;
}

std::string pairingCode(ByteView th2, ByteView clientNonce) {
    Bytes d = crypto::sha256(concat({asBytes(labels::kPairingCode), th2, clientNonce}));
    // If the digest starts with 00 0F 42 41, that reads as 1,000,001, which leaves 1 and gives
    // "000 001".
    return formatPairingCode(readBE32(d.data()) % 1000000);
}

// ---- client ----

Result<ClientHandshake, SecureChannelError> ClientHandshake::create(
    std::shared_ptr<const DeviceIdentity> identity) {
    if (!identity) return fail(kViolation);
    auto xwing = crypto::xwing().generate();
    auto mlkem = crypto::mlkem1024().generate();
    if (!xwing || !mlkem) return fail(kViolation);
    // The class can be moved but not copied, so the secrets in h move into the result and the
    // destructor then runs on the emptied object.
    ClientHandshake h;
    h.identity_ = std::move(identity);
    h.xwing_ = std::move(*xwing);
    h.mlkem_ = std::move(*mlkem);
    h.nonce_ = crypto::randomBytes(kHandshakeNonceSize);
    return h;
}

// Wipes the two ephemeral secret keys and the nonce; the other members hold data that is sent or
// derived from what is sent.
ClientHandshake::~ClientHandshake() {
    wipe(xwing_.secretKey);
    wipe(mlkem_.secretKey);
    wipe(nonce_);
}

Result<Bytes, SecureChannelError> ClientHandshake::makeHello(std::string_view deviceName,
                                                             bool requestsPairing) {
    // create() refuses a null identity, so this catches an object that has been moved from.
    if (!identity_) return fail(kViolation);
    // Only the hash of the nonce goes out here. The client is bound to its nonce before it sees
    // the server's hello, so it cannot pick one afterwards to steer the pairing code.
    ClientHelloV2 hello{kHandshakeVersion, std::string(deviceName), identity_->publicKey(),
                        xwing_.publicKey,  mlkem_.publicKey,        crypto::sha256(nonce_),
                        requestsPairing};
    auto bytes = json::encode(hello);
    if (!bytes) return fail(kViolation);
    // handleServerHello hashes these exact bytes into th2, and takes an empty helloData_ to mean
    // that no hello was made.
    helloData_ = *bytes;
    return std::move(*bytes);
}

Result<ClientHandshake::Outcome, SecureChannelError> ClientHandshake::handleServerHello(
    ByteView message, const std::optional<Bytes>& pinnedFingerprint) {
    if (helloData_.empty()) return fail(kViolation);
    auto envelope = json::decode<SignedEnvelope>(message);
    if (!envelope) return fail(kViolation);
    // Decoded in a second step because core is the byte string the server signed; th2 below needs
    // it untouched.
    auto hello = json::decode<ServerHelloV2>(envelope->core);
    if (!hello) return fail(kViolation);
    if (hello->nonce.size() != kHandshakeNonceSize) return fail(kViolation);
    // A pinned server must be that server, whatever it signs.
    if (pinnedFingerprint && hello->identity.fingerprint() != *pinnedFingerprint)
        return fail(SecureChannelError::untrustedServer);

    Bytes th2 = crypto::sha384(concat({helloData_, envelope->core}));
    // The key comes from the hello itself, so without a pin this proves only that the sender holds
    // the keys it presents. Whether to accept that identity is left to the caller.
    if (!HybridSignature::verify(envelope->signature, th2, labels::kServerAuth, hello->identity))
        return fail(SecureChannelError::badSignature);
    // Stored only now, so a message that fails an earlier check leaves th2() and serverHello() as
    // they were.
    th2_ = th2;
    serverHello_ = std::move(*hello);

    auto ssX = crypto::xwing().decapsulate(xwing_.secretKey, serverHello_->xwingCiphertext);
    auto ssM = crypto::mlkem1024().decapsulate(mlkem_.secretKey, serverHello_->mlkemCiphertext);
    if (!ssX || !ssM) return fail(kViolation);
    auto keys = SessionKeys::derive(*ssX, *ssM, th2_, SessionKeys::Role::client);
    // Wiped before keys is checked, so a failed derivation clears the shared secrets too.
    wipe(*ssX);
    wipe(*ssM);
    if (!keys) return fail(kViolation);

    auto signature =
        HybridSignature::sign(finishTranscript(th2_, nonce_), labels::kClientAuth, *identity_);
    if (!signature) return fail(kViolation);
    // This reveals the nonce; the server compares it with the commitment in the hello.
    auto finish = json::encode(ClientFinishV2{nonce_, std::move(*signature)});
    if (!finish) return fail(kViolation);
    return Outcome{std::move(*finish), std::move(*keys), pairingCode(th2_, nonce_)};
}

// ---- server ----

ServerHandshake::ServerHandshake(std::shared_ptr<const DeviceIdentity> identity)
    : identity_(std::move(identity)) {}

Result<Bytes, SecureChannelError> ServerHandshake::handleClientHello(ByteView message,
                                                                     std::string_view macName) {
    // One hello per object: once clientHello_ is set a second is refused, even if the first failed
    // at a later step.
    if (!identity_ || clientHello_) return fail(kViolation);
    auto hello = json::decode<ClientHelloV2>(message);
    if (!hello) return fail(kViolation);
    // The commitment is compared with a SHA-256 digest in handleClientFinish, so no other length
    // could ever match.
    if (hello->version != kHandshakeVersion || hello->nonceCommitment.size() != 32)
        return fail(kViolation);
    clientHello_ = std::move(*hello);

    // Each encapsulation gives a ciphertext for the client and a shared secret that stays here;
    // the client recovers the same secret with its ephemeral key.
    auto x = crypto::xwing().encapsulate(clientHello_->xwing);
    if (!x) return fail(kViolation);
    auto m = crypto::mlkem1024().encapsulate(clientHello_->mlkem);
    if (!m) return fail(kViolation);

    ServerHelloV2 serverHello{std::string(macName), identity_->publicKey(),
                              std::move(x->ciphertext), std::move(m->ciphertext),
                              crypto::randomBytes(kHandshakeNonceSize)};
    // Encoded once: these bytes are hashed, signed and sent, so the client can rebuild th2 from
    // what it receives.
    auto core = json::encode(serverHello);
    if (!core) return fail(kViolation);
    // The client hello as it arrived, never a re-encoding of it.
    Bytes th2 = crypto::sha384(concat({message, *core}));
    auto signature = HybridSignature::sign(th2, labels::kServerAuth, *identity_);
    if (!signature) return fail(kViolation);
    auto keys =
        SessionKeys::derive(x->sharedSecret, m->sharedSecret, th2, SessionKeys::Role::server);
    wipe(x->sharedSecret);
    wipe(m->sharedSecret);
    if (!keys) return fail(kViolation);
    auto envelope = json::encode(SignedEnvelope{std::move(*core), std::move(*signature)});
    if (!envelope) return fail(kViolation);
    // Set last, so that after any failure above keys_ stays empty and handleClientFinish refuses
    // to go on.
    th2_ = std::move(th2);
    keys_ = std::move(*keys);
    return std::move(*envelope);
}

Result<std::string, SecureChannelError> ServerHandshake::handleClientFinish(ByteView message) {
    if (!clientHello_ || !keys_) return fail(kViolation);
    auto finish = json::decode<ClientFinishV2>(message);
    if (!finish) return fail(kViolation);
    // Also settles the nonce's length, since a nonce of another size would not hash to the
    // commitment.
    if (crypto::sha256(finish->nonce) != clientHello_->nonceCommitment) return fail(kViolation);
    // The key is the one from the client hello, which th2 covers, so the finish must come from the
    // identity that opened the handshake.
    if (!HybridSignature::verify(finish->signature, finishTranscript(th2_, finish->nonce),
                                 labels::kClientAuth, clientHello_->identity)) {
        return fail(SecureChannelError::badSignature);
    }
    // The client computes its code from the same two inputs, so the codes agree when both ends saw
    // the same messages.
    return pairingCode(th2_, finish->nonce);
}

}  // namespace kv

namespace kv::json {

Json Codec<ClientHelloV2>::encode(const ClientHelloV2& v) {
    return ObjectWriter()
        .set("version", v.version)
        .set("deviceName", v.deviceName)
        .set("identity", v.identity)
        .set("xwing", v.xwing)
        .set("mlkem", v.mlkem)
        .set("nonceCommitment", v.nonceCommitment)
        .set("requestsPairing", v.requestsPairing)
        .take();
}
ClientHelloV2 Codec<ClientHelloV2>::decode(const Json& j) {
    ObjectReader r(j);
    // The values fill the struct by position. Several neighbours are all Bytes, so a swapped pair
    // would still compile; keep the order of the declaration. A missing requestsPairing is
    // accepted, unlike the other fields.
    return {r.get<std::int64_t>("version"),
            r.get<std::string>("deviceName"),
            r.get<IdentityPublic>("identity"),
            r.get<Bytes>("xwing"),
            r.get<Bytes>("mlkem"),
            r.get<Bytes>("nonceCommitment"),
            r.optional<bool>("requestsPairing")};
}

Json Codec<ServerHelloV2>::encode(const ServerHelloV2& v) {
    return ObjectWriter()
        .set("macName", v.macName)
        .set("identity", v.identity)
        .set("xwingCiphertext", v.xwingCiphertext)
        .set("mlkemCiphertext", v.mlkemCiphertext)
        .set("nonce", v.nonce)
        .take();
}
ServerHelloV2 Codec<ServerHelloV2>::decode(const Json& j) {
    ObjectReader r(j);
    // Three Bytes in a row here, matched to the members by order alone.
    return {r.get<std::string>("macName"), r.get<IdentityPublic>("identity"),
            r.get<Bytes>("xwingCiphertext"), r.get<Bytes>("mlkemCiphertext"),
            r.get<Bytes>("nonce")};
}

Json Codec<SignedEnvelope>::encode(const SignedEnvelope& v) {
    // core is written as a byte value, not as a nested object, so parsing the envelope cannot
    // alter the signed JSON.
    return ObjectWriter().set("core", v.core).set("signature", v.signature).take();
}
SignedEnvelope Codec<SignedEnvelope>::decode(const Json& j) {
    ObjectReader r(j);
    return {r.get<Bytes>("core"), r.get<HybridSignature>("signature")};
}

Json Codec<ClientFinishV2>::encode(const ClientFinishV2& v) {
    return ObjectWriter().set("nonce", v.nonce).set("signature", v.signature).take();
}
ClientFinishV2 Codec<ClientFinishV2>::decode(const Json& j) {
    ObjectReader r(j);
    return {r.get<Bytes>("nonce"), r.get<HybridSignature>("signature")};
}

}  // namespace kv::json
