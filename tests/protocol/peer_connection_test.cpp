// The connection's states, records and video pacing on virtual time, over an in-memory transport
// pair: both roles against each other, or one role against a scripted peer.

#include "protocol/peer_connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "memory_transport.h"
#include "peer_test_support.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::framesIn;
using test::Identities;
using test::kDeviceName;
using test::kMacName;
using test::MemoryEnd;
using test::MemoryTransport;
using test::RawPeer;
using Client = PeerConnection::ClientSecurity;
using Server = PeerConnection::ServerSecurity;
constexpr auto kViolation = SecureChannelError::protocolViolation;

const Identities& ids() { return Identities::shared(); }

// The call's parentheses keep a byte list together inside a test macro, where the commas of bare
// braces would split it into several arguments.
Bytes plain(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// The plaintext of a control record.
Bytes controlRecord(const ControlMessage& m) {
    // The record type is the first plaintext byte and the encoded message follows it.
    Bytes p{static_cast<std::uint8_t>(RecordType::control)};
    append(p, *encodeControlMessage(m));
    return p;
}

template <class M>
bool holds(const std::vector<ControlMessage>& messages, std::size_t i) {
    // Checking the index first turns a missing message into a failed expectation instead of a read
    // past the end.
    return i < messages.size() && std::holds_alternative<M>(messages[i]);
}

// Everything runs on a virtual scheduler. run() carries out what is due without moving the clock,
// so after it the effects of a step are complete and can be checked at once. Time passes only
// through advance, which makes limits such as 499 ms against 500 ms exact. A case uses either two
// real connections or one connection and a scripted peer that sends only what it is told to.
class PeerConnectionTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ids().client && ids().server && ids().stranger); }

    Client clientSecurity(bool pinned) {
        Client c;
        c.identity = ids().client;
        c.deviceName = kDeviceName;
        if (pinned) c.pinnedServer = ids().server->publicKey().fingerprint();
        clientEvents.attach(c);
        return c;
    }
    Server serverSecurity(bool trusted) {
        Server s;
        s.identity = ids().server;
        s.macName = kMacName;
        // Trust depends on the key as well as on the flag, so the server must have the client's
        // real identity when it asks.
        s.isTrusted = [trusted](const IdentityPublic& id) {
            return trusted && id == ids().client->publicKey();
        };
        serverEvents.attach(s);
        return s;
    }

    // The type of the security value decides which side the connection plays. With videoFrames
    // false the recorder leaves the connection without a frame handler.
    std::shared_ptr<PeerConnection> make(std::shared_ptr<MemoryEnd> end, PeerConnection::Role role,
                                         test::PeerRecorder& events, bool videoFrames = true) {
        auto peer =
            PeerConnection::create(std::make_unique<MemoryTransport>(std::move(end)), role, sched);
        events.attach(*peer, videoFrames);
        return peer;
    }

    // Both roles over an in-memory pair; the client begins its handshake as soon as its
    // transport is ready unless told otherwise.
    void connect(Client c, Server s, bool autoBegin = true) {
        // Replaces the connections of an earlier call, so a case can connect once for each table
        // row. chunkSize and clientVideoFrames are read here and have to be set beforehand.
        auto [a, b] = MemoryEnd::makePair();
        clientEnd = a;
        serverEnd = b;
        a->setChunkSize(chunkSize);
        b->setChunkSize(chunkSize);
        client = make(a, std::move(c), clientEvents, clientVideoFrames);
        server = make(b, std::move(s), serverEvents);
        if (autoBegin) {
            // Takes the place of the recorder's handler, so readiness is counted in a member of
            // the fixture. With autoBegin off the recorder keeps its handler and its own count.
            client->onTransportReady = [this] {
                ++clientTransportReady;
                client->beginHandshake();
            };
        }
        server->start();
        client->start();
        run();
    }
    // A trusted device with a pinned server: granted without approval.
    void establish() {
        connect(clientSecurity(true), serverSecurity(true));
        ASSERT_EQ(clientEvents.ready(), 1);
        ASSERT_EQ(serverEvents.ready(), 1);
    }

    void serverWithRawClient(Server s) {
        auto [a, b] = MemoryEnd::makePair();
        rawEnd = a;
        serverEnd = b;
        raw = std::make_unique<RawPeer>(std::make_unique<MemoryTransport>(a));
        // Only the server is a real connection here. raw plays the client by hand and can
        // therefore break the protocol's order or content.
        server = make(b, std::move(s), serverEvents);
        server->start();
        raw->start(sched.makeSerialQueue("raw"));
        run();
    }
    void clientWithRawServer(Client c) {
        auto [a, b] = MemoryEnd::makePair();
        clientEnd = a;
        rawEnd = b;
        raw = std::make_unique<RawPeer>(std::make_unique<MemoryTransport>(b));
        client = make(a, std::move(c), clientEvents);
        // The client sends its hello within the run below, so a case can answer it as soon as this
        // helper returns.
        client->onTransportReady = [this] { client->beginHandshake(); };
        raw->start(sched.makeSerialQueue("raw"));
        client->start();
        run();
    }
    // A trusted server connection established with a scripted client.
    void establishServerWithRawClient() {
        // The steps depend on each other: the finish needs the server hello, which arrives only in
        // the run after the client hello. Reading the grant at the end takes it off the raw peer's
        // list, so later reads start behind it.
        serverWithRawClient(serverSecurity(true));
        raw->sendClientHello(false);
        run();
        ASSERT_TRUE(raw->finishClient());
        run();
        ASSERT_EQ(serverEvents.ready(), 1);
        ASSERT_EQ(raw->nextRecord(), plain({4, 1}));
    }
    // A client connection that received its server hello from a scripted server.
    void clientAwaitingResultFromRawServer() {
        // Afterwards both sides hold the keys and the client waits for its access result, which
        // the case then chooses.
        clientWithRawServer(clientSecurity(false));
        ASSERT_TRUE(raw->answerClientHello());
        run();
        ASSERT_TRUE(raw->acceptFinish());
    }

    void run() { sched.runUntilIdle(); }

  public:  // reached by the cases' lambdas
    // Declared first and so destroyed last: the connections and the raw peer below go while the
    // scheduler behind their queues still exists.
    test::VirtualScheduler sched;
    test::PeerRecorder clientEvents, serverEvents;
    std::size_t chunkSize = 0;
    bool clientVideoFrames = true;
    int clientTransportReady = 0;
    std::shared_ptr<MemoryEnd> clientEnd, serverEnd, rawEnd;
    std::unique_ptr<RawPeer> raw;
    std::shared_ptr<PeerConnection> client, server;
};

