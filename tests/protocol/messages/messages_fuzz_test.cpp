// Bounded, deterministic fuzzing of everything that parses peer input here: random bytes, random
// JSON built from the words of the protocol, and mutations of valid messages and video records.

#include <gtest/gtest.h>

#include <random>

#include "fuzz_oracle.h"
#include "sample_messages.h"

using namespace kv;
using json::Json;

namespace {

// The lower bounds at the end of the test are fractions of this: more than 20000 / 20 = 1000
// messages and 20000 / 50 = 400 formats must decode.
constexpr int kInputs = 20000;

// Produces the inputs from one random engine and pools of valid seeds, which are filled in the
// constructor and only read afterwards. Mutations work on copies, so damage done for one input
// does not carry over to the next.
class Mutator {
public:
    // The same seed repeats the same inputs within one standard library. std::mt19937_64 is fully
    // specified, but the results of std::uniform_int_distribution are left to the implementation,
    // so the input at a given index can differ elsewhere.
    explicit Mutator(std::uint64_t seed) : rng_(seed) {
        for (const auto& s : test::sampleMessages()) {
            jsonSeeds_.push_back(Json::parse(s.json));
            textSeeds_.push_back(toBytes(s.json));
        }
        // The dereference relies on these formats being writable. The seeds include a format with
        // an empty element among three and one with no elements at all, so both edge shapes get
        // mutated.
        videoSeeds_.push_back(*VideoFormat{1920, 1080, {{0x40, 1, 2}, {}, {0x42}}}.serialized());
        videoSeeds_.push_back(*VideoFormat{1, 2, {}}.serialized());
        videoSeeds_.push_back(VideoFrame{true, 1, {0, 0, 0, 2, 0x26, 1}}.serialized());
        videoSeeds_.push_back(VideoFrame{false, 99, {}}.serialized());
        // Real case names let random objects pass the check for a known key now and then; made-up
        // words would be refused at once.
        for (auto name : kControlMessageCaseNames) words_.emplace_back(name);
        for (auto name : cases::kNames<InputEvent>) words_.emplace_back(name);
        for (const char* w :
             {"_0",        "x",       "y",     "dx",         "dy",         "code",     "down",
              "modifiers", "button",  "moves", "sent",       "reason",     "mode",     "pid",
              "name",      "icon",    "png",   "expires",    "port",       "left",     "returnKey",
              "delete",    "command", "began", "fullScreen", "appContext", "nextSpace"})
            words_.emplace_back(w);
    }

    // Picks one of five sources with equal chance. Random bytes are 0 to 47 long; the last three
    // sources start from valid seeds, so their results are more likely to get deep into a decoder.
    Bytes next() {
        switch (pick(5)) {
            case 0:
                return randomBytes(pick(48));
            case 1:
                return toBytes(json::dump(randomJson(0)));
            case 2:
                return toBytes(json::dump(mutateJson(jsonSeeds_[pick(jsonSeeds_.size())])));
            case 3:
                return mutateBytes(textSeeds_[pick(textSeeds_.size())], textSeeds_);
            default:
                return mutateBytes(videoSeeds_[pick(videoSeeds_.size())], videoSeeds_);
        }
    }

private:
    // Returns an index from 0 to n - 1. For n = 0 the subtraction would wrap to the largest
    // size_t, so it returns 0 without drawing, which is no valid index into an empty container.
    std::size_t pick(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }

    Bytes randomBytes(std::size_t n) {
        Bytes b(n);
        for (auto& c : b) c = byte();
        return b;
    }

    // Values near the edges of the integer widths and of the other JSON types.
    Json edgeValue() {
        // 65535 and 65536 lie on both sides of the unsigned 16-bit limit. 2147483648.0 is one
        // above the signed 32-bit maximum and is held as a floating-point number, so a whole
        // number also arrives in that form.
        switch (pick(16)) {
            case 0:
                return nullptr;
            case 1:
                return Json::object();
            case 2:
                return Json::array();
            case 3:
                return "";
            case 4:
                return words_[pick(words_.size())];
            case 5:
                return "AAECAw==";
            case 6:
                return -1;
            case 7:
                return 65535;
            case 8:
                return 65536;
            case 9:
                return std::numeric_limits<std::uint64_t>::max();
            case 10:
                return std::numeric_limits<std::int64_t>::min();
            case 11:
                return 2147483648.0;
            case 12:
                return 0.5;
            case 13:
                return 1e308;
            case 14:
                return pick(2) == 1;
            default:
                return Json::array({words_[pick(words_.size())]});
        }
    }

