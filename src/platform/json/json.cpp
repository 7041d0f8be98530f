#include "platform/json/json.h"

namespace kv::json {

double decodeDouble(const Json& j) {
    if (!j.is_number()) throw DecodeFailure("Expected a number");
    return j.get<double>();
}

Json encodeDouble(double d) {
    if (!std::isfinite(d)) throw EncodeFailure("A number that is not finite cannot be written");
    return d;
}

// Whole numbers written in floating-point form (3.0, 1e2) count as integers, like any reader
// that checks the value rather than the spelling.
static bool integralDouble(const Json& j, long double& out) {
    double d = j.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    out = d;
    return true;
}

std::int64_t decodeInteger(const Json& j, std::int64_t min, std::int64_t max) {
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) throw DecodeFailure("Integer out of range");
        return static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer()) {
        auto i = j.get<std::int64_t>();
        if (i < min || i > max) throw DecodeFailure("Integer out of range");
        return i;
    }
    long double d;
    if (j.is_number_float() && integralDouble(j, d)) {
        if (d < static_cast<long double>(min) || d > static_cast<long double>(max))
            throw DecodeFailure("Integer out of range");
        return static_cast<std::int64_t>(d);
    }
    throw DecodeFailure("Expected an integer");
}

std::uint64_t decodeUnsigned(const Json& j, std::uint64_t max) {
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > max) throw DecodeFailure("Integer out of range");
        return u;
    }
    if (j.is_number_integer()) throw DecodeFailure("Integer out of range");  // negative
    long double d;
    if (j.is_number_float() && integralDouble(j, d)) {
        if (d < 0 || d > static_cast<long double>(max)) throw DecodeFailure("Integer out of range");
        return static_cast<std::uint64_t>(d);
    }
    throw DecodeFailure("Expected an integer");
}

Bytes Codec<Bytes>::decode(const Json& j) {
    if (!j.is_string()) throw DecodeFailure("Expected Base64 text");
    auto b = base64Decode(j.get_ref<const std::string&>());
    if (!b) throw DecodeFailure("Invalid Base64 text");
    return std::move(*b);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = j_.find(std::string(key));
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
}

CaseMatch matchCase(const Json& j, std::span<const std::string_view> caseNames) {
    if (!j.is_object()) throw DecodeFailure("Expected an object");
    const Json* found = nullptr;
    std::size_t index = 0;
    int count = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
        for (std::size_t i = 0; i < caseNames.size(); ++i) {
            if (caseNames[i] == it.key()) {
                ++count;
                found = &it.value();
                index = i;
            }
        }
    }
    if (count != 1) throw DecodeFailure(std::string(kInvalidKeyCount));
    if (!found->is_object())
        throw DecodeFailure("Expected an object at \"" + std::string(caseNames[index]) + "\"");
    return {index, *found};
}

Json makeCase(std::string_view name, Json inner) {
    Json j = Json::object();
    j[std::string(name)] = std::move(inner);
    return j;
}

// Peers choose the nesting; bound it so no later walk over the value can exhaust the stack.
static bool nestingWithin(ByteView bytes, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (auto c : bytes) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

Result<Json, Error> parse(ByteView bytes) {
    if (!nestingWithin(bytes, kMaxDepth)) return fail(Error{"The JSON is nested too deeply"});
    // Over plain character pointers the lexer reads a third faster than over span iterators,
    // which counts for handshake messages of kilobytes of Base64.
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    Json j = Json::parse(text, text + bytes.size(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return fail(Error{"The data is not valid JSON"});
    return j;
}

namespace {

// Text that is not valid UTF-8 is replaced rather than thrown about: messages must still go out.
std::string dumpWithLibrary(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool plainAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

void dumpString(std::string& out, const std::string& s) {
    if (!plainAscii(s)) {
        out += dumpWithLibrary(Json(s));
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

// The library's compact output, byte for byte, but for strings of printable ASCII (Base64 above
// all, kilobytes of it in a handshake) copied whole rather than checked for UTF-8 a byte at a
// time. Everything else is left to the library.
void dumpInto(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : j.items()) {
                if (!first) out += ',';
                first = false;
                dumpString(out, key);
                out += ':';
                dumpInto(out, value);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& value : j) {
                if (!first) out += ',';
                first = false;
                dumpInto(out, value);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            dumpString(out, j.get_ref<const std::string&>());
            return;
        default:
            out += dumpWithLibrary(j);
            return;
    }
}

}  // namespace

std::string dump(const Json& j) {
    std::string out;
    dumpInto(out, j);
    return out;
}

}  // namespace kv::json