// ---- handshake and access ----

TEST_F(PeerConnectionTest, FirstPairingWaitsForApprovalThenBothSidesAreReady) {
    chunkSize = 7;  // every frame straddles several reads
    connect(clientSecurity(false), serverSecurity(false));

    auto sent = framesIn(clientEnd->sent());
    // No third frame: while approval is pending the client sends nothing on its own.
    ASSERT_EQ(sent.size(), 2u);  // hello, finish
    EXPECT_EQ(sent[0].kind, 10);
    // Follows from the missing pin: a client that does not know its server yet asks to pair.
    EXPECT_EQ((*json::parse(sent[0].payload))["requestsPairing"], true);

    auto auths = serverEvents.authorizations();
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].deviceName, kDeviceName);
    EXPECT_EQ(auths[0].identity, ids().client->publicKey());
    // The client got no code from the server's user; it reports its own, and the two must match
    // for a person to compare them.
    EXPECT_EQ(clientEvents.pairingCodes(), std::vector{auths[0].pairingCode});
    EXPECT_EQ(client->pendingPairingCode(), auths[0].pairingCode);
    EXPECT_TRUE(client->sawApprovalRequired());
    // Everything due has run by now, so the connection really stands still until the decision.
    EXPECT_EQ(clientEvents.ready() + serverEvents.ready(), 0);

    auths[0].decide(true);
    run();
    EXPECT_EQ(clientEvents.ready(), 1);
    EXPECT_EQ(serverEvents.ready(), 1);
    EXPECT_EQ(client->peerName(), kMacName);
    EXPECT_EQ(client->peerIdentity(), ids().server->publicKey());
    EXPECT_EQ(server->peerName(), kDeviceName);
    EXPECT_EQ(server->peerIdentity(), ids().client->publicKey());

    client->sendControl(msg::Ping{12.5});
    server->sendControl(msg::Pong{12.5});
    run();
    EXPECT_TRUE(holds<msg::Ping>(serverEvents.controls(), 0));
    EXPECT_TRUE(holds<msg::Pong>(clientEvents.controls(), 0));
    EXPECT_TRUE(clientEvents.closes().empty() && serverEvents.closes().empty());
}

TEST_F(PeerConnectionTest, ApprovalIsAskedUnlessTrustedAndNotPairing) {
    // Approval is skipped only when the device is trusted and the client has a pin. The second row
    // shows that trust alone is not enough: without a pin the client asks to pair, and a pairing
    // request always goes to a person.
    struct Case {
        const char* name;
        bool trusted, pinned, approval;
    } cases[] = {
        {"untrusted device", false, true, true},
        {"trusted device asking to pair", true, false, true},
        {"trusted device, pinned server", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorders outlive the connections, so without a reset the counts of earlier rows
        // would add up.
        clientEvents.reset();
        serverEvents.reset();
        connect(clientSecurity(c.pinned), serverSecurity(c.trusted));
        EXPECT_EQ(serverEvents.authorizations().size(), c.approval ? 1u : 0u);
        EXPECT_EQ(clientEvents.pairingCodes().size(), c.approval ? 1u : 0u);
        EXPECT_EQ(client->sawApprovalRequired(), c.approval);
        EXPECT_EQ(serverEvents.ready(), c.approval ? 0 : 1);
        EXPECT_EQ(clientEvents.ready(), c.approval ? 0 : 1);
        // The pairing code exists either way: it is computed by the handshake.
        EXPECT_EQ(client->pendingPairingCode()->size(), 7u);
    }
}

// A knock is an optional first frame that a server can demand before it looks at a hello. The rows
// combine that demand with a right, a wrong and a missing knock.
TEST_F(PeerConnectionTest, KnockRules) {
    const Bytes goodKnock(76, 0x4b);
    struct Case {
        const char* name;
        bool requireKnock;
        std::optional<Bytes> knock;  // what the client's knock callback returns
        bool established;
    } cases[] = {
        {"demanded and valid", true, goodKnock, true},
        {"demanded, hello first", true, std::nullopt, false},
        {"demanded and wrong", true, Bytes(76, 0x00), false},
        {"not demanded: ignored", false, goodKnock, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clientEvents.reset();
        serverEvents.reset();
        std::vector<Bytes> verified;
        auto s = serverSecurity(true);
        s.requireKnock = c.requireKnock;
        // Keeps each knock it is asked about, so the case can also tell when the server did not
        // look at one.
        s.verifyKnock = [&](ByteView k) {
            verified.emplace_back(k.begin(), k.end());
            return Bytes(k.begin(), k.end()) == goodKnock;
        };
        auto cs = clientSecurity(true);
        // An empty result means no knock: the client then starts with its hello.
        cs.knock = [k = c.knock] { return k; };
        connect(std::move(cs), std::move(s));

        auto sent = framesIn(clientEnd->sent());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].kind, c.knock ? 12 : 10);  // the knock goes out before the hello
        // Only the first and third rows give 1. In the second no knock arrives, and in the fourth
        // the server does not demand one and leaves it unchecked.
        EXPECT_EQ(verified.size(), c.requireKnock && c.knock ? 1u : 0u);
        EXPECT_EQ(serverEvents.ready(), c.established ? 1 : 0);
        EXPECT_EQ(clientEvents.ready(), c.established ? 1 : 0);
        if (!c.established) {
            ASSERT_EQ(serverEvents.closeCount(), 1u);
            // The server knows why it closed, but nothing about a bad knock is told to the other
            // side.
            EXPECT_TRUE(test::closedWith(serverEvents.closes()[0], kViolation));
            // The client only sees the stream end.
            EXPECT_TRUE(test::closedCleanly(clientEvents.closes()))
                << test::describe(clientEvents.closes());
        }
    }
}

