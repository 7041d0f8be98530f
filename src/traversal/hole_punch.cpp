/*
 * Signs and checks punch requests and pings, and converts all the punch and presence messages to
 * and from JSON. Signing and verifying both rebuild the same byte string from the message's
 * fields, so the two sides agree only if field order, text forms and rounding stay exactly as they
 * are. Decoding checks the shape of a message but not its tag; verify() is a separate step for the
 * receiver. Signed fields must be final before sign(), since a later change makes verify() fail.
 */
#include "traversal/hole_punch.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/crypto/crypto.h"
#include "protocol/knock.h"

namespace kv::traversal::HolePunch {

namespace {

// Each label opens the signed bytes of its message kind, so a tag made for a punch request does
// not verify as a ping. Changing one breaks verification with peers that use the old text.
constexpr std::string_view kRequestLabel = "Korvaline punch v1";
constexpr std::string_view kPingLabel = "Korvaline ping v1";
constexpr std::size_t kMacSize = 32;

// Whole seconds since 1970, the fraction dropped; times outside the 64-bit range are clamped
// (the signer always uses the present, and a verifier rejects other times before this).
std::uint64_t wholeSecondsSince1970(Date d) {
    const double s = std::floor(d.since1970());
    // Written as a negation so that NaN also gives 0.
    if (!(s > 0)) return 0;
    // As a double this constant is 2^64, one past the largest result, so the cast below stays in
    // range.
    if (s >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(s);
}

// The key's ID goes first and the 32-byte MAC last; verifyTag relies on that order.
Bytes makeTag(ByteView key, const Bytes& input) {
    return concat({Knock::keyID(key), crypto::hmacSha256(key, input)});
}

// `input` is a function so that the signed bytes are built only after the size and time checks
// pass.
bool verifyTag(ByteView key, const Bytes& tag, Date createdAt, Date now,
               const std::function<Bytes()>& input) {
    // Guarantees that the slice below starts at 48 - 32 = 16 and holds exactly 32 bytes.
    if (tag.size() != kTagSize) return false;
    const double skew = std::abs(now.since1970() - createdAt.since1970());
    // The skew counts in both directions: 90 seconds early or late passes, 90.5 does not. The
    // negated test also refuses NaN.
    if (!(skew <= kMaxClockSkewSeconds)) return false;
    const Bytes mac = crypto::hmacSha256(key, input());
    // Compares only the MAC, past the key ID, in time that does not depend on where the bytes
    // differ.
    return constantTimeEqual(ByteView(tag).subspan(kTagSize - kMacSize), mac);
}

}  // namespace

// Qt writes the digits in lower case, and the signature covers this text, so the case matters. It
// is rebuilt from the value, so an ID received in lower case signs the same.
std::string uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

Bytes Request::signingInput() const {
    Bytes out = toBytes(kRequestLabel);
    append(out, asBytes(uuidText(id)));
    append(out, macFingerprint);
    // Candidates are signed in list order, so reordering them changes the tag. Host "h" with port
    // 5000 adds "h:5000;".
    for (const auto& c : candidates)
        append(out, asBytes(c.host + ":" + std::to_string(c.port) + ";"));
    // Only whole seconds are signed: 1000.2 and 1000.9 give the same bytes.
    appendBE64(out, wholeSecondsSince1970(createdAt));
    return out;
}

// The tag is not part of its own input, so signing again simply replaces it.
void Request::sign(ByteView accessKey) { tag = makeTag(accessKey, signingInput()); }

bool Request::verify(ByteView accessKey, Date now) const {
    return verifyTag(accessKey, tag, createdAt, now, [this] { return signingInput(); });
}

Bytes Ping::signingInput() const {
    Bytes out = toBytes(kPingLabel);
    append(out, asBytes(uuidText(id)));
    append(out, macFingerprint);
    appendBE64(out, wholeSecondsSince1970(createdAt));
    return out;
}

void Ping::sign(ByteView accessKey) { tag = makeTag(accessKey, signingInput()); }

bool Ping::verify(ByteView accessKey, Date now) const {
    return verifyTag(accessKey, tag, createdAt, now, [this] { return signingInput(); });
}

}  // namespace kv::traversal::HolePunch

namespace kv::json {

namespace HP = traversal::HolePunch;

namespace {

Json encodeUuid(const QUuid& id) { return HP::uuidText(id); }

// Accepts hex digits in either case with hyphens at 8, 13, 18 and 23. The check comes first
// because QUuid::fromString answers malformed text with a null UUID instead of an error.
QUuid decodeUuid(const ObjectReader& r, std::string_view key) {
    const std::string text = r.get<std::string>(key);
    bool ok = text.size() == 36;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for negative char values.
        ok = hyphen ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    if (!ok) throw DecodeFailure("Not a UUID at \"" + std::string(key) + "\"");
    return QUuid::fromString(QAnyStringView(QByteArrayView(text.data(), text.size())));
}

}  // namespace

Json Codec<HP::Candidate>::encode(const HP::Candidate& c) {
    return ObjectWriter().set("host", c.host).set("port", c.port).take();
}
HP::Candidate Codec<HP::Candidate>::decode(const Json& j) {
    ObjectReader r(j);
    return {r.get<std::string>("host"), r.get<std::uint16_t>("port")};
}

Json Codec<HP::Request>::encode(const HP::Request& m) {
    return ObjectWriter()
        .setJson("id", encodeUuid(m.id))
        .set("macFingerprint", m.macFingerprint)
        .set("candidates", m.candidates)
        .set("createdAt", m.createdAt)
        .set("tag", m.tag)
        .set("natStable", m.natStable)
        .take();
}
HP::Request Codec<HP::Request>::decode(const Json& j) {
    ObjectReader r(j);
    HP::Request m;
    m.id = decodeUuid(r, "id");
    m.macFingerprint = r.get<Bytes>("macFingerprint");
    m.candidates = r.get<std::vector<HP::Candidate>>("candidates");
    m.createdAt = r.get<Date>("createdAt");
    m.tag = r.get<Bytes>("tag");
    // May be absent, which stays distinct from false.
    m.natStable = r.optional<bool>("natStable");
    return m;
}

Json Codec<HP::Answer>::encode(const HP::Answer& m) {
    return ObjectWriter()
        .setJson("requestID", encodeUuid(m.requestID))
        .set("candidate", m.candidate)
        .set("createdAt", m.createdAt)
        .take();
}
HP::Answer Codec<HP::Answer>::decode(const Json& j) {
    ObjectReader r(j);
    return {decodeUuid(r, "requestID"), r.get<HP::Candidate>("candidate"),
            r.get<Date>("createdAt")};
}

Json Codec<HP::Ping>::encode(const HP::Ping& m) {
    return ObjectWriter()
        .setJson("id", encodeUuid(m.id))
        .set("macFingerprint", m.macFingerprint)
        .set("createdAt", m.createdAt)
        .set("tag", m.tag)
        .take();
}
HP::Ping Codec<HP::Ping>::decode(const Json& j) {
    ObjectReader r(j);
    HP::Ping m;
    m.id = decodeUuid(r, "id");
    m.macFingerprint = r.get<Bytes>("macFingerprint");
    m.createdAt = r.get<Date>("createdAt");
    m.tag = r.get<Bytes>("tag");
    return m;
}

Json Codec<HP::Pong>::encode(const HP::Pong& m) {
    ObjectWriter w;
    w.setJson("pingID", encodeUuid(m.pingID))
        .set("createdAt", m.createdAt)
        .set("screenLocked", m.screenLocked)
        .set("controller", m.controller)
        .set("controllerTag", m.controllerTag);
    // The card is already JSON and is written unchanged, the key only when there is a card.
    if (m.endpoint) w.setJson("endpoint", *m.endpoint);
    return w.take();
}
HP::Pong Codec<HP::Pong>::decode(const Json& j) {
    ObjectReader r(j);
    HP::Pong m;
    m.pingID = decodeUuid(r, "pingID");
    m.createdAt = r.get<Date>("createdAt");
    m.screenLocked = r.optional<bool>("screenLocked");
    m.controller = r.optional<std::string>("controller");
    m.controllerTag = r.optional<std::string>("controllerTag");
    // A missing key and an explicit null both mean no card; any other value that is not an object
    // fails the decode. What the object contains is not examined.
    if (const Json* e = r.find("endpoint"); e && !e->is_null()) {
        if (!e->is_object()) throw DecodeFailure("Expected an object at \"endpoint\"");
        m.endpoint = *e;
    }
    return m;
}

}  // namespace kv::json
