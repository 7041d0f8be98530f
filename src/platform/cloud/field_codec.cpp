#include "platform/cloud/field_codec.h"

#include <bit>
#include <limits>

namespace kv::cloud {
namespace {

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
constexpr std::string_view kFieldKeyInfo = "korvaline.cloud.field-key.v1";
constexpr std::string_view kAadLabel = "korvaline.cloud.field.v1";

// A cursor that refuses to read past the end.
class Reader {
  public:
    explicit Reader(ByteView data) : data_(data) {}
    bool done() const { return pos_ == data_.size(); }
    std::size_t left() const { return data_.size() - pos_; }

    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        v = readBE32(data_.data() + pos_);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (left() < 8) return false;
        v = readBE64(data_.data() + pos_);
        pos_ += 8;
        return true;
    }
    bool take(std::size_t n, ByteView& out) {
        if (left() < n) return false;
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    ByteView rest() {
        ByteView r = data_.subspan(pos_);
        pos_ = data_.size();
        return r;
    }

  private:
    ByteView data_;
    std::size_t pos_ = 0;
};

template <class Item>
void appendList(Bytes& out, const std::vector<Item>& items) {
    appendBE32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        appendBE32(out, static_cast<std::uint32_t>(item.size()));
        append(out, ByteView(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
    }
}

template <class Item>
std::optional<std::vector<Item>> readList(Reader& r) {
    std::uint32_t count = 0;
    if (!r.u32(count)) return std::nullopt;
    // Each item takes at least its 4-byte length, so a count beyond that is a lie.
    if (count > r.left() / 4) return std::nullopt;
    std::vector<Item> items;
    items.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        ByteView bytes;
        if (!r.u32(len) || !r.take(len, bytes)) return std::nullopt;
        items.emplace_back(bytes.begin(), bytes.end());
    }
    return items;
}

void appendLenPrefixed(Bytes& out, std::string_view s) {
    appendBE32(out, static_cast<std::uint32_t>(s.size()));
    append(out, asBytes(s));
}

Bytes aadFor(const FieldPlace& p) {
    Bytes aad = toBytes(kAadLabel);
    appendLenPrefixed(aad, p.zone);
    appendLenPrefixed(aad, p.recordType);
    appendLenPrefixed(aad, p.recordName);
    appendLenPrefixed(aad, p.field);
    return aad;
}

}  // namespace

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
    Reader r(data);
    std::uint8_t tag = 0;
    if (!r.u8(tag)) return std::nullopt;
    std::uint64_t bits = 0;
    std::optional<FieldValue> out;
    switch (tag) {
        case tagText: {
            ByteView rest = r.rest();
            out.emplace(std::in_place_type<std::string>, asString(rest));
            break;
        }
        case tagInt:
            if (r.u64(bits) && r.done()) {
                out.emplace(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(bits));
            }
            break;
        case tagDouble:
            if (r.u64(bits) && r.done()) {
                out.emplace(std::in_place_type<double>, std::bit_cast<double>(bits));
            }
            break;
        case tagBytes: {
            ByteView rest = r.rest();
            out.emplace(std::in_place_type<Bytes>, rest.begin(), rest.end());
            break;
        }
        case tagDate:
            if (r.u64(bits) && r.done()) {
                out.emplace(std::in_place_type<Date>, Date{std::bit_cast<double>(bits)});
            }
            break;
        case tagTextList:
            if (auto list = readList<std::string>(r); list && r.done()) {
                out.emplace(std::in_place_type<std::vector<std::string>>, std::move(*list));
            }
            break;
        case tagBytesList:
            if (auto list = readList<Bytes>(r); list && r.done()) {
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
    Reader r(blob);
    std::uint8_t version = 0;
    std::uint32_t count = 0;
    if (!r.u8(version) || version != kFieldsVersion || !r.u32(count)) return std::nullopt;
    StoredFields fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t nameLen = 0;
        std::uint8_t flags = 0;
        std::uint32_t dataLen = 0;
        ByteView name, data;
        if (!r.u16(nameLen) || !r.take(nameLen, name) || !r.u8(flags) || !r.u32(dataLen) ||
            !r.take(dataLen, data) || (flags & ~kFlagEncrypted) != 0) {
            return std::nullopt;
        }
        auto [it, inserted] = fields.emplace(
            std::string(asString(name)),
            StoredField{(flags & kFlagEncrypted) != 0, Bytes(data.begin(), data.end())});
        if (!inserted) return std::nullopt;
    }
    if (!r.done()) return std::nullopt;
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
    Bytes out = crypto::randomBytes(crypto::AesGcm256::kNonceSize);
    out.resize(out.size() + plain.size() + crypto::AesGcm256::kTagSize);
    const ByteView nonce(out.data(), crypto::AesGcm256::kNonceSize);
    if (!aead_.seal(nonce, plain, aadFor(place), out.data() + nonce.size())) return {};
    return out;
}

Result<FieldValue, ErrorCode> FieldCipher::open(const FieldPlace& place, ByteView sealed) {
    constexpr std::size_t overhead = crypto::AesGcm256::kNonceSize + crypto::AesGcm256::kTagSize;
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