// The two knocks differ, yet the callback runs once. The second one neither replaces the first nor
// counts as a violation, and the hello behind it is accepted.
TEST_F(PeerConnectionTest, SecondKnockIsIgnored) {
    auto s = serverSecurity(true);
    int verifications = 0;
    s.requireKnock = true;
    s.verifyKnock = [&](ByteView) {
        ++verifications;
        return true;
    };
    serverWithRawClient(std::move(s));
    raw->send(FrameKind::knock, Bytes(76, 1));
    raw->send(FrameKind::knock, Bytes(76, 2));
    raw->sendClientHello(false);
    run();
    EXPECT_EQ(verifications, 1);
    ASSERT_TRUE(raw->finishClient());
    run();
    EXPECT_EQ(serverEvents.ready(), 1);
    EXPECT_TRUE(serverEvents.closes().empty());
}

TEST_F(PeerConnectionTest, RefusalSendsDeniedAndClosesHalfASecondLater) {
    // After a refusal the server stays open for half a second. One round lets that time run out,
    // the other breaks the silence, and each ends with its own error.
    for (bool clientSpeaks : {false, true}) {
        SCOPED_TRACE(clientSpeaks ? "client sends a record meanwhile" : "client stays silent");
        serverEvents.reset();
        serverWithRawClient(serverSecurity(false));
        raw->sendClientHello(true);
        run();
        ASSERT_TRUE(raw->finishClient());
        run();
        // In an access result, 3 says that approval is awaited and 2 that it was denied.
        ASSERT_EQ(raw->nextRecord(), plain({4, 3}));
        auto auths = serverEvents.authorizations();
        ASSERT_EQ(auths.size(), 1u);
        EXPECT_EQ(auths[0].pairingCode, raw->pairingCode);

        // The denial goes out at once; only the close is delayed.
        auths[0].decide(false);
        auths[0].decide(true);  // a second decision changes nothing
        run();
        EXPECT_EQ(raw->nextRecord(), plain({4, 2}));
        EXPECT_EQ(raw->frameCount(), 3u);  // server hello, 3, 2: nothing after the refusal

        if (clientSpeaks) {
            sched.advance(100ms);
            // The record is sealed correctly, so it is its arrival after the refusal that ends the
            // connection, 400 ms before the delayed close would have.
            raw->sendSealed(plain({1, '{', '}'}));
            run();
            ASSERT_EQ(serverEvents.closeCount(), 1u);
            EXPECT_TRUE(test::closedWith(serverEvents.closes()[0], kViolation));
        } else {
            // Still open at 499 ms and closed at exactly 500 ms, now with rejected as the reason.
            sched.advance(499ms);
            EXPECT_EQ(serverEvents.closeCount(), 0u);
            sched.advance(1ms);
            ASSERT_EQ(serverEvents.closeCount(), 1u);
            EXPECT_TRUE(test::closedWith(serverEvents.closes()[0], SecureChannelError::rejected));
        }
        // Takes the round with the early close past the 500 ms mark as well, where the delayed
        // close must not report a second time.
        sched.advance(1s);
        EXPECT_EQ(serverEvents.closeCount(), 1u);
        EXPECT_EQ(serverEvents.ready(), 0);
    }
}

TEST_F(PeerConnectionTest, RefusedClientClosesAtOnceWithRejected) {
    connect(clientSecurity(false), serverSecurity(false));
    serverEvents.authorizations()[0].decide(false);
    run();
    EXPECT_TRUE(test::closedWith(clientEvents.closes().at(0), SecureChannelError::rejected));
    // The client's cancel ends the stream before the server's own delayed close.
    EXPECT_TRUE(test::closedCleanly(serverEvents.closes()))
        << test::describe(serverEvents.closes());
    // No time has passed, so neither side waited for the half second.
    EXPECT_EQ(sched.elapsed(), Duration::zero());
}

