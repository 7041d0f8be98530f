/*
 * Builds a self-signed P-256 certificate by hand in DER, keeps it in the keychain together with
 * its private scalar, and loads the pair back. Small encoders produce tag-length-value elements
 * that are nested from the inside out, up to the certificate and the PKCS#8 key. loadOrCreate
 * reads the stored item first, creates one only when no usable item exists, and then reads again,
 * so what it returns has always come back from the keychain. The same key encoding is used to
 * build a certificate and to check a loaded one, so the two must stay byte for byte equal.
 */
#include "protocol/quic_identity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/json/json.h"

namespace kv {
namespace {

constexpr std::uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                       kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31,
                       kExplicit0 = 0xA0, kExplicit1 = 0xA1;

const std::vector<std::uint64_t> kEcdsaWithSha256 = {1, 2, 840, 10045, 4, 3, 2};
const std::vector<std::uint64_t> kEcPublicKey = {1, 2, 840, 10045, 2, 1};
const std::vector<std::uint64_t> kPrime256v1 = {1, 2, 840, 10045, 3, 1, 7};
const std::vector<std::uint64_t> kCommonNameOid = {2, 5, 4, 3};

// The keychain item: the certificate and the private scalar, together.
struct StoredIdentity {
    Bytes certificate;
    // The raw scalar, not PKCS#8; load wraps it each time.
    Bytes privateKey;
};

// Seven bits per byte, highest group first, with the top bit set on all but the last byte: 840 is
// 6 * 128 + 72 and becomes 86 48. Ten groups cover 64 bits, and zero still yields one byte.
void appendBase128(Bytes& out, std::uint64_t v) {
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = v & 0x7F;
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
}

// INTEGER content of an unsigned big-endian number: no leading zeros, and a zero in front when
// the top bit would otherwise read as a sign.
Bytes unsignedInteger(ByteView magnitude) {
    // The last byte is never skipped, so an all-zero number keeps a single 00. 00 00 80 is cut to
    // 80 and then gets its sign byte back: 00 80.
    std::size_t start = 0;
    while (start + 1 < magnitude.size() && magnitude[start] == 0) ++start;
    Bytes out;
    if (magnitude.empty() || magnitude[start] & 0x80) out.push_back(0);
    out.insert(out.end(), magnitude.begin() + start, magnitude.end());
    return out;
}

Bytes bitString(ByteView bits) {
    Bytes content{0x00};  // no unused bits
    append(content, bits);
    return QUICIdentity::derElement(kBitString, content);
}

// Without a parameter the field is left out entirely, not written as NULL: ECDSA with SHA-256
// takes none, while an EC key names its curve here.
std::optional<Bytes> algorithm(const std::vector<std::uint64_t>& oid,
                               const std::vector<std::uint64_t>* parameter = nullptr) {
    auto a = QUICIdentity::derObjectIdentifier(oid);
    if (!a) return std::nullopt;
    std::vector<Bytes> elements{*a};
    if (parameter) {
        auto p = QUICIdentity::derObjectIdentifier(*parameter);
        if (!p) return std::nullopt;
        elements.push_back(*p);
    }
    return QUICIdentity::derConstructed(elements, kSequence);
}

// load searches for these exact bytes inside a certificate, so a change in this encoding makes
// identities already stored unusable.
std::optional<Bytes> subjectPublicKeyInfo(ByteView publicKey) {
    auto alg = algorithm(kEcPublicKey, &kPrime256v1);
    if (!alg) return std::nullopt;
    return QUICIdentity::derConstructed({*alg, bitString(publicKey)}, kSequence);
}

bool contains(ByteView haystack, ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace

namespace json {
// The key names are the stored format; after renaming one, items already in the keychain would no
// longer load.
template <>
struct Codec<StoredIdentity> {
    static Json encode(const StoredIdentity& s) {
        return ObjectWriter()
            .set("certificate", s.certificate)
            .set("privateKey", s.privateKey)
            .take();
    }
    static StoredIdentity decode(const Json& j) {
        ObjectReader r(j);
        return {r.get<Bytes>("certificate"), r.get<Bytes>("privateKey")};
    }
};
}  // namespace json

Bytes QUICIdentity::derElement(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    std::size_t length = content.size();
    // Below 128 the length is one byte. Above, a count byte comes first, then the length in
    // big-endian order without leading zeros, as DER demands: 300 becomes 82 01 2C.
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::uint8_t be[sizeof(std::size_t)];
        int n = 0;
        for (; length; length >>= 8) be[n++] = length & 0xFF;
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
        while (n) out.push_back(be[--n]);
    }
    append(out, content);
    return out;
}

std::optional<Bytes> QUICIdentity::derObjectIdentifier(const std::vector<std::uint64_t>& arcs) {
    // Under joint arcs 0 and 1 the second arc must stay below 40, or two identifiers would share
    // one encoding: 0.40 and 1.0 both give 40.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
    // The first arc adds at most 2 * 40, so this keeps the sum below from wrapping around.
    if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
    // The first two arcs share one subidentifier, in base 128 like the rest (it passes 127 only
    // under the joint arc 2).
    Bytes content;
    appendBase128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(content, arcs[i]);
    return derElement(kOid, content);
}

Bytes QUICIdentity::derUTF8String(std::string_view text) { return derElement(0x0C, asBytes(text)); }

// Elements are joined in the given order and not sorted. A SET with several members would have to
// arrive in DER order; the one built here has a single member.
Bytes QUICIdentity::derConstructed(const std::vector<Bytes>& elements, std::uint8_t tag) {
    Bytes content;
    for (const auto& e : elements) append(content, e);
    return derElement(tag, content);
}

std::optional<Bytes> QUICIdentity::derUTCTime(Date date) {
    using namespace std::chrono;
    // Rounds towards the past, also before 1970, so a fraction never moves the time forward.
    double since1970 = std::floor(date.since1970());
    // 0001-01-01 to 9999-12-31 23:59:59, the years four digits can hold.
    if (!std::isfinite(since1970) || since1970 < -62135596800.0 || since1970 > 253402300799.0)
        return std::nullopt;
    sys_seconds t{seconds(static_cast<std::int64_t>(since1970))};
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    int year = static_cast<int>(ymd.year());
    // X.509 uses the two-digit form through 2049 and four digits from 2050 on. A two-digit 50
    // means 1950, so the tag and the year width must switch together.
    bool utc = year >= 1950 && year <= 2049;
    char text[20];
    std::snprintf(text, sizeof text, "%0*d%02u%02u%02d%02d%02dZ", utc ? 2 : 4,
                  utc ? year % 100 : year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return derElement(utc ? kUtcTime : kGeneralizedTime, asBytes(text));
}

Bytes QUICIdentity::serialNumber(ByteView random16) {
    Bytes serial(random16.begin(), random16.end());
    // Clearing the top bit keeps the INTEGER positive, and setting the lowest bit keeps the first
    // byte from being zero. The serial is thus already minimal and needs no unsignedInteger: FF
    // becomes 7F, 00 becomes 01.
    if (!serial.empty()) serial[0] = (serial[0] & 0x7F) | 0x01;
    return serial;
}

// Takes r and s as 32 bytes each. In DER each half may shrink by its leading zeros or grow by a
// sign byte, so the result varies in length.
std::optional<Bytes> QUICIdentity::ecdsaSignatureDer(ByteView rawSignature) {
    if (rawSignature.size() != 64) return std::nullopt;
    return derConstructed({derElement(kInteger, unsignedInteger(rawSignature.first(32))),
                           derElement(kInteger, unsignedInteger(rawSignature.last(32)))},
                          kSequence);
}

// Two nested structures with their own versions: 1 for the inner EC key, 0 for the PKCS#8 wrapper.
// The curve is named only in the wrapper's algorithm.
Bytes QUICIdentity::pkcs8PrivateKey(const crypto::P256PrivateKey& key) {
    Bytes ecPrivateKey = derConstructed(
        {derElement(kInteger, Bytes{0x01}), derElement(kOctetString, key.rawScalar()),
         derElement(kExplicit1, bitString(key.publicKeyX963()))},
        kSequence);
    auto alg = algorithm(kEcPublicKey, &kPrime256v1);
    return derConstructed({derElement(kInteger, Bytes{0x00}), alg.value_or(Bytes{}),
                           derElement(kOctetString, ecPrivateKey)},
                          kSequence);
}

std::optional<Bytes> QUICIdentity::selfSignedCertificate(ByteView publicKey,
                                                         const crypto::P256PrivateKey& privateKey,
                                                         Date now) {
    if (publicKey.size() != 65 || publicKey[0] != 0x04) return std::nullopt;
    // A certificate for another key would be signed here without complaint but refused by load.
    if (!std::ranges::equal(publicKey, privateKey.publicKeyX963())) return std::nullopt;

    // Versions count from zero, so 2 means X.509 v3.
    Bytes version = derElement(kExplicit0, derElement(kInteger, Bytes{0x02}));
    Bytes serial = derElement(kInteger, serialNumber(crypto::randomBytes(16)));
    auto signatureAlgorithm = algorithm(kEcdsaWithSha256);
    auto commonName = derObjectIdentifier(kCommonNameOid);
    Date notBefore = now - Seconds(kBackdate);
    auto from = derUTCTime(notBefore);
    // Validity runs from the backdated start, so the time left from now is kValidity less
    // kBackdate.
    auto until = derUTCTime(notBefore + Seconds(kValidity));
    auto key = subjectPublicKeyInfo(publicKey);
    if (!signatureAlgorithm || !commonName || !from || !until || !key) return std::nullopt;

    Bytes name = derConstructed(
        {derConstructed({derConstructed({*commonName, derUTF8String(kCommonName)}, kSequence)},
                        kSet)},
        kSequence);
    Bytes validity = derConstructed({*from, *until}, kSequence);
    // The field order is fixed by X.509. The name stands twice, as issuer and as subject, which
    // makes the certificate self-issued.
    Bytes tbs = derConstructed({version, serial, *signatureAlgorithm, name, validity, name, *key},
                               kSequence);

    auto raw = privateKey.sign(tbs);
    if (!raw) return std::nullopt;
    auto signature = ecdsaSignatureDer(*raw);
    if (!signature) return std::nullopt;
    // The signature covers exactly these tbs bytes, so they are embedded as they are. The
    // algorithm must equal the one inside tbs.
    return derConstructed({tbs, *signatureAlgorithm, bitString(*signature)}, kSequence);
}

// An error means the keychain could not be reached, so nothing is known about the item. An empty
// value means it is absent or damaged, and a new one may be created.
Result<std::optional<QUICIdentity::Loaded>, KeychainError> QUICIdentity::read() const {
    auto text = keychain_.read(kAccount);
    // An item that is not text is as damaged as one that does not decode.
    if (!text && text.error() == KeychainError::unavailable) return fail(text.error());
    if (!text || !*text) return std::optional<Loaded>();
    return load(**text);
}

// Folds an unreachable keychain and an absent item into one empty result; callers that must tell
// them apart use read.
std::optional<QUICIdentity::Loaded> QUICIdentity::load() const {
    auto loaded = read();
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

std::optional<QUICIdentity::Loaded> QUICIdentity::load(const std::string& text) {
    try {
        auto stored = json::decode<StoredIdentity>(asBytes(text));
        if (!stored) return std::nullopt;
        auto key = crypto::P256PrivateKey::fromRaw(stored->privateKey);
        if (!key) return std::nullopt;
        // The pair belongs together only when the certificate carries this key's public half.
        auto keyInfo = subjectPublicKeyInfo(key->publicKeyX963());
        if (!keyInfo || !contains(stored->certificate, *keyInfo)) return std::nullopt;
        // Hashed before the certificate is moved out in the next statement.
        Bytes hash = crypto::sha256(stored->certificate);
        return Loaded{std::move(stored->certificate), pkcs8PrivateKey(*key), std::move(hash)};
    } catch (...) {
        return std::nullopt;
    }
}

// Only stores the new pair; the caller has to load it. False covers a failure at any step,
// including an exception.
bool QUICIdentity::create() {
    try {
        auto key = crypto::P256PrivateKey::generate();
        if (!key) return false;
        auto certificate = selfSignedCertificate(key->publicKeyX963(), *key, clock_.wallNow());
        if (!certificate) return false;
        auto text = json::encode(StoredIdentity{std::move(*certificate), key->rawScalar()});
        if (!text) return false;
        return keychain_.save(asString(*text), kAccount, false);
    } catch (...) {
        return false;
    }
}

std::optional<QUICIdentity::Loaded> QUICIdentity::loadOrCreate() {
    auto loaded = read();
    // Stops here when the keychain is unavailable: creating now could replace a good identity with
    // one that has a different key and hash.
    if (!loaded) return std::nullopt;
    if (*loaded) return std::move(*loaded);
    if (!create()) return std::nullopt;
    return load();
}

}  // namespace kv