    Json randomJson(int depth) {
        // From depth 5 on the value is always an edge value, which ends the recursion; before
        // that, one call in three stops early.
        if (depth > 4 || pick(3) == 0) return edgeValue();
        Json j = Json::object();
        // Draws one to three keys, but a word drawn twice overwrites its first value. The right
        // side of the assignment is evaluated first since C++17, which fixes the order of the
        // draws.
        for (std::size_t n = 1 + pick(3); n > 0; --n)
            j[words_[pick(words_.size())]] = randomJson(depth + 1);
        return j;
    }

    // Replaces, removes or adds one value somewhere in a valid message.
    Json mutateJson(Json j) {
        Json* node = &j;
        // Walks down from the root, going on with a chance of three in four at each container, and
        // stops at a scalar or an empty container. node points into j, so edits through it change
        // the copy that is returned.
        while ((node->is_object() || node->is_array()) && !node->empty() && pick(4) != 0) {
            auto it = node->begin();
            std::advance(it, pick(node->size()));
            node = &*it;
        }
        switch (pick(3)) {
            case 0:
                *node = edgeValue();
                break;
            case 1:
                // On a scalar, an array or an empty object nothing is removed, so the message may
                // come back unchanged.
                if (node->is_object() && !node->empty()) {
                    auto it = node->begin();
                    std::advance(it, pick(node->size()));
                    node->erase(it.key());
                }
                break;
            default:
                // An object gets a new or overwritten key, an array one more element. A scalar
                // cannot hold an addition, so it is replaced; starting at depth 3 leaves room for
                // at most two nested objects.
                if (node->is_object())
                    (*node)[words_[pick(words_.size())]] = edgeValue();
                else if (node->is_array())
                    node->push_back(edgeValue());
                else
                    *node = randomJson(3);
        }
        return j;
    }

    Bytes mutateBytes(Bytes b, const std::vector<Bytes>& donors) {
        // Applies one to three edits in a row, each working on the size and content the previous
        // one left.
        for (std::size_t n = 1 + pick(3); n > 0; --n) {
            switch (pick(5)) {
                case 0:  // flip a byte
                    if (!b.empty()) b[pick(b.size())] = byte();
                    break;
                case 1:  // truncate
                    // The + 1 makes the full length possible, so this may cut nothing.
                    b.resize(pick(b.size() + 1));
                    break;
                case 2: {  // remove a range
                    if (b.empty()) break;
                    std::size_t at = pick(b.size());
                    // With 10 bytes and at = 7, pick(4) gives 0 to 3, so the range ends at 10 at
                    // the latest, the end of the buffer.
                    b.erase(b.begin() + at, b.begin() + at + pick(b.size() - at + 1));
                    break;
                }
                case 3: {  // insert random bytes
                    auto more = randomBytes(1 + pick(8));
                    b.insert(b.begin() + pick(b.size() + 1), more.begin(), more.end());
                    break;
                }
                default: {  // splice: a prefix of this input and a suffix of another
                    // other is a stored seed and b a separate copy, so resizing b does not disturb
                    // the bytes inserted from other.
                    const Bytes& other = donors[pick(donors.size())];
                    b.resize(pick(b.size() + 1));
                    b.insert(b.end(), other.begin() + pick(other.size() + 1), other.end());
                }
            }
        }
        return b;
    }

    // Random choices all reach this engine through pick, so an added, removed or reordered draw
    // changes the inputs that follow.
    std::mt19937_64 rng_;
    std::vector<Json> jsonSeeds_;
    std::vector<Bytes> textSeeds_;
    std::vector<Bytes> videoSeeds_;
    std::vector<std::string> words_;
};

}  // namespace

TEST(MessagesFuzz, PeerInputNeverCrashesAndWhatDecodesIsStable) {
    Mutator mutator(0x6b76'6d73'6721ull);
    int decoded = 0, formats = 0, frames = 0;
    for (int i = 0; i < kInputs; ++i) {
        const Bytes input = mutator.next();
        // Every input goes to all three checks whatever its source, so video records are also
        // tried as messages.
        for (auto check :
             {test::checkControlMessage, test::checkVideoFormat, test::checkVideoFrame}) {
            auto problem = check(input);
            ASSERT_TRUE(problem.empty()) << problem << "\ninput " << i << ": " << toHex(input);
        }
        // The checks return only a text, so the input is parsed again for the counts.
        decoded += decodeControlMessage(input).ok();
        formats += VideoFormat::parse(input).has_value();
        frames += VideoFrame::parse(input).has_value();
    }
    // Guards the generator, not the code: most mutations must still reach the decoders' depths.
    EXPECT_GT(decoded, kInputs / 20);
    EXPECT_GT(formats, kInputs / 50);
    RecordProperty("decodedMessages", decoded);
    RecordProperty("parsedFormats", formats);
    // Frames have no lower bound here; checkVideoFrame already reports an input of at least
    // kHeaderSize bytes that does not parse.
    RecordProperty("parsedFrames", frames);
}