TEST_F(PeerConnectionTest, DecisionsAfterCloseOrGrantChangeNothing) {
    connect(clientSecurity(false), serverSecurity(false));
    // The callback is a copy that outlives the server's open state, as when a person answers a
    // prompt after the device has gone.
    auto decide = serverEvents.authorizations().at(0).decide;
    server->cancel();
    run();
    // Comparing all bytes sent before and after shows that the late approval put no access result
    // on the wire.
    const auto sentAtClose = serverEnd->sent();
    decide(true);
    run();
    EXPECT_EQ(serverEvents.ready(), 0);
    EXPECT_EQ(serverEnd->sent(), sentAtClose);
    EXPECT_TRUE(test::closedCleanly(serverEvents.closes()))
        << test::describe(serverEvents.closes());

    serverEvents.reset();
    clientEvents.reset();
    connect(clientSecurity(false), serverSecurity(false));
    decide = serverEvents.authorizations().at(0).decide;
    // The first decision counts, so the refusal right behind it is ignored. The 2 s below are well
    // past the half second after which a refusal would have closed the connection.
    decide(true);
    decide(false);
    run();
    sched.advance(2s);
    EXPECT_EQ(serverEvents.ready(), 1);
    EXPECT_EQ(clientEvents.ready(), 1);
    EXPECT_TRUE(serverEvents.closes().empty() && clientEvents.closes().empty());
}

