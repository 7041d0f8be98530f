#pragma once

// The JSON conventions of every message and file: keys are field names, byte strings are
// standard padded Base64, dates are seconds since 2001-01-01 UTC, an enumeration case is an
// object keyed by the case name, absent optionals are left out (null reads as absent), integers
// keep their exact width, and non-finite numbers cannot be written.
//
// Codecs throw DecodeFailure / EncodeFailure internally; the entry points encode() and decode()
// turn every failure into a Result, so nothing is thrown to callers.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"

namespace kv::json {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 256;
inline constexpr std::string_view kInvalidKeyCount = "Invalid number of keys found, expected one.";

struct Error {
    std::string message;
};

class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EncodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class T, class = void>
struct Codec;  // static Json encode(const T&); static T decode(const Json&);

// String enumerations: specialise EnumNames<E> with `static constexpr std::array names`, in the
// order of the enumeration's values (0, 1, ...).
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
std::string_view enumName(E e) {
    return EnumNames<E>::names.at(static_cast<std::size_t>(e));
}
template <NamedEnum E>
std::optional<E> enumFromName(std::string_view name) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}
template <NamedEnum E>
std::vector<E> allCases() {
    std::vector<E> out;
    for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) out.push_back(static_cast<E>(i));
    return out;
}

// ---- primitive codecs ----

double decodeDouble(const Json& j);
Json encodeDouble(double d);
std::int64_t decodeInteger(const Json& j, std::int64_t min, std::int64_t max);
std::uint64_t decodeUnsigned(const Json& j, std::uint64_t max);

template <>
struct Codec<bool> {
    static Json encode(bool b) { return b; }
    static bool decode(const Json& j) {
        if (!j.is_boolean()) throw DecodeFailure("Expected a Boolean");
        return j.get<bool>();
    }
};
template <>
struct Codec<double> {
    static Json encode(double d) { return encodeDouble(d); }
    static double decode(const Json& j) { return decodeDouble(j); }
};
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static Json encode(I v) { return v; }
    static I decode(const Json& j) {
        if constexpr (std::is_signed_v<I>)
            return static_cast<I>(decodeInteger(j, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
        else
            return static_cast<I>(decodeUnsigned(j, std::numeric_limits<I>::max()));
    }
};
template <>
struct Codec<std::string> {
    static Json encode(const std::string& s) { return s; }
    static std::string decode(const Json& j) {
        if (!j.is_string()) throw DecodeFailure("Expected a string");
        return j.get<std::string>();
    }
};
template <>
struct Codec<Bytes> {
    static Json encode(const Bytes& b) { return base64Encode(b); }
    static Bytes decode(const Json& j);
};
template <>
struct Codec<Date> {
    static Json encode(Date d) { return encodeDouble(d.sinceReference); }
    static Date decode(const Json& j) { return {decodeDouble(j)}; }
};
template <class T>
struct Codec<std::vector<T>> {
    static Json encode(const std::vector<T>& v) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(Codec<T>::encode(e));
        return a;
    }
    static std::vector<T> decode(const Json& j) {
        if (!j.is_array()) throw DecodeFailure("Expected an array");
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(Codec<T>::decode(e));
        return out;
    }
};
template <NamedEnum E>
struct Codec<E> {
    static Json encode(E e) { return std::string(enumName(e)); }
    static E decode(const Json& j) {
        if (!j.is_string()) throw DecodeFailure("Expected a string");
        auto e = enumFromName<E>(j.get_ref<const std::string&>());
        if (!e) throw DecodeFailure("Unknown value \"" + j.get<std::string>() + "\"");
        return *e;
    }
};

// ---- objects ----

class ObjectWriter {
public:
    template <class T>
    ObjectWriter& set(std::string_view key, const T& value) {
        obj_[std::string(key)] = Codec<T>::encode(value);
        return *this;
    }
    template <class T>
    ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }
    ObjectWriter& setJson(std::string_view key, Json value) {
        obj_[std::string(key)] = std::move(value);
        return *this;
    }
    Json take() { return std::move(obj_); }

private:
    Json obj_ = Json::object();
};

class ObjectReader {
public:
    explicit ObjectReader(const Json& j) : j_(j) {
        if (!j.is_object()) throw DecodeFailure("Expected an object");
    }
    // A required key: missing or null fails.
    template <class T>
    T get(std::string_view key) const {
        const Json* v = find(key);
        if (!v) throw DecodeFailure("Missing key \"" + std::string(key) + "\"");
        return decodeAt<T>(key, *v);
    }
    // An optional key: missing and null both read as absent.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        return decodeAt<T>(key, *v);
    }
    const Json* find(std::string_view key) const;

private:
    template <class T>
    static T decodeAt(std::string_view key, const Json& v) {
        try {
            return Codec<T>::decode(v);
        } catch (const DecodeFailure& e) {
            throw DecodeFailure(std::string(e.what()) + " at \"" + std::string(key) + "\"");
        }
    }
    const Json& j_;
};

// ---- enumerations with values: {"caseName": {...}} ----

struct CaseMatch {
    std::size_t index;
    const Json& value;  // the case's inner object
};

// Finds the one key of `j` that names a case; keys naming no case are ignored. Fails with
// kInvalidKeyCount unless there is exactly one, and unless its value is an object.
CaseMatch matchCase(const Json& j, std::span<const std::string_view> caseNames);
Json makeCase(std::string_view name, Json inner = Json::object());

// ---- entry points ----

Result<Json, Error> parse(ByteView bytes);
std::string dump(const Json& j);

template <class T>
Result<T, Error> decodeJson(const Json& j) {
    try {
        return Codec<T>::decode(j);
    } catch (const std::exception& e) {
        return fail(Error{e.what()});
    }
}
template <class T>
Result<T, Error> decode(ByteView bytes) {
    auto j = parse(bytes);
    if (!j) return fail(j.error());
    return decodeJson<T>(*j);
}
template <class T>
Result<Json, Error> encodeJson(const T& value) {
    try {
        return Codec<T>::encode(value);
    } catch (const std::exception& e) {
        return fail(Error{e.what()});
    }
}
template <class T>
Result<Bytes, Error> encode(const T& value) {
    auto j = encodeJson(value);
    if (!j) return fail(j.error());
    return toBytes(dump(*j));
}

}  // namespace kv::json
