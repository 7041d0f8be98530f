/*
 * Turns field values and whole field maps into bytes and back, and encrypts single values.
 * encodeValue and decodeValue mirror each other through a leading type tag; FieldCipher::seal
 * encrypts what encodeValue wrote, and open hands what it decrypted to decodeValue. encodeFields
 * frames each field's bytes with a name, a flag and a length without looking inside them, so plain
 * and sealed data are stored the same way. The decoders report bad input as nullopt and open as an
 * error code, so a caller gets a complete value or none.
 */
#include "platform/cloud/field_codec.h"

#include <bit>
#include <limits>

#include "platform/runtime/byte_reader.h"

namespace kv::cloud {
namespace {

// These numbers are part of stored values: changing one makes existing data decode as another type
// or not at all. A new type needs a number here and a branch in both encodeValue and decodeValue.
enum Tag : std::uint8_t {
    tagText = 1,
    tagInt = 2,
    tagDouble = 3,
    tagBytes = 4,
    tagDate = 5,
    tagTextList = 6,
    tagBytesList = 7,
};

constexpr std::uint8_t kFieldsVersion = 1;
constexpr std::uint8_t kFlagEncrypted = 1;
// Input to the key derivation in make: with another text the derived key differs, and values
// sealed before no longer open.
constexpr std::string_view kFieldKeyInfo = "korvaline.cloud.field-key.v1";
constexpr std::string_view kAadLabel = "korvaline.cloud.field.v1";

// Writes a count, then each item as a length and its bytes: {"a", "bc"} becomes 00000002 00000001
// 61 00000002 6263. An empty item still takes its four length bytes, so it is not lost.
template <class Item>
void appendList(Bytes& out, const std::vector<Item>& items) {
    appendBE32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        appendBE32(out, static_cast<std::uint32_t>(item.size()));
        append(out, ByteView(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
    }
}

// Leaves the reader just past the last item; refusing bytes after it is up to decodeValue.
template <class Item>
std::optional<std::vector<Item>> readList(ByteReader& r) {
    const auto count = r.readUInt32();
    // Each item takes at least its 4-byte length, so a count beyond that is a lie.
    if (!count || *count > r.remaining() / 4) return std::nullopt;
    std::vector<Item> items;
    // Comes after the bound above: with 40 bytes left at most 10 items are reserved, so a damaged
    // count cannot ask for a huge allocation.
    items.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto len = r.readUInt32();
        const auto bytes = len ? r.readBytes(*len) : std::nullopt;
        if (!bytes) return std::nullopt;
        items.emplace_back(bytes->begin(), bytes->end());
    }
    return items;
}

void appendLenPrefixed(Bytes& out, std::string_view s) {
    appendBE32(out, static_cast<std::uint32_t>(s.size()));
    append(out, asBytes(s));
}

// The lengths keep neighbouring names apart: zone "ab" with type "c" and zone "a" with type "bc"
// would otherwise both give "abc". seal and open must build the same bytes, so the order of the
// parts is fixed too.
Bytes aadFor(const FieldPlace& p) {
    Bytes aad = toBytes(kAadLabel);
    appendLenPrefixed(aad, p.zone);
    appendLenPrefixed(aad, p.recordType);
    appendLenPrefixed(aad, p.recordName);
    appendLenPrefixed(aad, p.field);
    return aad;
}

}  // namespace

// Text and Bytes carry no length of their own and run to the end of the buffer, so whoever stores
// a value has to keep its size, as encodeFields does.
Bytes encodeValue(const FieldValue& value) {
    Bytes out;
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(tagText);
                append(out, asBytes(v));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.push_back(tagInt);
                appendBE64(out, static_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                out.push_back(tagDouble);
                // The bit pattern is stored, not a rounded text: 1.0 becomes 3FF0000000000000, and
                // -0.0 keeps its sign.
                appendBE64(out, std::bit_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                out.push_back(tagBytes);
                append(out, v);
            } else if constexpr (std::is_same_v<T, Date>) {
                out.push_back(tagDate);
                appendBE64(out, std::bit_cast<std::uint64_t>(v.sinceReference));
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                out.push_back(tagTextList);
                appendList(out, v);
            } else {
                out.push_back(tagBytesList);
                appendList(out, v);
            }
        },
        value);
    return out;
}