TEST_F(PeerConnectionTest, ClientAccessResults) {
    // 3 reports the pairing code each time it arrives, 1 grants, and whatever else comes before
    // access counts as a refusal, even an unknown or empty result. Once access is granted, another
    // result breaks the protocol, although the connection had become ready before.
    struct Case {
        const char* name;
        std::vector<Bytes> results;  // access-result payloads the server sends, in order
        std::size_t pairingCodes;
        int ready;
        std::optional<SecureChannelError> close;
    } cases[] = {
        {"approval asked twice, then granted", {{3}, {3}, {1}}, 2, 1, std::nullopt},
        {"denied", {{2}}, 0, 0, SecureChannelError::rejected},
        {"unknown result", {{7}}, 0, 0, SecureChannelError::rejected},
        {"empty result", {{}}, 0, 0, SecureChannelError::rejected},
        {"result after access", {{1}, {1}}, 0, 1, kViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clientEvents.reset();
        clientAwaitingResultFromRawServer();
        for (const auto& r : c.results) {
            // 4 is the record type of an access result. The row with an empty result therefore
            // sends just this one byte.
            Bytes plaintext{4};
            append(plaintext, r);
            raw->sendSealed(plaintext);
        }
        run();
        // Repeats the raw server's code as often as approval was asked: twice in the first row,
        // not at all in the others.
        EXPECT_EQ(clientEvents.pairingCodes(),
                  std::vector<std::string>(c.pairingCodes, raw->pairingCode));
        EXPECT_EQ(client->sawApprovalRequired(), c.pairingCodes > 0);
        EXPECT_EQ(clientEvents.ready(), c.ready);
        if (c.close) {
            ASSERT_EQ(clientEvents.closeCount(), 1u);
            EXPECT_TRUE(test::closedWith(clientEvents.closes()[0], *c.close));
        } else {
            EXPECT_EQ(clientEvents.closeCount(), 0u);
        }
    }
}

TEST_F(PeerConnectionTest, ClientThatNeverBeginsSendsNothing) {
    connect(clientSecurity(true), serverSecurity(true), /*autoBegin=*/false);
    // Waiting for the owner to begin has no time limit here: after 30 s the client has sent
    // nothing and is still open.
    sched.advance(30s);
    EXPECT_EQ(clientEvents.transportReady(), 1);
    EXPECT_EQ(clientEnd->sendCount(), 0u);
    EXPECT_TRUE(clientEvents.closes().empty());
    // Still connecting: the handshake can begin now.
    client->beginHandshake();
    run();
    EXPECT_EQ(clientEvents.ready(), 1);
    client->beginHandshake();  // once established, nothing more is sent
    const auto sent = clientEnd->sendCount();
    run();
    EXPECT_EQ(clientEnd->sendCount(), sent);
}

TEST_F(PeerConnectionTest, ClientFailingToPrepareItsHelloSendsNothing) {
    auto c = clientSecurity(false);
    // Without an identity the hello cannot be prepared. The client closes by itself before any
    // byte has gone out.
    c.identity = nullptr;
    connect(std::move(c), serverSecurity(false));
    EXPECT_EQ(clientEnd->sendCount(), 0u);
    ASSERT_EQ(clientEvents.closeCount(), 1u);
    EXPECT_TRUE(test::closedWith(clientEvents.closes()[0], kViolation));
}

// ---- protocol rules and handshake failures ----

TEST_F(PeerConnectionTest, FramesOutOfPlaceBeforeTheKeys) {
    // toServer tells which side is the real connection. Kind 10 is a hello, 11 a record and 12 a
    // knock, while 13 has no meaning. Each row is refused because of its kind, its moment or its
    // content, not because of its size.
    struct Case {
        const char* name;
        bool toServer;
        std::uint8_t kind;
        Bytes payload;
    } cases[] = {
        {"record to a server before the keys", true, 11, Bytes(40, 1)},
        {"unknown frame kind", true, 13, {}},
        {"hello that does not decode", true, 10, toBytes("{\"version\":")},
        {"knock to a client", false, 12, Bytes(76, 1)},
        {"record to a client before the server hello", false, 11, Bytes(40, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverEvents.reset();
        clientEvents.reset();
        if (c.toServer)
            serverWithRawClient(serverSecurity(true));
        else
            clientWithRawServer(clientSecurity(false));
        raw->send(c.kind, c.payload);
        run();
        auto closes = c.toServer ? serverEvents.closes() : clientEvents.closes();
        ASSERT_EQ(closes.size(), 1u) << test::describe(closes);
        EXPECT_TRUE(test::closedWith(closes[0], kViolation)) << test::describe(closes);
        // The scripted peer sees its stream end, so the connection also closed its transport and
        // did not just report the error.
        EXPECT_TRUE(raw->ended());
    }
}

TEST_F(PeerConnectionTest, BadRecordsOnAnEstablishedConnection) {
    // The first plaintext byte is the inner type, and 1 to 4 are known. All rows are sealed with
    // the right keys, so they open and fail only on what they contain. Type 4 is known too, but
    // only a server may send it.
    struct Case {
        const char* name;
        Bytes plaintext;
        SecureChannelError error;
    } cases[] = {
        {"empty plaintext", {}, kViolation},
        {"inner type 0", {0, '{', '}'}, kViolation},
        {"inner type 5", {5, 1, 2}, kViolation},
        {"access result to the server", {4, 1}, kViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverEvents.reset();
        // Each bad record ends its connection, so every row needs a new one.
        establishServerWithRawClient();
        raw->sendSealed(c.plaintext);
        run();
        ASSERT_EQ(serverEvents.closeCount(), 1u);
        EXPECT_TRUE(test::closedWith(serverEvents.closes()[0], c.error))
            << test::describe(serverEvents.closes());
    }

    SCOPED_TRACE("tampered record");
    serverEvents.reset();
    establishServerWithRawClient();
    // Sealed by hand, because sendSealed would leave no chance to change the bytes before they go
    // out. The header stays intact, so the frame is read whole and fails when it is opened.
    Bytes frame = *raw->keys->send.sealFrame(plain({1, '{', '}'}));
    frame.back() ^= 1;
    raw->sendBytes(frame);
    run();
    EXPECT_TRUE(test::closedWith(serverEvents.closes().at(0), SecureChannelError::decryptFailed));
}

TEST_F(PeerConnectionTest, RecordsOtherThanAccessResultNeedAnEstablishedConnection) {
    serverWithRawClient(serverSecurity(false));
    raw->sendClientHello(true);
    run();
    ASSERT_TRUE(raw->finishClient());
    run();  // the server now awaits approval and holds the keys
    // Well formed and sealed with the right keys: the only thing wrong with it is that access has
    // not been granted.
    raw->sendSealed(controlRecord(msg::Ping{1.0}));
    run();
    EXPECT_TRUE(test::closedWith(serverEvents.closes().at(0), kViolation));
}

TEST_F(PeerConnectionTest, HandshakeFailuresEndTheConnection) {
    // Each of these helpers decodes a message, flips one bit and encodes it again. The message
    // still parses, so the failure comes from the check under test and not from the decoder.
    auto flipSignature = [](Bytes& envelope) {
        auto e = json::decode<SignedEnvelope>(envelope);
        ASSERT_TRUE(e);
        e->signature.p256[10] ^= 1;
        envelope = *json::encode(*e);
    };
    auto flipFinishSignature = [](Bytes& finish) {
        auto f = json::decode<ClientFinishV2>(finish);
        ASSERT_TRUE(f);
        // The other helper damages the p256 part of a signature and this one the mldsa part, so
        // between them they show that each part is verified.
        f->signature.mldsa[100] ^= 1;
        finish = *json::encode(*f);
    };
    auto flipNonce = [](Bytes& finish) {
        auto f = json::decode<ClientFinishV2>(finish);
        ASSERT_TRUE(f);
        // The signature is left as it was, and the expected error is a protocol violation rather
        // than a bad signature.
        f->nonce[0] ^= 1;
        finish = *json::encode(*f);
    };

    {
        SCOPED_TRACE("server hello with a bad signature");
        // With no pin, the server's identity cannot be the reason for the refusal.
        clientWithRawServer(clientSecurity(false));
        ASSERT_TRUE(raw->answerClientHello(flipSignature));
        run();
        EXPECT_TRUE(
            test::closedWith(clientEvents.closes().at(0), SecureChannelError::badSignature));
    }
    {
        SCOPED_TRACE("server other than the pinned one");
        clientEvents.reset();
        clientWithRawServer(clientSecurity(true));
        // The stranger signs with its own key, so the signature holds and only the comparison with
        // the pin fails.
        ASSERT_TRUE(raw->answerClientHello({}, ids().stranger));
        run();
        EXPECT_TRUE(
            test::closedWith(clientEvents.closes().at(0), SecureChannelError::untrustedServer));
        // A refused server leaves no identity behind that the owner could take for a verified one.
        EXPECT_EQ(client->peerIdentity(), std::nullopt);
    }
    for (auto [name, tamper, error] :
         {std::tuple{"finish with a bad signature",
                     std::function<void(Bytes&)>(flipFinishSignature),
                     SecureChannelError::badSignature},
          std::tuple{"finish revealing another nonce", std::function<void(Bytes&)>(flipNonce),
                     kViolation}}) {
        SCOPED_TRACE(name);
        serverEvents.reset();
        serverWithRawClient(serverSecurity(true));
        raw->sendClientHello(false);
        run();
        ASSERT_TRUE(raw->finishClient(std::nullopt, tamper));
        run();
        EXPECT_TRUE(test::closedWith(serverEvents.closes().at(0), error))
            << test::describe(serverEvents.closes());
        EXPECT_EQ(serverEvents.ready(), 0);
    }
}

// An unknown inner type closes the connection, but a known type with unreadable content costs only
// that record.
TEST_F(PeerConnectionTest, MalformedContentIsDroppedAndTheConnectionGoesOn) {
    establishServerWithRawClient();
    // In order: a control record without a body, one that is not JSON, a format of 2 bytes and a
    // frame of 3, where the parsers need at least 9.
    for (const auto& p : {plain({1}), plain({1, 'x'}), plain({2, 0, 0}), plain({3, 1, 2, 3})})
        raw->sendSealed(p);
    // Its arrival shows that the connection outlived the four bad records and still opens what
    // follows them.
    raw->sendSealed(controlRecord(msg::Ping{3.0}));
    run();
    EXPECT_TRUE(serverEvents.closes().empty());
    EXPECT_TRUE(serverEvents.formats().empty() && serverEvents.frames().empty());
    ASSERT_EQ(serverEvents.controls().size(), 1u);
    EXPECT_TRUE(holds<msg::Ping>(serverEvents.controls(), 0));
}

TEST_F(PeerConnectionTest, RecordsBeforeTheKeysAreNotSent) {
    connect(clientSecurity(true), serverSecurity(true), /*autoBegin=*/false);
    bool completed = false;
    // The completion has not run even when the queue is idle, so a caller cannot count on it
    // before the keys exist.
    client->sendRecord(RecordType::control, toBytes("{}"), [&](auto) { completed = true; });
    client->sendVideo(std::nullopt, VideoFrame{true, 1, Bytes(10)});
    run();
    EXPECT_EQ(clientEnd->sendCount(), 0u);
    EXPECT_FALSE(completed);
    EXPECT_EQ(client->bytesSent(), 0);
    // The frame that never left does not count as in flight.
    EXPECT_FALSE(client->isVideoBackpressured());
}

// ---- transport events ----

TEST_F(PeerConnectionTest, TransportEndsAreReportedOnce) {
    // A close carries an optional error: it is empty when the stream ended or the owner cancelled,
    // and a network error otherwise. The code inside is optional too, since a transport can fail
    // without giving one.
    struct Case {
        const char* name;
        std::function<void(PeerConnectionTest&)> act;
        std::optional<int> networkCode;  // absent: no error
        bool network;
    } cases[] = {
        {"refused (waiting)",
         [](auto& t) {
             // A transport that reports waiting has not given up, yet the connection treats this
             // refusal as its end and passes the code on.
             t.clientEnd->report(net::TransportState::waiting,
                                 net::NetError{ECONNREFUSED, "refused"});
         },
         ECONNREFUSED, true},
        {"failed",
         [](auto& t) {
             t.clientEnd->report(net::TransportState::failed, net::NetError{ECONNRESET, "reset"});
         },
         ECONNRESET, true},
        {"failed without an error",
         [](auto& t) { t.clientEnd->report(net::TransportState::failed); }, std::nullopt, true},
        {"peer ended the stream", [](auto& t) { t.clientEnd->injectEnd(); }, std::nullopt, false},
        {"cancelled by the owner", [](auto& t) { t.client->cancel(); }, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clientEvents.reset();
        serverEvents.reset();
        establish();
        c.act(*this);
        run();
        // Later reports change nothing.
        clientEnd->report(net::TransportState::failed, net::NetError{EIO, "late"});
        // Comes on top of the late failure report. Both reach a connection that has already
        // closed, and the one recorded close keeps its first reason.
        client->cancel();
        run();
        auto closes = clientEvents.closes();
        ASSERT_EQ(closes.size(), 1u) << test::describe(closes);
        EXPECT_EQ(closes[0].has_value(), c.network);
        if (c.network) {
            EXPECT_TRUE(closes[0]->isNetwork());
            EXPECT_EQ(closes[0]->networkError.has_value(), c.networkCode.has_value());
            if (c.networkCode) {
                EXPECT_EQ(closes[0]->networkError->code, *c.networkCode);
            }
        }
        // However the connection ended, it cancels its transport. Doing so more than once is
        // allowed.
        EXPECT_GE(clientEnd->cancelCalls(), 1);
    }
}

TEST_F(PeerConnectionTest, OversizedFrameFailsAtItsHeader) {
    // Each length is one above the limit for its kind: 65536 for a hello, 128 for a knock and 64
    // MiB, or 0x4000000, for a record. On an established connection the unknown kind 13 falls
    // under the record's limit.
    struct Case {
        std::uint8_t kind;
        std::uint32_t length;
        bool established;
    } cases[] = {
        {10, 65537, false}, {12, 129, false}, {11, 0x4000001, true}, {13, 0x4000001, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        serverEvents.reset();
        if (c.established)
            establishServerWithRawClient();
        else
            serverWithRawClient(serverSecurity(true));
        // An established connection has already counted its handshake, so the check compares with
        // this value instead of zero.
        const auto before = server->bytesReceived();
        Bytes header{c.kind};
        appendBE32(header, c.length);
        raw->sendBytes(header);
        run();
        ASSERT_EQ(serverEvents.closeCount(), 1u);
        auto e = serverEvents.closes()[0];
        ASSERT_TRUE(e && e->isNetwork() && e->networkError);
        EXPECT_EQ(e->networkError->code, EMSGSIZE);
        EXPECT_EQ(server->bytesReceived(), before);
    }
}

// Sixteen pending strangers must not make the server hold sixteen 64 MiB frames.
TEST_F(PeerConnectionTest, BeforeAccessOnlyHandshakeFramesOfTheirOwnSizeAreTaken) {
    // Sends no payload, so whatever the connection does next it decides from kind and length
    // alone.
    auto sendHeader = [this](std::uint8_t kind, std::uint32_t length) {
        Bytes header{kind};
        appendBE32(header, length);
        raw->sendBytes(header);
        run();
    };
    // A record to a server that has granted nothing: refused at its header, whatever its size.
    for (bool approving : {false, true}) {
        SCOPED_TRACE(approving ? "awaiting approval" : "awaiting the hello");
        serverEvents.reset();
        serverWithRawClient(serverSecurity(false));
        if (approving) {
            raw->sendClientHello(true);
            run();
            ASSERT_TRUE(raw->finishClient());
            run();
            ASSERT_EQ(raw->nextRecord(), plain({4, 3}));
        }
        const auto before = server->bytesReceived();
        // Exactly 64 MiB, a size an established connection would take. The error is therefore a
        // protocol violation and not EMSGSIZE: it is the moment that is wrong.
        sendHeader(11, 0x4000000);
        ASSERT_EQ(serverEvents.closeCount(), 1u);
        EXPECT_TRUE(test::closedWith(serverEvents.closes()[0], kViolation))
            << test::describe(serverEvents.closes());
        EXPECT_EQ(server->bytesReceived(), before);
    }

    // A client waiting for its access result takes a record only the size of one: a larger one
    // (a welcome before any access result) breaks the channel's rules.
    clientAwaitingResultFromRawServer();
    // One byte over what an access result can need. The client holds the keys by now but still
    // refuses at the header.
    sendHeader(11, kMaxAccessResultFrameLength + 1);
    ASSERT_EQ(clientEvents.closeCount(), 1u);
    EXPECT_TRUE(test::closedWith(clientEvents.closes()[0], kViolation))
        << test::describe(clientEvents.closes());
}

// ---- records, acknowledgements and pacing ----

TEST_F(PeerConnectionTest, ClientAcknowledgesEveryFrameServerNever) {
    clientVideoFrames = false;  // acknowledged even without a frame handler
    establish();
    VideoFormat format{1920, 1080, {Bytes{0x40, 1}, Bytes{0x42, 1}}};
    server->sendVideo(format, VideoFrame{true, 42, Bytes(1000, 7)});
    server->sendVideo(std::nullopt, VideoFrame{false, 43, Bytes(10, 8)});
    run();
    EXPECT_EQ(clientEvents.formats(), std::vector{format});
    // Acknowledgements reach the server as ordinary control messages, one for each frame, in order
    // and with the frame's timestamp.
    auto acks = serverEvents.controls();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(std::get<msg::FrameAck>(acks[0]).timestamp, 42u);
    EXPECT_EQ(std::get<msg::FrameAck>(acks[1]).timestamp, 43u);

    VideoFrame up{false, 7, Bytes(50, 9)};
    // Video in the other direction is delivered but not answered, which is why the client's
    // control list stays empty.
    client->sendVideo(std::nullopt, up);
    run();
    EXPECT_EQ(serverEvents.frames(), std::vector{up});
    EXPECT_TRUE(clientEvents.controls().empty());
}

TEST_F(PeerConnectionTest, BackpressureWithAcknowledgements) {
    establish();
    // The client does acknowledge, but here the messages end in the recorder. Frames stay
    // unacknowledged until the case calls frameAcknowledged itself, which gives it full control
    // over the count.
    server->setAcknowledgesFrames(true);
    auto sendFrame = [&](std::uint64_t ts) {
        server->sendVideo(std::nullopt, VideoFrame{false, ts, Bytes(100)});
        run();
    };
    // The frames leave at 0, 500 and 1000 ms. Two in flight are allowed and the third reaches the
    // limit. At 1500 ms the first one is dropped for its age and two remain.
    sendFrame(1);
    sched.advance(500ms);
    sendFrame(2);
    sched.advance(500ms);
    EXPECT_FALSE(server->isVideoBackpressured());
    sendFrame(3);
    EXPECT_TRUE(server->isVideoBackpressured());  // three unacknowledged within 1.5 s
    sched.advance(499ms);
    EXPECT_TRUE(server->isVideoBackpressured());
    sched.advance(1ms);  // the oldest is exactly 1.5 s old: dropped
    EXPECT_FALSE(server->isVideoBackpressured());
    // The new limit applies at once to what is already in flight: two frames were acceptable a
    // moment ago and are now one too many. Acknowledging frame 2 leaves only frame 3.
    server->setMaxUnacknowledged(2);
    EXPECT_TRUE(server->isVideoBackpressured());
    server->frameAcknowledged(2);
    EXPECT_FALSE(server->isVideoBackpressured());
    // Frame 1 was dropped unacknowledged: its late ack leaves the estimate as it was.
    const auto rtt = server->frameRTT();
    server->frameAcknowledged(1);
    EXPECT_EQ(server->frameRTT(), rtt);
}

TEST_F(PeerConnectionTest, BackpressureWithoutAcknowledgementsCountsIncompleteSends) {
    establish();
    // The transport stops completing sends. Without acknowledgements those completions are all the
    // server can measure its backlog by, and the third unfinished one reaches the limit.
    serverEnd->setStalled(true);
    server->sendVideo(std::nullopt, VideoFrame{false, 1, Bytes(100)});
    server->sendVideo(std::nullopt, VideoFrame{false, 2, Bytes(100)});
    run();
    EXPECT_FALSE(server->isVideoBackpressured());
    server->sendVideo(std::nullopt, VideoFrame{false, 3, Bytes(100)});
    run();
    EXPECT_TRUE(server->isVideoBackpressured());
    sched.advance(5s);  // time alone does not release sends
    EXPECT_TRUE(server->isVideoBackpressured());
    // Letting the sends complete clears the count, and the three frames held back arrive in full.
    serverEnd->setStalled(false);
    run();
    EXPECT_FALSE(server->isVideoBackpressured());
    EXPECT_EQ(clientEvents.frames().size(), 3u);
}

TEST_F(PeerConnectionTest, RoundTripEstimateIsSmoothed) {
    establish();
    server->setAcknowledgesFrames(true);
    EXPECT_EQ(server->frameRTT(), std::nullopt);
    // A timestamp that matches no frame in flight gives no sample, so the estimate stays empty.
    server->frameAcknowledged(99);  // never sent
    EXPECT_EQ(server->frameRTT(), std::nullopt);
    server->sendVideo(std::nullopt, VideoFrame{true, 1, Bytes(10)});
    sched.advance(100ms);
    server->frameAcknowledged(1);
    ASSERT_TRUE(server->frameRTT());
    // The first sample is taken as it is.
    EXPECT_NEAR(*server->frameRTT(), 0.1, 1e-9);
    server->sendVideo(std::nullopt, VideoFrame{false, 2, Bytes(10)});
    sched.advance(200ms);
    server->frameAcknowledged(2);
    // A new sample moves the estimate by a fifth of the difference: 0.1 + 0.2 * (0.2 - 0.1) =
    // 0.12.
    EXPECT_NEAR(*server->frameRTT(), 0.12, 1e-9);
    // The frame left the list with its first acknowledgement, so a repeat cannot count the sample
    // twice.
    server->frameAcknowledged(2);  // already acknowledged
    EXPECT_NEAR(*server->frameRTT(), 0.12, 1e-9);
}

TEST_F(PeerConnectionTest, ByteCountersIncludeFrameHeaders) {
    establish();
    // Every frame of the handshake is counted alike on both sides.
    EXPECT_EQ(client->bytesSent(), server->bytesReceived());
    EXPECT_EQ(server->bytesSent(), client->bytesReceived());
    EXPECT_EQ(client->bytesSent(), static_cast<std::int64_t>(clientEnd->sent().size()));

    // Both sides have already counted the handshake, so the record is measured as a difference.
    const auto before = client->byteCounts();
    const auto serverBefore = server->byteCounts();
    auto json = *encodeControlMessage(msg::Diagnostic{"prova"});
    const auto n = static_cast<std::int64_t>(json.size());
    client->sendRecord(RecordType::control, json);
    run();
    // One byte of record type, 16 that sealing adds and 5 of frame header, a kind byte and a
    // 32-bit length. A message of 20 bytes counts as 42.
    EXPECT_EQ(client->bytesSent() - before.sent, n + 1 + 16 + 5);
    EXPECT_EQ(server->bytesReceived() - serverBefore.received, n + 1 + 16 + 5);
}

TEST_F(PeerConnectionTest, GoodbyeEndsTheConnection) {
    establish();
    // Sends a goodbye and closes as soon as it has gone out, so the whole exchange takes no
    // virtual time.
    client->sendFinal();
    run();
    EXPECT_TRUE(test::closedCleanly(clientEvents.closes()))
        << test::describe(clientEvents.closes());
    EXPECT_TRUE(holds<msg::Goodbye>(serverEvents.controls(), 0));
    EXPECT_TRUE(test::closedCleanly(serverEvents.closes()))
        << test::describe(serverEvents.closes());
    EXPECT_EQ(sched.elapsed(), Duration::zero());

    // Two ways in which the goodbye cannot complete: the transport stalls, or there are no keys to
    // seal it with. Either way the close follows after one second, still without an error.
    for (bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "send never completes" : "no keys yet");
        clientEvents.reset();
        serverEvents.reset();
        if (keys) {
            establish();
            clientEnd->setStalled(true);
        } else {
            connect(clientSecurity(true), serverSecurity(true), /*autoBegin=*/false);
        }
        // The clock runs on between rounds, so the second is measured from here.
        const auto start = sched.elapsed();
        client->sendFinal();
        sched.advance(999ms);
        EXPECT_EQ(clientEvents.closeCount(), 0u);
        sched.advance(1ms);
        EXPECT_TRUE(test::closedCleanly(clientEvents.closes()))
            << test::describe(clientEvents.closes());
        EXPECT_EQ(sched.elapsed() - start, Duration(1s));
    }
}

}  // namespace
}  // namespace kv
