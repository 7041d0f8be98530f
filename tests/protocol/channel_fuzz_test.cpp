// Bounded random-input tests with a fixed seed: peers' bytes, valid-looking or not, may only ever
// give clean results or named errors.

#include <gtest/gtest.h>

#include <random>

#include "frame_reference.h"
#include "protocol/handshake.h"
#include "protocol/knock.h"

namespace kv {
namespace {

using json::Json;

// Every choice is drawn from one seeded generator, so a failing input comes back on the next run.
// Adding, removing or reordering a draw changes all the inputs after it.
class Mutator {
  public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, and 0 for n = 0 to avoid a modulo by zero. A result of 0 is therefore no
    // proof that index 0 exists.
    std::size_t below(std::size_t n) { return n ? rng_() % n : 0; }

    Bytes randomBytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return b;
    }

    // One to four byte-level edits.
    Bytes bytes(Bytes b) {
        static constexpr char kJsonChars[] = "{}[]\":,\\0-.e ";
        for (std::size_t edits = 1 + below(4); edits-- > 0;) {
            // On an empty buffer this is 0, which is still a valid place to erase, insert or
            // resize; the cases that overwrite a byte check for emptiness themselves.
            std::size_t at = below(b.size());
            switch (below(7)) {
                case 0:
                    if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1 << below(8));
                    break;
                case 1:
                    if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng_());
                    break;
                case 2:
                    // The array's size counts the terminating NUL, which is left out of the draw.
                    if (!b.empty()) b[at] = kJsonChars[below(sizeof kJsonChars - 1)];
                    break;
                case 3:
                    // Removes 1 to 64 bytes, clipped at the end: at 90 of 100 bytes, a draw of 40
                    // would end at 131 and so removes the last ten.
                    b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + below(64)));
                    break;
                case 4:
                    b.resize(at);
                    break;
                case 5: {
                    Bytes more = randomBytes(1 + below(16));
                    b.insert(b.begin() + at, more.begin(), more.end());
                    break;
                }
                case 6: {
                    // Copied out first, because a vector can't insert a range of its own elements.
                    // The piece may be empty, and it may land at the very end.
                    Bytes copy(b.begin() + at, b.begin() + std::min(b.size(), at + below(32)));
                    b.insert(b.begin() + below(b.size() + 1), copy.begin(), copy.end());
                    break;
                }
            }
        }
        return b;
    }

    // Replaces, removes or retypes one value at the top level or one level down.
    Bytes structure(ByteView text) {
        // The text must parse to a non-empty container: the result is dereferenced unchecked, and
        // an empty one would leave no element to edit.
        Json j = *json::parse(text);
        Json* target = &j;
        if (below(2) && !j.empty()) {
            auto it = std::next(j.begin(), below(j.size()));
            // A picked value that is no object, or an empty one, leaves the target at the top
            // level, so nested edits happen less than half the time.
            if (it->is_object() && !it->empty()) target = &*it;
        }
        auto it = std::next(target->begin(), below(target->size()));
        const Json replacements[] = {nullptr,
                                     1,
                                     -1,
                                     2.5,
                                     "",
                                     "AAAA",
                                     Json::array(),
                                     Json::object(),
                                     true,
                                     18446744073709551615ull,
                                     "====",
                                     std::string(70, 'A')};
        if (below(4) == 0)
            target->erase(it);
        else
            *it = replacements[below(std::size(replacements))];
        return toBytes(json::dump(j));
    }

    // About a third of the results stay well-formed JSON and so get past the parser to the checks
    // on fields. The input must itself be valid JSON for that branch.
    Bytes mutate(ByteView valid) {
        return below(3) == 0 ? structure(valid) : bytes(Bytes(valid.begin(), valid.end()));
    }

    // Gives one to eight sizes, none of them 0. Sizes up to 8 are favoured because they split the
    // five-byte header.
    std::vector<std::size_t> chunkSizes() {
        std::vector<std::size_t> sizes(1 + below(8));
        for (auto& s : sizes) s = 1 + below(below(2) ? 8 : 300);
        return sizes;
    }

  private:
    std::mt19937 rng_;
};

