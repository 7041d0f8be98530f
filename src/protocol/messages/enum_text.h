#pragma once

// Text forms of the string enumerations carried in control messages: the same names that their
// JSON form uses, so a value read from a setting or a log line means what it means on the wire.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace kv {

template <json::NamedEnum E>
std::optional<E> fromText(std::string_view text) {
    return json::enumFromName<E>(text);
}

// Empty for a value outside the enumeration, which only a cast can make.
template <json::NamedEnum E>
std::string_view toText(E value) {
    const auto& names = json::EnumNames<E>::names;
    auto index = static_cast<std::size_t>(value);
    return index < names.size() ? names[index] : std::string_view{};
}

// Every value, in declaration order.
template <json::NamedEnum E>
std::vector<E> allValues() {
    return json::allCases<E>();
}

}  // namespace kv
