/*
 * Runs the handshake in memory as three messages: a client hello, a signed server envelope and a
 * client finish. One test joins the two real classes, and two more put a hand-built peer on one
 * side, so the transcript hash, signatures, pairing code and session keys are worked out apart
 * from the class being tested. Tables of cases bend a message in one respect and name the error
 * expected. The order matters throughout: th2 hashes the hello and the server's core bytes, and
 * the finish is signed over th2 and the nonce. The fixture's identities are generated once and
 * only read afterwards.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/labels.h"
#include "support/vectors.h"

namespace kv {
namespace {

using json::Json;
constexpr auto kViolation = SecureChannelError::protocolViolation;
constexpr auto kBadSignature = SecureChannelError::badSignature;

// The same object with its top-level keys in reverse order, written with indentation.
std::string reorderedWithWhitespace(const Json& j) {
    // The reversal relies on Json keeping insertion order; with a type that sorts its keys, only
    // the whitespace would differ. Nested objects such as the identity are copied as they are, so
    // just the top level changes order.
    Json out = Json::object();
    std::vector<std::pair<std::string, Json>> items;
    for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(it.key(), it.value());
    for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = it->second;
    return "\n  " + out.dump(3) + " \t\n";
}

Bytes bytesOf(const std::string& s) { return toBytes(s); }

// Checks that two key sets are two ends of the same connection, in both directions.
void expectPaired(SessionKeys& client, SessionKeys& server) {
    auto up = client.send.seal(toBytes("up"));
    auto down = server.send.seal(toBytes("down"));
    // A fatal assertion returns from this helper only, so the calling test carries on after it. It
    // also has to come before the dereferences below.
    ASSERT_TRUE(up && down);
    auto a = server.receive.open(*up);
    auto b = client.receive.open(*down);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, toBytes("up"));
    EXPECT_EQ(*b, toBytes("down"));
}

// Holds three independent identities for the whole suite, so key generation is not repeated for
// every test. The accessors hand out const references, which lets the tests run in any order
// without affecting each other.
class Handshake : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Each slot is the address of one static pointer, so a single loop can fill all three. If
        // generation fails, the remaining pointers stay null, and the deletes in the teardown
        // accept that.
        for (auto** slot : {&client_, &server_, &stranger_}) {
            auto g = DeviceIdentity::generate();
            ASSERT_TRUE(g);
            *slot = new std::shared_ptr<const DeviceIdentity>(g->first);
        }
    }
    static void TearDownTestSuite() {
        for (auto* p : {client_, server_, stranger_}) delete p;
    }
    static const std::shared_ptr<const DeviceIdentity>& client() { return *client_; }
    static const std::shared_ptr<const DeviceIdentity>& server() { return *server_; }
    static const std::shared_ptr<const DeviceIdentity>& stranger() { return *stranger_; }

  private:
    static inline std::shared_ptr<const DeviceIdentity>*client_ = nullptr, *server_ = nullptr,
                                        *stranger_ = nullptr;
};

TEST_F(Handshake, BothRolesAgreeOnKeysAndPairingCode) {
    // The two rounds are the two ways to connect: without a pin the client asks for pairing, and
    // with one it passes the fingerprint of the server it already knows.
    for (bool pin : {false, true}) {
        SCOPED_TRACE(pin ? "pinned" : "first pairing");
        auto c = ClientHandshake::create(client());
        ASSERT_TRUE(c);
        auto hello = c->makeHello("iPad di Anna", !pin);
        ASSERT_TRUE(hello);
        EXPECT_EQ((*json::parse(*hello))["requestsPairing"], !pin);  // written as false too

        ServerHandshake s(server());
        auto envelope = s.handleClientHello(*hello, "Mac di Marco");
        ASSERT_TRUE(envelope) << secureChannelErrorName(envelope.error());
        ASSERT_TRUE(s.clientHello());
        EXPECT_EQ(s.clientHello()->deviceName, "iPad di Anna");
        EXPECT_EQ(s.clientHello()->identity, client()->publicKey());
        EXPECT_EQ(s.clientHello()->requestsPairing, !pin);

        std::optional<Bytes> pinned;
        if (pin) pinned = server()->publicKey().fingerprint();
        auto outcome = c->handleServerHello(*envelope, pinned);
        ASSERT_TRUE(outcome) << secureChannelErrorName(outcome.error());
        ASSERT_TRUE(c->serverHello());
        EXPECT_EQ(c->serverHello()->macName, "Mac di Marco");
        EXPECT_EQ(c->serverHello()->identity, server()->publicKey());

        // The server can only compute the code at this step. The hello carried just the SHA-256 of
        // the client's nonce, and the code depends on the nonce itself, which the finish reveals.
        auto code = s.handleClientFinish(outcome->finish);
        ASSERT_TRUE(code) << secureChannelErrorName(code.error());
        EXPECT_EQ(*code, outcome->pairingCode);
        // Six digits and one space make seven characters, with the space at index 3.
        ASSERT_EQ(code->size(), 7u);
        EXPECT_EQ((*code)[3], ' ');
        EXPECT_EQ(c->th2(), s.th2());
        // 48 bytes is the length of a SHA-384 digest.
        EXPECT_EQ(s.th2().size(), 48u);
        ASSERT_TRUE(s.keys());
        expectPaired(outcome->keys, *s.keys());
    }
}

TEST_F(Handshake, ServerHandshakeChecksHelloAndFinish) {
    // Plays the client by hand, so the test can send what the real client never writes.
    struct RawClient {
        // The key pairs and the nonce stay in the struct because they are needed after the hello:
        // the secret keys to decapsulate the server's ciphertexts, the nonce to open the
        // commitment in the finish.
        crypto::KemKeyPair xwing = *crypto::xwing().generate();
        crypto::KemKeyPair mlkem = *crypto::mlkem1024().generate();
        Bytes nonce = randomBytes(32);
        Json hello(const DeviceIdentity& id) const {
            return *json::encodeJson(ClientHelloV2{2, "Pixel", id.publicKey(), xwing.publicKey,
                                                   mlkem.publicKey, crypto::sha256(nonce), true});
        }
    };
    // Apart from honest, each value spoils one property of the finish, so that the error can be
    // traced to a single check.
    enum class Finish { honest, otherNonce, otherTranscript, otherSigner, notJson };
    struct Case {
        const char* name;
        std::function<std::string(Json hello)> helloText;
        // When this is set the case ends at the hello, and the two finish fields below are not
        // used.
        std::optional<SecureChannelError> helloError;
        Finish finish = Finish::honest;
        std::optional<SecureChannelError> finishError = std::nullopt;
    };
    auto set = [](const char* key, Json value) {
        // Key and value are captured by copy because the returned lambda outlives the call to set.
        // The hello also arrives by value, so a case changes its own copy.
        return [=](Json h) {
            h[key] = value;
            return json::dump(h);
        };
    };
    auto plain = [](Json h) { return json::dump(h); };
    // The wrong sizes are each one byte short of what the algorithms define: 32 for SHA-256, 1216
    // for an X-Wing public key and 1568 for ML-KEM-1024. The key filled with 0xff has the right
    // length, but its 12-bit coefficients read as 4095, above the modulus 3329, so a length check
    // alone would let it through.
    const Case cases[] = {
        {"plain", plain, std::nullopt},
        {"other key order, whitespace, no requestsPairing",
         [](Json h) {
             h.erase("requestsPairing");
             return reorderedWithWhitespace(h);
         },
         std::nullopt},
        {"version 1", set("version", 1), kViolation},
        {"version as text", set("version", "2"), kViolation},
        {"commitment of 31 bytes", set("nonceCommitment", base64Encode(Bytes(31))), kViolation},
        {"X-Wing key of 1215 bytes", set("xwing", base64Encode(Bytes(1215))), kViolation},
        {"ML-KEM key of 1567 bytes", set("mlkem", base64Encode(Bytes(1567))), kViolation},
        {"ML-KEM key out of range", set("mlkem", base64Encode(Bytes(1568, 0xff))), kViolation},
        {"identity without mldsa",
         [](Json h) {
             h["identity"].erase("mldsa");
             return json::dump(h);
         },
         kViolation},
        {"not JSON", [](Json) { return std::string("{\"version\":2,"); }, kViolation},
        {"finish with another nonce", plain, std::nullopt, Finish::otherNonce, kViolation},
        {"finish signed over another transcript", plain, std::nullopt, Finish::otherTranscript,
         kBadSignature},
        {"finish signed by another identity", plain, std::nullopt, Finish::otherSigner,
         kBadSignature},
        {"finish not JSON", plain, std::nullopt, Finish::notJson, kViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw;
        // These exact bytes are both sent and hashed. Parsing and dumping them again could change
        // the key order or whitespace and give another th2.
        const Bytes hello = bytesOf(c.helloText(raw.hello(*client())));
        // A new server for each case keeps the state left by a rejected message out of the next
        // one.
        ServerHandshake s(server());
        auto envelope = s.handleClientHello(hello, "Mac");
        if (c.helloError) {
            ASSERT_FALSE(envelope);
            EXPECT_EQ(envelope.error(), *c.helloError);
            continue;
        }
        ASSERT_TRUE(envelope) << secureChannelErrorName(envelope.error());

        // What an honest client computes from the bytes it sent and received.
        auto env = *json::decode<SignedEnvelope>(*envelope);
        auto serverHello = *json::decode<ServerHelloV2>(env.core);
        // The hash covers the core bytes inside the envelope, not the envelope around them, since
        // the signature travels there and cannot cover itself.
        const Bytes th2 = crypto::sha384(concat({hello, env.core}));
        ASSERT_TRUE(HybridSignature::verify(env.signature, th2, labels::kServerAuth,
                                            server()->publicKey()));
        EXPECT_EQ(s.th2(), th2);

        Bytes nonce = raw.nonce, transcriptTh2 = th2;
        const DeviceIdentity* signer = client().get();
        // The signature below is made over this new nonce too, so it is valid. Only the comparison
        // with the commitment in the hello can fail, hence a protocol violation and not a bad
        // signature.
        if (c.finish == Finish::otherNonce) nonce = randomBytes(32);
        // The replacement is also a SHA-384 digest, so the signed input keeps its length and
        // differs only in content.
        if (c.finish == Finish::otherTranscript) transcriptTh2 = crypto::sha384(toBytes("other"));
        // The hello still names the client's identity, so the server checks the stranger's
        // signature against the client's key.
        if (c.finish == Finish::otherSigner) signer = stranger().get();
        auto sig = *HybridSignature::sign(crypto::sha384(concat({transcriptTh2, nonce})),
                                          labels::kClientAuth, *signer);
        Bytes finish = c.finish == Finish::notJson ? toBytes("nonce")
                                                   : *json::encode(ClientFinishV2{nonce, sig});
        auto code = s.handleClientFinish(finish);
        if (c.finishError) {
            ASSERT_FALSE(code);
            EXPECT_EQ(code.error(), *c.finishError);
            continue;
        }
        ASSERT_TRUE(code) << secureChannelErrorName(code.error());
        EXPECT_EQ(*code, pairingCode(th2, raw.nonce));
        auto ssX = crypto::xwing().decapsulate(raw.xwing.secretKey, serverHello.xwingCiphertext);
        auto ssM =
            crypto::mlkem1024().decapsulate(raw.mlkem.secretKey, serverHello.mlkemCiphertext);
        // The client role mirrors the server's keys: what one side sends with, the other receives
        // with. Using the same role on both ends would make expectPaired fail.
        auto keys = SessionKeys::derive(*ssX, *ssM, th2, SessionKeys::Role::client);
        ASSERT_TRUE(s.keys() && keys);
        expectPaired(*keys, *s.keys());
    }
}

TEST_F(Handshake, ClientHandshakeChecksTheSignedServerHello) {
    // Plays the server by hand: encapsulates to the real client's keys and signs what it is told.
    struct RawServer {
        Bytes hello;
        Json core;
        Bytes ssX, ssM;
        // Copies the hello byte for byte, because th2 must cover what the client really sent.
        // Encapsulating yields a ciphertext for the core and a shared secret that is kept to
        // derive the server's session keys at the end.
        RawServer(ByteView clientHello, const DeviceIdentity& id)
            : hello(clientHello.begin(), clientHello.end()) {
            auto h = *json::decode<ClientHelloV2>(clientHello);
            auto x = *crypto::xwing().encapsulate(h.xwing);
            auto m = *crypto::mlkem1024().encapsulate(h.mlkem);
            ssX = x.sharedSecret;
            ssM = m.sharedSecret;
            core = *json::encodeJson(
                ServerHelloV2{"Mac", id.publicKey(), x.ciphertext, m.ciphertext, randomBytes(32)});
        }
        // Takes the core bytes as an argument because cases sign reordered or altered cores, and
        // each of these has its own th2.
        Bytes th2(ByteView coreBytes) const { return crypto::sha384(concat({hello, coreBytes})); }
    };
    // Stands for the fingerprint given to the client: no value, the real server's, or the
    // stranger's.
    enum class Pin { none, server, stranger };
    struct Case {
        const char* name;
        std::function<Bytes(RawServer&, const DeviceIdentity& serverId,
                            const DeviceIdentity& other)>
            envelope;
        Pin pin;
        std::optional<SecureChannelError> error;
    };
    // The envelope the honest server would send for these core bytes.
    auto signedBy = [](const RawServer& r, const std::string& core, const DeviceIdentity& id) {
        auto sig = *HybridSignature::sign(r.th2(bytesOf(core)), labels::kServerAuth, id);
        return *json::encode(SignedEnvelope{bytesOf(core), sig});
    };
    auto withCore = [signedBy](const char* key, Json value) {
        return [=](RawServer& r, const DeviceIdentity& id, const DeviceIdentity&) {
            // The field is changed before signing, so the signature is valid for the altered core
            // and the error must come from the check of the field itself.
            r.core[key] = value;
            return signedBy(r, json::dump(r.core), id);
        };
    };
    auto honest = [signedBy](RawServer& r, const DeviceIdentity& id, const DeviceIdentity&) {
        return signedBy(r, json::dump(r.core), id);
    };
    const Case cases[] = {
        {"honest, first pairing", honest, Pin::none, std::nullopt},
        {"honest, pinned", honest, Pin::server, std::nullopt},
        {"other key order and whitespace in core and envelope",
         [](RawServer& r, const DeviceIdentity& id, const DeviceIdentity&) {
             // Both layers are reformatted, but the signature is made over the reordered core. The
             // client accepts it only if it hashes the core as received instead of encoding it
             // again.
             std::string core = reorderedWithWhitespace(r.core);
             auto sig = *HybridSignature::sign(r.th2(bytesOf(core)), labels::kServerAuth, id);
             Json env = *json::encodeJson(SignedEnvelope{bytesOf(core), sig});
             return bytesOf(reorderedWithWhitespace(env));
         },
         Pin::none, std::nullopt},
        {"nonce of 31 bytes", withCore("nonce", base64Encode(Bytes(31))), Pin::none, kViolation},
        {"pinned to another server, valid signature", honest, Pin::stranger,
         SecureChannelError::untrustedServer},
        {"signed by an identity other than the hello's",
         [signedBy](RawServer& r, const DeviceIdentity&, const DeviceIdentity& other) {
             // The core names the server's identity while another one signs. Nothing is pinned
             // here, so the signature check alone has to notice it.
             return signedBy(r, json::dump(r.core), other);
         },
         Pin::none, kBadSignature},
        {"signed over another transcript",
         [](RawServer& r, const DeviceIdentity& id, const DeviceIdentity&) {
             std::string core = json::dump(r.core);
             // Signs the hash of the core without the client hello in front. Accepting this would
             // mean that a server answer is not tied to the hello it replies to.
             auto sig =
                 *HybridSignature::sign(crypto::sha384(bytesOf(core)), labels::kServerAuth, id);
             return *json::encode(SignedEnvelope{bytesOf(core), sig});
         },
         Pin::none, kBadSignature},
        {"core re-encoded after signing",
         [signedBy](RawServer& r, const DeviceIdentity& id, const DeviceIdentity&) {
             auto env = *json::decode<SignedEnvelope>(signedBy(r, json::dump(r.core), id));
             // An indent of 1 leaves every JSON value equal but changes the bytes, so the earlier
             // signature no longer matches.
             env.core = bytesOf(r.core.dump(1));
             return *json::encode(env);
         },
         Pin::none, kBadSignature},
        {"X-Wing ciphertext of 1119 bytes", withCore("xwingCiphertext", base64Encode(Bytes(1119))),
         Pin::none, kViolation},
        {"ML-KEM ciphertext of 1567 bytes", withCore("mlkemCiphertext", base64Encode(Bytes(1567))),
         Pin::none, kViolation},
        {"core is not a server hello",
         [signedBy](RawServer& r, const DeviceIdentity& id, const DeviceIdentity&) {
             // The signature is correct for this text, so the expected error is about the shape of
             // the core, not about who signed it.
             return signedBy(r, "[1,2]", id);
         },
         Pin::none, kViolation},
        {"not JSON",
         [](RawServer&, const DeviceIdentity&, const DeviceIdentity&) { return toBytes("{"); },
         Pin::none, kViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = ClientHandshake::create(client());
        ASSERT_TRUE(h);
        // Pairing is requested exactly when the case has no pin, as in the test with both real
        // roles.
        auto hello = h->makeHello("iPhone", c.pin == Pin::none);
        ASSERT_TRUE(hello);
        RawServer raw(*hello, *server());
        // The case may rewrite raw.core, but the shared secrets stay those of the original
        // ciphertexts, so they still serve for the honest cases below.
        Bytes envelope = c.envelope(raw, *server(), *stranger());
        std::optional<Bytes> pinned;
        if (c.pin == Pin::server) pinned = server()->publicKey().fingerprint();
        if (c.pin == Pin::stranger) pinned = stranger()->publicKey().fingerprint();

        auto outcome = h->handleServerHello(envelope, pinned);
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(outcome) << secureChannelErrorName(outcome.error());
        // The finish reveals the committed nonce and is signed over th2 || nonce.
        auto finish = *json::decode<ClientFinishV2>(outcome->finish);
        auto clientHello = *json::decode<ClientHelloV2>(*hello);
        EXPECT_EQ(crypto::sha256(finish.nonce), clientHello.nonceCommitment);
        const Bytes th2 = h->th2();
        EXPECT_TRUE(HybridSignature::verify(finish.signature,
                                            crypto::sha384(concat({th2, finish.nonce})),
                                            labels::kClientAuth, client()->publicKey()));
        EXPECT_EQ(outcome->pairingCode, pairingCode(th2, finish.nonce));
        // Uses the secrets from encapsulation with the client's own th2. The keys pair up only if
        // the client decapsulated the same secrets and derived from the same transcript.
        auto serverKeys = SessionKeys::derive(raw.ssX, raw.ssM, th2, SessionKeys::Role::server);
        ASSERT_TRUE(serverKeys);
        expectPaired(outcome->keys, *serverKeys);
    }
}

TEST_F(Handshake, OutOfOrderCallsAreProtocolViolations) {
    ServerHandshake s(server());
    // Each side needs its hello step first: the server a received one, the client one it made
    // itself. A call before that comes back as an error value.
    auto early = s.handleClientFinish(toBytes("{}"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), kViolation);

    auto c = ClientHandshake::create(client());
    ASSERT_TRUE(c);
    auto beforeHello = c->handleServerHello(toBytes("{}"), std::nullopt);
    ASSERT_FALSE(beforeHello);
    EXPECT_EQ(beforeHello.error(), kViolation);
}

TEST(PairingCode, SixDigitsWithASpaceAfterTheThird) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "000 000"}, {42, "000 042"}, {100000, "100 000"}, {999999, "999 999"}};
    // Small values are padded to six digits before the split, so 42 becomes 000042 and then "000
    // 042".
    for (auto [value, text] : cases) EXPECT_EQ(formatPairingCode(value), text);
    // SHA-256(label || th2 00..2f || nonce 64..83), first 4 bytes mod 10^6, computed independently.
    Bytes th2(48), nonce(32);
    for (int i = 0; i < 48; ++i) th2[i] = static_cast<std::uint8_t>(i);
    // The nonce runs from 100 to 131, which is 0x64 to 0x83, so it shares no byte value with th2
    // and swapped inputs would give a different hash input.
    for (int i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(100 + i);
    EXPECT_EQ(pairingCode(th2, nonce), "172 295");
}

}  // namespace
}  // namespace kv
