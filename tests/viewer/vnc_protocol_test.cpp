/*
 * Feeds hand-built server bytes to the VNC protocol machine and checks, without a socket, the
 * bytes it sends back, the callbacks it makes and the error it returns. Session ties the machine
 * to a virtual clock and a Recorder; tests push bytes through feed, may close the stream with end,
 * then read what was recorded. The cases follow a connection in order: handshake, message loop,
 * ZRLE tiles. The last ones replay whole streams cut at different points. Compressed rectangles
 * have to come from one Deflater per connection, because the client keeps a single zlib stream
 * from one rectangle to the next.
 */
#include "viewer/vnc_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto/ard_server.h"
#include "platform/crypto/crypto.h"
#include "rfb_server_bytes.h"
#include "support/virtual_scheduler.h"
#include "viewer/zlib_stream.h"

namespace kv {
namespace {

using namespace kv::test::rfb;

// Stands in for the client around the protocol and keeps the callbacks in call order, so a test
// can check that the framebuffer is announced before the session is ready or a resize is reported.
struct Recorder final : VNCProtocol::Delegate {
    // Replies from the whole session run together here. Tests pick messages out by offset: 12
    // bytes of version, one byte of security type, then the rest.
    Bytes sent;
    std::vector<std::string> log;
    std::vector<std::vector<std::uint32_t>> updates;
    std::vector<bool> changes;  // per update: whether it painted or resized anything

    void sendBytes(Bytes message) override { append(sent, message); }
    void framebufferResized(int w, int h) override {
        log.push_back("framebuffer " + std::to_string(w) + "x" + std::to_string(h));
    }
    void ready(const std::string& name, int w, int h) override {
        log.push_back("ready " + name + " " + std::to_string(w) + "x" + std::to_string(h));
    }
    void desktopResized(int w, int h) override {
        log.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    }
    // The pixels are copied, so an earlier frame can still be compared after later updates have
    // painted over the framebuffer. The log gets a bare "update" to mark its place among the other
    // events.
    void updateComplete(const std::uint32_t* pixels, int w, int h, bool changed) override {
        log.push_back("update");
        changes.push_back(changed);
        updates.emplace_back(pixels, pixels + static_cast<std::size_t>(w) * h);
    }
};

// One client over a stream of server bytes.
struct Session {
    // The clock and the recorder come before the protocol because members are built in this order
    // and destroyed in reverse: the protocol is constructed with both.
    test::VirtualScheduler clock;
    Recorder out;
    VNCProtocol protocol;
    std::optional<VNCError> error;
    // Counts the reports, since error alone would look the same if one failure were returned
    // twice.
    int errors = 0;