std::optional<FieldValue> decodeValue(ByteView data) {
    ByteReader r(data);
    const auto tag = r.readUInt8();
    if (!tag) return std::nullopt;
    std::optional<std::uint64_t> bits;
    // Stays empty when a case refuses its payload or the tag is unknown, so those paths all end in
    // nullopt.
    std::optional<FieldValue> out;
    switch (*tag) {
        case tagText: {
            ByteView rest = r.rest();
            // No bytes after the tag is a valid empty string, not an error.
            out.emplace(std::in_place_type<std::string>, asString(rest));
            break;
        }
        case tagInt:
            // Needs exactly eight bytes after the tag: seven fail the read, nine leave a
            // remainder.
            if ((bits = r.readUInt64()) && r.remaining() == 0) {
                out.emplace(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(*bits));
            }
            break;
        case tagDouble:
            if ((bits = r.readUInt64()) && r.remaining() == 0) {
                out.emplace(std::in_place_type<double>, std::bit_cast<double>(*bits));
            }
            break;
        case tagBytes: {
            ByteView rest = r.rest();
            out.emplace(std::in_place_type<Bytes>, rest.begin(), rest.end());
            break;
        }
        case tagDate:
            if ((bits = r.readUInt64()) && r.remaining() == 0) {
                out.emplace(std::in_place_type<Date>, Date{std::bit_cast<double>(*bits)});
            }
            break;
        case tagTextList:
            if (auto list = readList<std::string>(r); list && r.remaining() == 0) {
                out.emplace(std::in_place_type<std::vector<std::string>>, std::move(*list));
            }
            break;
        case tagBytesList:
            if (auto list = readList<Bytes>(r); list && r.remaining() == 0) {
                out.emplace(std::in_place_type<std::vector<Bytes>>, std::move(*list));
            }
            break;
        default:
            break;
    }
    return out;
}

Bytes encodeFields(const StoredFields& fields) {
    Bytes out{kFieldsVersion};
    appendBE32(out, static_cast<std::uint32_t>(fields.size()));
    for (const auto& [name, field] : fields) {
        appendBE16(out, static_cast<std::uint16_t>(name.size()));
        append(out, asBytes(name));
        out.push_back(field.encrypted ? kFlagEncrypted : 0);
        appendBE32(out, static_cast<std::uint32_t>(field.data.size()));
        append(out, field.data);
    }
    return out;
}

std::optional<StoredFields> decodeFields(ByteView blob) {
    ByteReader r(blob);
    const auto version = r.readUInt8();
    const auto count = r.readUInt32();
    // An optional with no value compares unequal to the version, so an empty blob is refused here
    // as well.
    if (version != kFieldsVersion || !count) return std::nullopt;
    StoredFields fields;
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Each read runs only if the one before it succeeded, so testing `data` covers the whole
        // chain. A count larger than the fields present ends at the first one missing.
        const auto nameLen = r.readUInt16();
        const auto name = nameLen ? r.readBytes(*nameLen) : std::nullopt;
        const auto flags = name ? r.readUInt8() : std::nullopt;
        const auto dataLen = flags ? r.readUInt32() : std::nullopt;
        const auto data = dataLen ? r.readBytes(*dataLen) : std::nullopt;
        // Unknown flag bits are refused: flags 3 leaves 2 after masking.
        if (!data || (*flags & ~kFlagEncrypted) != 0) return std::nullopt;
        auto [it, inserted] = fields.emplace(
            std::string(asString(*name)),
            StoredField{(*flags & kFlagEncrypted) != 0, Bytes(data->begin(), data->end())});
        // A repeated name is refused, since the map could keep only one of the two.
        if (!inserted) return std::nullopt;
    }
    if (r.remaining() != 0) return std::nullopt;
    return fields;
}

std::optional<FieldCipher> FieldCipher::make(ByteView accountKey) {
    if (accountKey.size() != crypto::AesGcm256::kKeySize) return std::nullopt;
    // A key of its own for fields, so the account key can serve other purposes later.
    Bytes fieldKey = crypto::hkdfSha256(accountKey, {}, asBytes(kFieldKeyInfo), 32);
    auto aead = crypto::AesGcm256::make(fieldKey);
    if (!aead) return std::nullopt;
    return FieldCipher(std::move(*aead));
}

Bytes FieldCipher::seal(const FieldPlace& place, const FieldValue& value) {
    const Bytes plain = encodeValue(value);
    // The result starts as the nonce and grows to hold the rest: an integer encodes to 9 bytes,
    // giving 12 + 9 + 16 = 37.
    Bytes out = crypto::randomBytes(crypto::AesGcm256::kNonceSize);
    out.resize(out.size() + plain.size() + crypto::AesGcm256::kTagSize);
    // Taken after the resize, which may move the buffer and would leave an earlier view dangling.
    const ByteView nonce(out.data(), crypto::AesGcm256::kNonceSize);
    // Failure gives empty Bytes, which open refuses as too short.
    if (!aead_.seal(nonce, plain, aadFor(place), out.data() + nonce.size())) return {};
    return out;
}

Result<FieldValue, ErrorCode> FieldCipher::open(const FieldPlace& place, ByteView sealed) {
    constexpr std::size_t overhead = crypto::AesGcm256::kNonceSize + crypto::AesGcm256::kTagSize;
    // Without this check the size subtraction for `plain` could wrap around. A length of exactly
    // 28 passes, but its empty plaintext has no tag and decodeValue refuses it.
    if (sealed.size() < overhead) return fail(ErrorCode::undecryptable);
    const ByteView nonce = sealed.first(crypto::AesGcm256::kNonceSize);
    const ByteView body = sealed.subspan(crypto::AesGcm256::kNonceSize);
    Bytes plain(body.size() - crypto::AesGcm256::kTagSize);
    if (!aead_.open(nonce, body, aadFor(place), plain.data()))
        return fail(ErrorCode::undecryptable);
    auto value = decodeValue(plain);
    if (!value) return fail(ErrorCode::undecryptable);
    return std::move(*value);
}

}  // namespace kv::cloud