TEST(ChannelFuzz, FrameDecoderMatchesAPlainParserOnRandomStreamsAndChunkings) {
    Mutator m(20240611);
    for (int i = 0; i < 30000; ++i) {
        Bytes stream;
        // Inputs rotate through three sorts: pure noise, well-formed frames left as they are, and
        // well-formed frames with byte edits.
        if (i % 3 == 0) {
            stream = m.randomBytes(m.below(600));
        } else {
            // Well-formed frames around the limits, then byte edits.
            for (std::size_t f = m.below(6); f-- > 0;) {
                const std::uint8_t kinds[] = {10, 11, 12, 13, 0, 255};
                std::uint8_t kind = kinds[m.below(6)];
                // A quarter of the lengths sit at the limit or one to either side: 127, 128 or 129
                // for kind 12.
                std::size_t length =
                    m.below(4) == 0 ? maxFrameLength(kind) + m.below(3) - 1 : m.below(200);
                if (length > 4096) {  // a header alone is enough to exercise the limit
                    append(stream, *FrameEncoder::header(length, kind));
                    // Anything appended after a bare header would be taken for its payload, so the
                    // stream ends here.
                    break;
                }
                append(stream, *FrameEncoder::encode(m.randomBytes(length), kind));
            }
            if (i % 3 == 2) stream = m.bytes(stream);
        }
        auto expected = test::referenceParse(stream);
        auto got = test::decodeInChunks(stream, m.chunkSizes());
        // The hex dump is the whole input, enough to replay a failure on its own.
        ASSERT_EQ(got, expected) << "input " << i << ": " << toHex(stream);
    }
}

class HandshakeFuzz : public testing::Test {
  protected:
    // Returns null on failure and leaves the assertion to the test, since a fatal assertion needs
    // a function that returns void.
    static std::shared_ptr<const DeviceIdentity> make() {
        auto g = DeviceIdentity::generate();
        return g ? g->first : nullptr;
    }
};

// An error whose name is "?" counts as unnamed.
bool isNamed(SecureChannelError e) { return secureChannelErrorName(e) != "?"; }

TEST_F(HandshakeFuzz, MutatedMessagesGiveOnlyNamedErrors) {
    auto clientId = make(), serverId = make();
    ASSERT_TRUE(clientId && serverId);
    // One honest run gives valid messages to mutate.
    auto client = ClientHandshake::create(clientId);
    ASSERT_TRUE(client);
    Bytes hello = *client->makeHello("Fuzz", true);
    ServerHandshake server(serverId);
    Bytes envelope = *server.handleClientHello(hello, "Mac");
    auto outcome = client->handleServerHello(envelope, std::nullopt);
    ASSERT_TRUE(outcome);
    const Bytes finish = outcome->finish;

    Mutator m(77);
    int accepted = 0;
    for (int i = 0; i < 1500; ++i) {
        // A new server for each try, so that nothing left by one mutated hello can affect the
        // next.
        ServerHandshake s(serverId);
        auto r = s.handleClientHello(m.mutate(hello), "Mac");
        if (r) {
            // Some edits leave a hello acceptable, so success is counted and not treated as a
            // failure.
            ++accepted;
        } else {
            ASSERT_TRUE(isNamed(r.error()));
        }
    }
    // The client handshake keeps nothing from a server hello that fails, so one serves all.
    auto c = ClientHandshake::create(clientId);
    Bytes cHello = *c->makeHello("Fuzz", true);
    ServerHandshake honest(serverId);
    Bytes cEnvelope = *honest.handleClientHello(cHello, "Mac");
    for (int i = 0; i < 3000; ++i) {
        auto r = c->handleServerHello(m.mutate(cEnvelope), std::nullopt);
        if (!r) {
            ASSERT_TRUE(isNamed(r.error()));
        }
    }
    for (int i = 0; i < 3000; ++i) {
        // The finish answers the hello this server handled above; a new server would have no
        // handshake to finish.
        auto r = server.handleClientFinish(m.mutate(finish));
        if (!r) {
            ASSERT_TRUE(isNamed(r.error()));
        }
    }
    // Random bytes, for the paths that never reach a decoder.
    for (int i = 0; i < 5000; ++i) {
        Bytes junk = m.randomBytes(m.below(300));
        ServerHandshake s(serverId);
        EXPECT_FALSE(s.handleClientHello(junk, "Mac"));
        EXPECT_FALSE(server.handleClientFinish(junk));
        EXPECT_FALSE(c->handleServerHello(junk, std::nullopt));
        // Noise of exactly 76 bytes may pass as a knock, so only other lengths must be refused.
        EXPECT_FALSE(Knock::parse(junk) && junk.size() != 76);
    }
    RecordProperty("acceptedMutatedHellos", accepted);
}

}  // namespace
}  // namespace kv