    explicit Session(VNCCredentials credentials = {})
        : protocol(std::move(credentials), out, clock) {}
    // Returns the session so that calls can be chained. Passing several messages in one call is
    // allowed: the protocol works through them and answers each as if it had come alone.
    Session& feed(ByteView bytes) {
        if (auto e = protocol.receive(bytes)) {
            error = e;
            ++errors;
        }
        return *this;
    }
    // Reports the end of the server's stream. Depending on the state it is reached in, this gives
    // a plain closed error or a refusal whose reason was cut short.
    Session& end() {
        if (auto e = protocol.ended()) {
            error = e;
            ++errors;
        }
        return *this;
    }
};

// After the shared flag, SetPixelFormat asks for 32 bits per pixel (20), depth 24 (18),
// little-endian true colour, maximum 255 per channel and shifts 16, 8 and 0, so a pixel reads as
// 0x00RRGGBB. SetEncodings then lists four encodings: 16 ZRLE, 1 CopyRect, 0 Raw and ffffff21,
// which is -223, DesktopSize.
const std::string kClientInitHex =
    "01"  // ClientInit: shared
    "0000000020180001"
    "00ff00ff00ff"
    "100800"
    "000000"  // SetPixelFormat
    "02000004"
    "00000010"
    "00000001"
    "00000000"
    "ffffff21";  // SetEncodings

// A request is 10 bytes: type 3, the incremental flag, x and y at zero, then width and height,
// big-endian. That is why tests take the last 10 bytes sent to find the latest one.
std::string updateRequestHex(bool incremental, int w, int h) {
    return toHex(cat({Bytes{3, static_cast<std::uint8_t>(incremental)}, u16(0), u16(0),
                      u16(static_cast<std::uint16_t>(w)), u16(static_cast<std::uint16_t>(h))}));
}

TEST(VncHandshake, NoneIsByteExactUpToTheFirstRequest) {
    // Any "RFB " version gets the 3.8 answer.
    for (const char* version : {"RFB 003.008\n", "RFB 003.003\n", "RFB 004.001\n"}) {
        Session s;
        s.feed(cat({toBytes(version), securityTypes({1}), securityOk(), serverInit(4, 2, "desk")}));
        EXPECT_FALSE(s.error) << version;
        // The "01" after the version is the chosen security type, None. The first request is not
        // incremental because the client has no pixels yet to build on.
        EXPECT_EQ(toHex(s.out.sent), toHex(toBytes("RFB 003.008\n")) + "01" + kClientInitHex +
                                         updateRequestHex(false, 4, 2))
            << version;
        EXPECT_EQ(s.out.log, (std::vector<std::string>{"framebuffer 4x2", "ready desk 4x2"}));
        EXPECT_TRUE(s.protocol.isReady());
    }
    // A greeting that is not RFB must fail before the client has answered anything, so its own
    // version is not sent either.
    Session bad;
    bad.feed(toBytes("SSH-2.0-xyz\n"));
    EXPECT_EQ(bad.error, VNCError::protocolError("versione"));
    EXPECT_EQ(bad.error->description(), "Errore VNC (versione).");
    EXPECT_TRUE(bad.out.sent.empty());
}

// With a username type 30 wins over 2; without one it is passed over. Type 2 wins over 1 whatever
// the order offered. If 30 is the sole usable type and there is no username, the error asks for
// one instead of calling the server unsupported.
TEST(VncHandshake, ChoosesBySecurityPriority) {
    struct Case {
        std::vector<std::uint8_t> offered;
        std::string username;
        // Empty when nothing can be chosen; the client has then sent its version and no more.
        std::optional<std::uint8_t> chosen;
        std::optional<VNCError> error;
    } cases[] = {
        {{30, 2}, "", 2, {}},
        {{2, 30}, "anna", 30, {}},
        {{19, 1, 2}, "", 2, {}},
        {{1}, "anna", 1, {}},
        {{30}, "", {}, VNCError::needsUsername()},
        {{16, 19}, "", {}, VNCError::unsupported("16,19")},
        {{33, 36}, "anna", {}, VNCError::unsupported("33,36")},
    };
    for (const auto& c : cases) {
        Session s({c.username, "pw"});
        // The server's list is a count byte followed by that many type numbers.
        Bytes types{static_cast<std::uint8_t>(c.offered.size())};
        append(types, c.offered);
        // The stream stops after the list, so the reply must be exactly the version and one
        // choice: type 2 is still waiting for its challenge, type 1 for the security result.
        s.feed(cat({version(), types}));
        std::string label = toHex(c.offered) + " user '" + c.username + "'";
        EXPECT_EQ(s.error, c.error) << label;
        Bytes expected = version();
        if (c.chosen) expected.push_back(*c.chosen);
        EXPECT_EQ(toHex(s.out.sent), toHex(expected)) << label;
    }
    EXPECT_EQ(VNCError::needsUsername().description(),
              "Il computer richiede nome utente e password dell'account.");
    EXPECT_EQ(VNCError::unsupported("16,19").description(),
              "Il computer usa una modalità VNC non supportata (16,19).");
    EXPECT_EQ(VNCError::closed().description(), "Connessione VNC chiusa.");
}

// A refusal comes either as zero types or as a failed security result, both followed by a 32-bit
// length and a text. The case with length 5000 sends no text at all and still expects the error,
// so an oversized reason must be refused on its length and not waited for.
TEST(VncHandshake, RefusalsCarryTheServersReasonWithinBounds) {
    std::string longReason(2000, 'x');
    // 1023 bytes must be kept whole, while the 2000 of longReason lead to a refusal without any
    // reason.
    std::string bounded(1023, 'y');
    struct Case {
        const char* what;
        Bytes afterVersion;
        bool endStream;
        VNCError error;
    } cases[] = {
        {"no types, a reason", cat({Bytes{0}, u32(6), toBytes("chiuso")}), false,
         VNCError::authFailed("chiuso")},
        {"no types, a reason over the bound", cat({Bytes{0}, u32(5000)}), false,
         VNCError::authFailed()},
        {"refused, short reason", cat({securityTypes({1}), u32(1), u32(3), toBytes("bad")}), false,
         VNCError::authFailed("bad")},
        {"refused, 1023-byte reason",
         cat({securityTypes({1}), u32(1), u32(1023), toBytes(bounded)}), false,
         VNCError::authFailed(bounded)},
        {"refused, 2000-byte reason",
         cat({securityTypes({1}), u32(1), u32(2000), toBytes(longReason)}), false,
         VNCError::authFailed()},
        {"refused, stream ends before the reason", cat({securityTypes({1}), u32(1), u32(10)}), true,
         VNCError::authFailed()},
        {"refused, stream ends before its length", cat({securityTypes({1}), u32(1), Bytes{0}}),
         true, VNCError::authFailed()},
        {"refused, reason not UTF-8", cat({securityTypes({1}), u32(1), u32(2), Bytes{'a', 0xff}}),
         false, VNCError::authFailed("a\xEF\xBF\xBD")},
        {"stream ends in the handshake", securityTypes({1}), true, VNCError::closed()},
    };
    for (const auto& c : cases) {
        Session s;
        s.feed(cat({version(), c.afterVersion}));
        // Cases without this flag must fail on the bytes alone. The others stay waiting for more
        // until the stream ends, and a refusal already under way must still be reported as
        // authFailed, not as closed.
        if (c.endStream) s.end();
        EXPECT_EQ(s.error, c.error) << c.what;
        EXPECT_EQ(s.errors, 1) << c.what;
    }
    EXPECT_EQ(VNCError::authFailed("bad").description(), "Credenziali errate: bad");
    EXPECT_EQ(VNCError::authFailed().description(), "Credenziali errate.");
}

TEST(VncHandshake, VncAuthenticationAnswersTheChallenge) {
    // The challenge is random, so the expected answer comes from the crypto module: this checks
    // that the protocol passes on the right 16 bytes and the password, not the cipher itself.
    Bytes challenge = crypto::randomBytes(16);
    Session s({"", "segreto"});
    s.feed(cat({version(), securityTypes({2}), challenge, securityOk(), serverInit(8, 8, "x")}));
    ASSERT_FALSE(s.error);
    auto response = crypto::vncAuthResponse(challenge, "segreto");
    ASSERT_TRUE(response);
    // 29 bytes are the version (12), the type (1) and the response (16), at two hex digits a byte.
    // What follows belongs to the later handshake steps.
    EXPECT_EQ(toHex(s.out.sent).substr(0, 2 * 29), toHex(cat({version(), Bytes{2}, *response})));
}

TEST(VncHandshake, ArdSealsTheAccountForTheServer) {
    test::ArdServer server;
    Session s({"anna", "segreto"});
    // The security result is held back until the reply has been measured, because ClientInit and
    // the setup messages would otherwise be appended to it.
    s.feed(cat({version(), securityTypes({2, 30}), server.generator, u16(128), server.prime,
                server.serverKey}));
    ASSERT_FALSE(s.error);
    // Version, chosen type, then 256 bytes of answer: the encrypted 128-byte credential block and
    // the client's 128-byte public key.
    ASSERT_EQ(s.out.sent.size(), 12u + 1 + 256);
    EXPECT_EQ(s.out.sent[12], 30);
    Bytes block = server.open(ByteView(s.out.sent).subspan(13));
    // The opened block holds two 64-byte fields, the username at offset 0 and the password at 64.
    EXPECT_EQ(test::credentialField(block, 0), "anna");
    EXPECT_EQ(test::credentialField(block, 64), "segreto");
    s.feed(cat({securityOk(), serverInit(4, 4, "mac")}));
    EXPECT_TRUE(s.protocol.isReady());

    // The keys cut in two reads, in the parameters, in and between the keys: the answer is
    // still sealed for the server's key.
    const Bytes keys = cat({server.generator, u16(128), server.prime, server.serverKey});
    // The parameters are 260 bytes: generator 0-1, key length 2-3, prime 4-131, server key
    // 132-259. So 1 and 3 cut inside the two short fields, 4 and 132 fall exactly before the prime
    // and before the key, and 259 leaves out one last byte.
    for (std::size_t cut : {1, 3, 4, 5, 70, 131, 132, 133, 134, 200, 259}) {
        Session split({"anna", "segreto"});
        split.feed(cat({version(), securityTypes({30})}));
        split.feed(ByteView(keys).first(cut));
        split.feed(ByteView(keys).subspan(cut));
        ASSERT_FALSE(split.error) << "cut at " << cut;
        ASSERT_EQ(split.out.sent.size(), 12u + 1 + 256) << "cut at " << cut;
        EXPECT_EQ(test::credentialField(server.open(ByteView(split.out.sent).subspan(13)), 64),
                  "segreto")
            << "cut at " << cut;
    }
}

TEST(VncHandshake, ArdRefusesABadGroupWithoutAnswering) {
    // A 64-byte key length: refused before the keys are even read.
    Session s({"anna", "pw"});
    s.feed(cat({version(), securityTypes({30}), Bytes{0, 2}, u16(64)}));
    EXPECT_EQ(s.error, VNCError::protocolError("ARD"));
    // The choice of type 30 has already gone out, since the server sends its parameters in reply
    // to it. Nothing may follow it: no credentials are sealed for a group that was refused.
    EXPECT_EQ(toHex(s.out.sent), toHex(cat({version(), Bytes{30}})));
    // 128 bytes but an even prime.
    Session even({"anna", "pw"});
    // Bytes of 0xF0 keep the top bit set, so the number has its full 1024 bits, and leave the
    // lowest bit clear, which makes it even. The length check passes and the prime itself must be
    // what is refused.
    Bytes prime(128, 0xF0);
    even.feed(cat({version(), securityTypes({30}), Bytes{0, 2}, u16(128), prime, Bytes(128, 7)}));
    EXPECT_EQ(even.error, VNCError::protocolError("ARD"));
    EXPECT_EQ(toHex(even.out.sent), toHex(cat({version(), Bytes{30}})));
}

TEST(VncHandshake, ServerInitSidesAreClampedAndTheNameBounded) {
    Session s;
    s.feed(cat({version(), securityTypes({1}), securityOk(), serverInit(0, 10000, "")}));
    // Width 0 is raised to 1 and height 10000 lowered to 8192. The two spaces are there because
    // the name between them is empty.
    EXPECT_EQ(s.out.log.back(), "ready  1x8192");
    EXPECT_EQ(updateRequestHex(false, 1, 8192), toHex(ByteView(s.out.sent).last(10)));

    // 1023 + 2 + 3000 = 4025 bytes, with the two-byte letter placed across the 1024-byte limit.
    std::string longName = std::string(1023, 'n') + "\xC3\xA9" + std::string(3000, 'z');
    Session named;
    // The bell shows that the unused part of the name was skipped to its exact end: a skip that
    // stopped short would take a 'z' for a message type and fail.
    named.feed(cat({handshakeNone(2, 2, longName), Bytes{2}}));  // a bell after the name
    ASSERT_FALSE(named.error);
    // 1024 bytes kept: the cut splits é, whose first byte is repaired.
    EXPECT_EQ(named.out.log.back(), "ready " + std::string(1023, 'n') + "\xEF\xBF\xBD 2x2");
    EXPECT_LT(named.protocol.buffered(), 4096u);
}

// ---- the message loop ----

std::vector<std::uint32_t> pixels(std::initializer_list<std::uint32_t> p) { return p; }

TEST(VncUpdates, RawCopyRectAndEmptyUpdates) {
    Session s;
    s.feed(handshakeNone(4, 2));
    std::size_t handshakeBytes = s.out.sent.size();
    // Raw fills the right edge exactly; alpha is forced opaque.
    s.feed(cat({updateHeader(1), rectHeader(2, 0, 2, 2, 0),
                rawPixels({0x00112233, 0x00445566, 0x00778899, 0x00AABBCC})}));
    ASSERT_FALSE(s.error);
    // The rectangle covers columns 2 and 3 of both rows. The other columns show the opaque black
    // the framebuffer starts with.
    EXPECT_EQ(s.out.updates.back(), pixels({0xFF000000, 0xFF000000, 0xFF112233, 0xFF445566,
                                            0xFF000000, 0xFF000000, 0xFF778899, 0xFFAABBCC}));
    // An overlapping CopyRect one pixel to the right reads the pixels as they were.
    s.feed(cat({updateHeader(1), rectHeader(1, 0, 3, 2, 1), u16(0), u16(0)}));
    // Columns 0-2 move to columns 1-3, so 112233 goes from column 2 to column 3. Copying left to
    // right in place would spread the black of column 0 over the whole row.
    EXPECT_EQ(s.out.updates.back(), pixels({0xFF000000, 0xFF000000, 0xFF000000, 0xFF112233,
                                            0xFF000000, 0xFF000000, 0xFF000000, 0xFF778899}));
    // No rectangles: still a picture and the next request.
    s.feed(updateHeader(0));
    EXPECT_EQ(s.out.updates.size(), 3u);
    // One request per finished update, now incremental because the client has a picture to build
    // on.
    EXPECT_EQ(
        toHex(ByteView(s.out.sent).subspan(handshakeBytes)),
        updateRequestHex(true, 4, 2) + updateRequestHex(true, 4, 2) + updateRequestHex(true, 4, 2));
    // Copies of no width or no height move nothing, and like an empty update change nothing.
    s.feed(cat({updateHeader(2), rectHeader(0, 0, 0, 2, 1), u16(1), u16(0),
                rectHeader(2, 2, 2, 0, 1), u16(0), u16(2)}));
    ASSERT_FALSE(s.error) << s.error->description();
    EXPECT_EQ(s.out.updates.back(), s.out.updates[1]);
    EXPECT_EQ(s.out.changes, (std::vector<bool>{true, true, false, false}));
}

// A hostile server's few bytes must not buy unbounded work: one size per update, and no more
// painting than a few screens' worth; real servers stay far inside both.
TEST(VncUpdates, OneUpdateCostsBoundedWork) {
    struct Case {
        const char* what;
        std::uint16_t side;
        Bytes update;
        std::optional<VNCError> error;
    };
    // Copies the whole square onto itself from source 0,0. No pixel changes, yet each copy must
    // still count towards the work of the update.
    auto copies = [](std::uint16_t count, std::uint16_t side) {
        Bytes out = updateHeader(count);
        for (int i = 0; i < count; ++i) append(out, cat({rectHeader(0, 0, side, side, 1), u32(0)}));
        return out;
    };
    // At side 256, four copies are 262,144 pixels and pass; a fifth makes 327,680 and fails. At
    // side 8, 1024 copies are a thousand screens but only 65,536 pixels, so the limit can't be a
    // multiple of the screen alone. The first case announces 65,535 rectangles and supplies three,
    // and must fail without waiting for the others.
    const Case cases[] = {
        // Each of these would be a new 256 MiB framebuffer.
        {"resizes alternating at the largest size", 4,
         cat({updateHeader(65535), rectHeader(0, 0, 8192, 8192, -223),
              rectHeader(0, 0, 8191, 8192, -223), rectHeader(0, 0, 8192, 8192, -223)}),
         VNCError::protocolError("DesktopSize ripetuto")},
        {"four screens of copies", 256, copies(4, 256), std::nullopt},
        {"five screens of copies", 256, copies(5, 256),
         VNCError::protocolError("aggiornamento troppo grande")},
        // A small screen still has room for many small rectangles.
        {"many copies on a small screen", 8, copies(1024, 8), std::nullopt},
        {"a resize, then its new screen painted", 4,
         cat({updateHeader(2), rectHeader(0, 0, 300, 300, -223), rectHeader(0, 0, 300, 300, 0),
              rawPixels(std::vector<std::uint32_t>(300 * 300))}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        Session s;
        s.feed(handshakeNone(c.side, c.side));
        s.feed(c.update);
        EXPECT_EQ(s.error, c.error) << c.what;
        // An update that fails part way is not shown, even if some of its rectangles were already
        // painted.
        EXPECT_EQ(s.out.updates.size(), c.error ? 0u : 1u) << c.what;
        // The machine stopped at the offending rectangle: one resize at most.
        EXPECT_LE(std::count_if(s.out.log.begin(), s.out.log.end(),
                                [](const std::string& l) { return l.starts_with("resize"); }),
                  1)
            << c.what;
    }
}

// Stopping takes effect between rectangles, not at the end of what has been received.
TEST(VncUpdates, AStopEndsTheChunkBeingRead) {
    struct Stopping final : VNCProtocol::Delegate {
        int resizes = 0;
        void sendBytes(Bytes) override {}
        void framebufferResized(int, int) override {}
        void ready(const std::string&, int, int) override {}
        void desktopResized(int, int) override { ++resizes; }
        void updateComplete(const std::uint32_t*, int, int, bool) override {}
        // Turns true during the third resize, in the middle of the chunk the protocol is reading.
        bool stopRequested() const override { return resizes >= 3; }
    } stopping;
    test::VirtualScheduler clock;
    VNCProtocol protocol({}, stopping, clock);
    Bytes chunk = handshakeNone(4, 4);
    // Widths alternate between 2 and 3 so that each message is a new size and causes a callback.
    // The clock stands still, so a fourth new size would exceed the resize rate and return an
    // error; receive returning none shows that reading had stopped by then.
    for (int i = 0; i < 100; ++i) {
        append(chunk, cat({updateHeader(1),
                           rectHeader(0, 0, static_cast<std::uint16_t>(2 + i % 2), 2, -223)}));
    }
    EXPECT_FALSE(protocol.receive(chunk));
    EXPECT_EQ(stopping.resizes, 3);
    // Stopped for good, and quietly.
    EXPECT_FALSE(protocol.receive(updateHeader(0)));
    // A stream that ends normally gives a closed error; after a stop it must give none.
    EXPECT_FALSE(protocol.ended());
}

TEST(VncUpdates, OtherMessagesAreConsumedExactly) {
    Session s;
    s.feed(handshakeNone(2, 2));
    // 8 MiB is the largest clipboard text accepted; one byte more is an error, as the next test
    // checks.
    Bytes cut(8u << 20, 'c');
    // Colour map of 3 entries (5 + 18 bytes), a bell, the largest cut text, then an update.
    s.feed(cat({Bytes{1, 0}, u16(0), u16(3), Bytes(18, 9), Bytes{2}, Bytes{3, 0, 0, 0},
                u32(static_cast<std::uint32_t>(cut.size()))}));
    s.feed(cut);
    // This update is recognised only if the messages before it were skipped to the byte. The
    // colour map, for one, has 3 entries of 6 bytes, 18 in all.
    s.feed(updateHeader(0));
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.out.updates.size(), 1u);
    // Skipped text is dropped as it comes, never held whole.
    EXPECT_LT(s.protocol.buffered(), 1u << 20);
}

TEST(VncUpdates, ErrorsOfTheMessageLoop) {
    Deflater unused;
    // On this 4 x 2 screen, x 3 plus width 2 makes 5, past the edge. The row at 65535 with height
    // 2 ends at 65537, which would wrap to 1 in 16 bits and look valid, so the sum needs a wider
    // type. Size errors are given as soon as the length is read: the oversized text and ZRLE block
    // have no data behind them.
    struct Case {
        const char* what;
        Bytes bytes;
        VNCError error;
    } cases[] = {
        {"message type 4", Bytes{4}, VNCError::protocolError("messaggio 4")},
        {"message type 255", Bytes{255}, VNCError::protocolError("messaggio 255")},
        {"cut text one byte over 8 MiB", cat({Bytes{3, 0, 0, 0}, u32((8u << 20) + 1)}),
         VNCError::protocolError("appunti troppo grandi")},
        {"raw one pixel past the right edge", cat({updateHeader(1), rectHeader(3, 0, 2, 1, 0)}),
         VNCError::protocolError("rettangolo fuori schermo")},
        {"raw below the bottom", cat({updateHeader(1), rectHeader(0, 65535, 1, 2, 0)}),
         VNCError::protocolError("rettangolo fuori schermo")},
        {"copy from outside", cat({updateHeader(1), rectHeader(0, 0, 2, 2, 1), u16(3), u16(0)}),
         VNCError::protocolError("CopyRect fuori schermo")},
        {"ZRLE block over 64 MiB",
         cat({updateHeader(1), rectHeader(0, 0, 1, 1, 16), u32((64u << 20) + 1)}),
         VNCError::protocolError("blocco ZRLE troppo grande")},
        {"ZRLE garbage",
         cat({updateHeader(1), rectHeader(0, 0, 1, 1, 16), u32(6),
              Bytes{0x78, 0x9c, 0xff, 0xff, 0xff, 0xff}}),
         VNCError::protocolError("zlib")},
        {"encoding 7", cat({updateHeader(1), rectHeader(0, 0, 1, 1, 7)}),
         VNCError::unsupported("encoding 7")},
        {"encoding -239", cat({updateHeader(1), rectHeader(0, 0, 1, 1, -239)}),
         VNCError::unsupported("encoding -239")},
    };
    for (const auto& c : cases) {
        Session s;
        s.feed(handshakeNone(4, 2));
        s.feed(c.bytes);
        EXPECT_EQ(s.error, c.error) << c.what;
        EXPECT_TRUE(s.out.updates.empty()) << c.what;
        // After an error the machine stays put.
        s.feed(updateHeader(0));
        // A perfectly valid update after the failure must neither be processed nor bring the error
        // up again.
        EXPECT_EQ(s.errors, 1) << c.what;
        EXPECT_TRUE(s.out.updates.empty()) << c.what;
    }
    Session closed;
    // The header promises one rectangle that does not come, so the stream ends in the middle of an
    // update.
    closed.feed(handshakeNone(4, 2)).feed(cat({updateHeader(1)})).end();
    EXPECT_EQ(closed.error, VNCError::closed());
}

TEST(VncUpdates, DesktopSizeResizesAndReportsAsAnnounced) {
    Session s;
    s.feed(handshakeNone(4, 2));
    s.feed(cat({updateHeader(2), rectHeader(0, 0, 1, 1, 0), rawPixels({0x123456}),
                rectHeader(5, 5, 1920, 1080, -223)}));
    ASSERT_FALSE(s.error);
    // The last three entries are framebuffer, resize and update, in that order: the new buffer is
    // announced before the owner hears of the size, and the picture follows.
    EXPECT_EQ(s.out.log[s.out.log.size() - 3], "framebuffer 1920x1080");
    EXPECT_EQ(s.out.log[s.out.log.size() - 2], "resize 1920x1080");
    ASSERT_EQ(s.out.updates.back().size(), 1920u * 1080);
    // The pixel painted at 0,0 earlier in the same update is gone, because the resize replaced the
    // buffer. The 5,5 position in its rectangle has no effect.
    EXPECT_EQ(s.out.updates.back()[0], 0xFF000000u);  // black until painted
    EXPECT_EQ(toHex(ByteView(s.out.sent).last(10)), updateRequestHex(true, 1920, 1080));

    s.feed(cat({updateHeader(1), rectHeader(0, 0, 0, 9000, -223)}));
    EXPECT_EQ(s.out.log[s.out.log.size() - 3], "framebuffer 1x8192");
    // The buffer gets the clamped 1 x 8192, while the resize callback passes on 0 x 9000 as the
    // server sent it.
    EXPECT_EQ(s.out.log[s.out.log.size() - 2], "resize 0x9000");
}

// Updates a hostile server sends for a few bytes each, at the largest size a new framebuffer of
// 256 MiB apiece: the size it has already costs nothing, a new one only a few times a second.
TEST(VncUpdates, ANewFramebufferOnlyForANewSizeAndAFewASecond) {
    auto size = [](std::uint16_t w, std::uint16_t h) {
        return cat({updateHeader(1), rectHeader(0, 0, w, h, -223)});
    };
    auto count = [](const Session& s, const char* prefix) {
        return std::count_if(s.out.log.begin(), s.out.log.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
    };
    Session same;
    same.feed(handshakeNone(64, 48));
    same.feed(cat({updateHeader(1), rectHeader(0, 0, 1, 1, 0), rawPixels({0x123456})}));
    // The address is kept to show that a repeated size leaves the same buffer in place: a new one
    // would lose the painted pixel and could move.
    const std::uint32_t* framebuffer = same.protocol.framebuffer().data();
    for (int i = 0; i < 10; ++i) same.feed(size(64, 48));
    ASSERT_FALSE(same.error) << same.error->description();
    EXPECT_EQ(same.protocol.framebuffer().data(), framebuffer);
    EXPECT_EQ(same.protocol.framebuffer()[0], 0xFF123456u);
    EXPECT_EQ(count(same, "framebuffer"), 1);  // the server's first size
    EXPECT_EQ(count(same, "resize"), 0);
    // Eleven updates: one that paints a pixel, then ten repeats of the current size that report no
    // change.
    std::vector<bool> changes(11, false);
    changes[0] = true;
    EXPECT_EQ(same.out.changes, changes);
    // A copy onto itself moves nothing either.
    same.feed(cat({updateHeader(1), rectHeader(0, 0, 64, 48, 1), u16(0), u16(0)}));
    EXPECT_FALSE(same.out.changes.back());

    // Three new sizes in a second; a fourth must wait for the first to be a second old.
    struct Case {
        // The sizes arrive at 0, 300 and 600 ms. Waiting 399 ms puts the fourth at 999, still
        // within a second of the first; 400 puts it at 1000 and it passes. The size from the
        // handshake does not count, or the third would already be refused.
        std::chrono::milliseconds beforeTheFourth;
        std::optional<VNCError> error;
    };
    const Case cases[] = {
        {std::chrono::milliseconds(399), VNCError::protocolError("DesktopSize troppo frequenti")},
        {std::chrono::milliseconds(400), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.beforeTheFourth.count());
        Session s;
        s.feed(handshakeNone(64, 48));
        s.feed(size(32, 24));
        s.clock.advance(std::chrono::milliseconds(300));
        s.feed(size(64, 48));
        s.clock.advance(std::chrono::milliseconds(300));
        s.feed(size(100, 80));
        ASSERT_FALSE(s.error);
        s.clock.advance(c.beforeTheFourth);
        s.feed(size(16, 16));
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(count(s, "resize"), c.error ? 3 : 4);
        // A refused size leaves the previous one, 100, in force.
        EXPECT_EQ(s.protocol.width(), c.error ? 100 : 16);
    }
}

// ---- ZRLE ----

struct Zrle {
    Session s;
    // Lives as long as the session: later blocks continue the zlib stream of earlier ones, so a
    // fresh Deflater for the same client would not decode.
    Deflater deflater;
    Zrle(int w, int h) {
        s.feed(handshakeNone(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
    }
    // One update of one ZRLE rectangle over the inflated bytes `plain`.
    const std::vector<std::uint32_t>& paint(int x, int y, int w, int h, const Bytes& plain) {
        s.feed(cat({updateHeader(1),
                    rectHeader(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                               static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 16),
                    deflater.zrle(plain)}));
        // Static because a reference is returned. When there are frames, the reference points into
        // the recorder's list and holds until the next update is added, so callers that paint
        // again take a copy. After a failed paint it is the frame before it, if there is one.
        static const std::vector<std::uint32_t> none;
        return s.out.updates.empty() ? none : s.out.updates.back();
    }
};

// Opaque alpha is included, so these compare directly with painted pixels; the wire form carries
// the three colour bytes alone.
constexpr std::uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF;

TEST(VncZrle, SubEncodingsPaintTheirTiles) {
    // Packed indices are read from the high bits. With three colours, 00011000 gives 00, 01, 10
    // and two spare bits: R, G, B; then 10010000 gives 10, 01, 00: B, G, R. Two colours use one
    // bit, so 010 is R, G, R. Five use four bits, so 0x42 is index 4, G, then index 2, B.
    struct Case {
        const char* what;
        int w, h;
        // The bytes before compression, starting with the sub-encoding. Run lengths are one more
        // than the sum of their bytes, so 1 means two pixels and 0 means one. In palette RLE, 130
        // announces 130 - 128 = 2 colours, and an index with the top bit set (0x80 is index 0) is
        // followed by a run length.
        Bytes plain;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"raw", 2, 1, cat({Bytes{0}, cpixel(R), cpixel(G)}), {R, G}},
        {"solid", 2, 2, cat({Bytes{1}, cpixel(B)}), {B, B, B, B}},
        // s = 3: 2-bit indices, each row on a new byte (3 pixels use 6 bits of it).
        {"packed palette of 3",
         3,
         2,
         cat({Bytes{3}, cpixel(R), cpixel(G), cpixel(B), Bytes{0b00011000, 0b10010000}}),
         {R, G, B, B, G, R}},
        {"packed palette of 2",
         3,
         1,
         cat({Bytes{2}, cpixel(R), cpixel(G), Bytes{0b01000000}}),
         {R, G, R}},
        {"packed palette of 5",
         2,
         1,
         cat({Bytes{5}, cpixel(R), cpixel(G), cpixel(B), cpixel(R), cpixel(G), Bytes{0x42}}),
         {G, B}},
        {"plain RLE", 3, 1, cat({Bytes{128}, cpixel(R), Bytes{1}, cpixel(G), Bytes{0}}), {R, R, G}},
        // Palette RLE: a single pixel, then a run of 2; index 5 was never set, so it is opaque
        // black, like every pixel the client paints.
        {"palette RLE",
         4,
         1,
         cat({Bytes{130}, cpixel(R), cpixel(G), Bytes{1, 0x80, 1, 5}}),
         {G, R, R, 0xFF000000}},
        {"packed palette of 3 pointing past it",
         2,
         1,
         cat({Bytes{3}, cpixel(R), cpixel(G), cpixel(B), Bytes{0b10110000}}),
         {B, 0xFF000000}},
        // 65 x 1 is two tiles: 64 x 1 solid red, 1 x 1 solid green.
        {"two tiles", 65, 1, cat({Bytes{1}, cpixel(R), Bytes{1}, cpixel(G)}), {}},
    };
    for (const auto& c : cases) {
        Zrle z(c.w, c.h);
        const auto& frame = z.paint(0, 0, c.w, c.h, c.plain);
        ASSERT_FALSE(z.s.error) << c.what << ": " << z.s.error->description();
        // An empty expectation marks the 65-pixel case, where the two pixels on either side of the
        // tile border are enough to show that the second tile starts with its own sub-encoding.
        if (c.expected.empty()) {
            EXPECT_EQ(frame[63], R) << c.what;
            EXPECT_EQ(frame[64], G) << c.what;
        } else {
            EXPECT_EQ(frame, c.expected) << c.what;
        }
    }
}

// Raw and packed tiles wide enough for the word- and vector-at-a-time paths: a ragged last tile
// (73 = 64 + 9) whose last row ends the data too close for a whole vector step, rows that end
// inside a byte, and a rectangle that starts one pixel in.
TEST(VncZrle, WideRawAndPackedTilesPaintEveryPixel) {
    // The screen is two pixels wider than the rectangle, so its row length differs from the
    // rectangle's and a mix-up of the two would shift every row after the first.
    constexpr int W = 73, H = 3, screenWidth = W + 2;
    // A fixed seed makes a failure repeat with the same pixels.
    std::mt19937 rng(3);
    auto colour = [&] { return 0xFF000000u | (rng() & 0xFFFFFFu); };
    for (int colours : {0, 2, 3, 5, 16}) {  // 0: raw pixels
        std::vector<std::uint32_t> palette;
        for (int i = 0; i < colours; ++i) palette.push_back(colour());
        // Two colours take 1 bit, three or four take 2, and five to sixteen take 4. For raw pixels
        // the value is not used.
        const int bits = colours == 2 ? 1 : colours <= 4 ? 2 : 4;
        std::vector<std::uint32_t> expected(static_cast<std::size_t>(W) * H);
        Bytes plain;
        for (int tx = 0; tx < W; tx += 64) {
            const int tw = std::min(64, W - tx);
            plain.push_back(static_cast<std::uint8_t>(colours));
            for (std::uint32_t p : palette) append(plain, cpixel(p));
            for (int r = 0; r < H; ++r) {
                // Rows are rounded up to whole bytes: in the 9-pixel tile, 2-bit indices need 18
                // bits and so 3 bytes, the last one partly filled. Raw tiles append their pixels
                // directly and leave this row empty.
                Bytes row(colours == 0 ? 0 : static_cast<std::size_t>((tw * bits + 7) / 8), 0);
                for (int c = 0; c < tw; ++c) {
                    // Data is written tile by tile, but the expected picture is indexed over the
                    // whole rectangle, hence the tile's offset added to the column.
                    std::uint32_t& pixel = expected[static_cast<std::size_t>(r) * W +
                                                    static_cast<std::size_t>(tx + c)];
                    if (colours == 0) {
                        pixel = colour();
                        append(plain, cpixel(pixel));
                    } else {
                        const auto index = static_cast<int>(rng() % static_cast<unsigned>(colours));
                        pixel = palette[static_cast<std::size_t>(index)];
                        // Places the index from the high bits down. For pixel 5 at 2 bits, the bit
                        // offset is 10: byte 1, shifted left by 8 - 2 - 2 = 4.
                        row[static_cast<std::size_t>(c * bits / 8)] |=
                            static_cast<std::uint8_t>(index << (8 - bits - c * bits % 8));
                    }
                }
                append(plain, row);
            }
        }
        Zrle z(screenWidth, H);
        const auto& frame = z.paint(1, 0, W, H, plain);
        ASSERT_FALSE(z.s.error) << colours << ": " << z.s.error->description();
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(screenWidth) * H);
        for (int r = 0; r < H; ++r) {
            for (int c = 0; c < W; ++c) {
                const auto row = static_cast<std::size_t>(r), column = static_cast<std::size_t>(c);
                // The extra 1 is the rectangle's left offset on the screen.
                ASSERT_EQ(frame[row * screenWidth + 1 + column], expected[row * W + column])
                    << colours << " colours, row " << r << ", column " << c;
            }
        }
    }
}

TEST(VncZrle, RunsStopAtTheTileEndAndTheStreamCarriesOn) {
    // A plain-RLE run of 255 + 255 + 10 + 1 = 521 pixels in a 70 x 1 rectangle: the first tile
    // takes 64, the run is cut there, and the second tile decodes on its own.
    Zrle z(70, 1);
    // Kept as a copy, since the second paint below adds a frame to the list. Had the rest of the
    // run carried over into the second tile, its six pixels would be red instead of green.
    auto frame = z.paint(0, 0, 70, 1,
                         cat({Bytes{128}, cpixel(R), Bytes{255, 255, 10}, Bytes{1}, cpixel(G)}));
    ASSERT_FALSE(z.s.error);
    EXPECT_EQ(frame[0], R);
    EXPECT_EQ(frame[63], R);
    EXPECT_EQ(frame[64], G);
    EXPECT_EQ(frame[69], G);
    // A second rectangle continues the same DEFLATE stream, without a header of its own.
    frame = z.paint(1, 0, 2, 1, cat({Bytes{1}, cpixel(B)}));
    ASSERT_FALSE(z.s.error);
    EXPECT_EQ(frame[0], R);
    EXPECT_EQ(frame[1], B);
    EXPECT_EQ(frame[2], B);
    EXPECT_EQ(frame[3], R);
    EXPECT_EQ(frame[64], G);
}

TEST(VncZrle, MalformedTilesFail) {
    // All tiles are 2 x 2. The short raw tile has one pixel of four; the packed one has a byte for
    // its first row and none for the second; a run length ending in 255 promises another byte; the
    // palette run paints one pixel and then finds no data for the other three.
    struct Case {
        const char* what;
        Bytes plain;
        VNCError error;
    } cases[] = {
        {"sub-encoding 17", Bytes{17}, VNCError::protocolError("subencoding ZRLE 17")},
        {"sub-encoding 127", Bytes{127}, VNCError::protocolError("subencoding ZRLE 127")},
        {"sub-encoding 129", Bytes{129}, VNCError::protocolError("subencoding ZRLE 129")},
        {"no sub-encoding", Bytes{}, VNCError::protocolError("ZRLE troncato")},
        {"short raw", cat({Bytes{0}, cpixel(R)}), VNCError::protocolError("ZRLE troncato")},
        {"short palette row", cat({Bytes{2}, cpixel(R), cpixel(G), Bytes{0}}),
         VNCError::protocolError("ZRLE troncato")},
        {"run length cut off", cat({Bytes{128}, cpixel(R), Bytes{255}}),
         VNCError::protocolError("ZRLE troncato")},
        {"palette RLE short of pixels", cat({Bytes{130}, cpixel(R), cpixel(G), Bytes{0}}),
         VNCError::protocolError("ZRLE troncato")},
    };
    for (const auto& c : cases) {
        Zrle z(2, 2);
        z.paint(0, 0, 2, 2, c.plain);
        EXPECT_EQ(z.s.error, c.error) << c.what;
        EXPECT_TRUE(z.s.out.updates.empty()) << c.what;
    }
}

TEST(VncZrle, InflatedBytesAreBoundedByTheRectangle) {
    // A 1 x 1 rectangle needs at most 4 + 382 bytes; a block that inflates to 1 MiB of zeros is
    // refused rather than expanded.
    Zrle z(1, 1);
    z.paint(0, 0, 1, 1, Bytes(1 << 20, 0));
    EXPECT_EQ(z.s.error, VNCError::protocolError("zlib"));
    // The same rectangle with trailing bytes inside the bound is fine: they are ignored.
    Zrle ok(1, 1);
    // The solid tile takes 4 bytes, and 300 zeros bring the block to 304, below the limit of 386.
    EXPECT_EQ(ok.paint(0, 0, 1, 1, cat({Bytes{1}, cpixel(R), Bytes(300, 0)})),
              std::vector<std::uint32_t>{R});
}

TEST(ZlibStream, HeaderIsSkippedOnceEvenWhenItArrivesInPieces) {
    Deflater d;
    Bytes first = d.block(toBytes("hello "));
    Bytes second = d.block(toBytes("world"));
    auto z = ZlibStream::make();
    ASSERT_TRUE(z);
    // One byte: no output, header still pending.
    EXPECT_EQ(asString(*z->inflate(ByteView(first).first(1), 100)), "");
    // The block is passed again from its first byte, so the one-byte call before must have
    // consumed nothing: the two header bytes are skipped together, once both are there.
    EXPECT_EQ(asString(*z->inflate(first, 100)), "hello ");
    // The second block has no zlib header. Skipping two bytes here as well would cut into its
    // compressed data.
    EXPECT_EQ(asString(*z->inflate(second, 100)), "world");
    // The low bits of 0xff name a reserved DEFLATE block type, so inflating fails and no value
    // comes back.
    EXPECT_FALSE(z->inflate(toBytes("\xff\xff\xff"), 100));
}

// ---- resumability ----

// A session of every kind of message, long enough to cross the client's buffer compaction.
Bytes longSession() {
    // Shared by both blocks, which must therefore appear in the stream in the order they are made
    // here.
    Deflater d;
    Bytes zrle1 = d.zrle(cat({Bytes{0}, cpixel(R), cpixel(G), cpixel(B), cpixel(R)}));
    // 131 means palette RLE with three colours. 0x82 with 3 is index 2 for four pixels, and 1 is a
    // single pixel, which together fill the 5 x 1 rectangle.
    Bytes zrle2 = d.zrle(cat({Bytes{131}, cpixel(R), cpixel(G), cpixel(B), Bytes{0x82, 3, 1}}));
    Bytes cut(3000, 'c');
    // Three updates result: raw, ZRLE and CopyRect on the 8 x 4 screen; a ZRLE rectangle followed
    // by a resize to 3 x 3; and an empty one. Clipboard text and a colour map between them make
    // the splits fall inside skipped data too.
    return cat({version(),
                securityTypes({1}),
                securityOk(),
                serverInit(8, 4, "lungo"),
                Bytes{2},
                updateHeader(3),
                rectHeader(0, 0, 8, 4, 0),
                rawPixels(std::vector<std::uint32_t>(32, 0x00ABCDEF)),
                rectHeader(2, 1, 2, 2, 16),
                zrle1,
                rectHeader(4, 0, 4, 2, 1),
                u16(0),
                u16(2),
                Bytes{3, 0, 0, 0},
                u32(3000),
                cut,
                Bytes{1, 0},
                u16(0),
                u16(2),
                Bytes(12, 1),
                updateHeader(2),
                rectHeader(0, 0, 5, 1, 16),
                zrle2,
                rectHeader(0, 0, 3, 3, -223),
                updateHeader(0)});
}

// What a session did that can be seen from outside. The defaulted comparison lets a split run be
// checked against the whole one in a single step.
struct Result {
    Bytes sent;
    std::vector<std::string> log;
    std::vector<std::vector<std::uint32_t>> updates;
    std::optional<VNCError> error;
    bool operator==(const Result&) const = default;
};

// Cuts are offsets from the start of the stream and must be in ascending order, because each piece
// has the length cut - from, which would wrap around if a cut went backwards. With no cuts the
// stream goes in as one piece.
Result runSplit(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    Session s;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        s.feed(ByteView(stream).subspan(from, cut - from));
        from = cut;
    }
    s.feed(ByteView(stream).subspan(from));
    return {s.out.sent, s.out.log, s.out.updates, s.error};
}

TEST(VncResumable, EverySplitGivesTheSameSession) {
    Bytes stream = longSession();
    Result whole = runSplit(stream, {});
    ASSERT_FALSE(whole.error) << whole.error->description();
    ASSERT_EQ(whole.updates.size(), 3u);
    // The resize to 3 x 3 leaves 9 pixels in the last frame.
    EXPECT_EQ(whole.updates[2].size(), 9u);
    // From 1 to size - 1, so that both pieces hold at least one byte and each boundary inside the
    // stream is tried once.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_EQ(runSplit(stream, {cut}), whole) << "split at " << cut;
    }
    // One byte per call makes the protocol stop and resume at each position within a single
    // session, which a single cut can't show.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(runSplit(stream, everyByte), whole);
}

TEST(VncResumable, ErrorsDoNotDependOnTheSplitEither) {
    // The block inflates correctly but holds a refused sub-encoding, so the error arises in the
    // tile decoder, after the compressed data has been gathered.
    Bytes stream = cat({handshakeNone(4, 2), updateHeader(1), rectHeader(0, 0, 2, 1, 16),
                        Deflater().zrle(Bytes{129})});
    Result whole = runSplit(stream, {});
    ASSERT_EQ(whole.error, VNCError::protocolError("subencoding ZRLE 129"));
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        // The comparison covers the replies and the log as well, so a split must not make the
        // client send or report anything different before it fails.
        ASSERT_EQ(runSplit(stream, {cut}), whole) << "split at " << cut;
    }
}

}  // namespace
}  // namespace kv
