#pragma once

// Enumerations with values travel as {"caseName": {...}}. They are held as a std::variant of one
// struct per case; each struct names its own case (kName), so the order of the variant is the
// only table of names and the writer and the reader cannot disagree about it.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/json/json.h"

namespace kv::cases {

template <class V, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> namesOf(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, V>::kName...};
}

// The case names of variant V, in declaration order.
template <class V>
inline constexpr std::array<std::string_view, std::variant_size_v<V>> kNames =
    namesOf<V>(std::make_index_sequence<std::variant_size_v<V>>{});

// The values of one case, specialised next to the variant's codec:
//   static void write(json::ObjectWriter&, const T&);
//   static T read(const json::ObjectReader&);
// Cases without values need none.
template <class T>
struct Values;

template <class V>
json::Json encode(const V& value) {
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            json::ObjectWriter w;
            if constexpr (!std::is_empty_v<T>) Values<T>::write(w, c);
            return json::makeCase(T::kName, w.take());
        },
        value);
}

template <class V, std::size_t I>
V readCase(const json::ObjectReader& r) {
    using T = std::variant_alternative_t<I, V>;
    if constexpr (std::is_empty_v<T>)
        return V(std::in_place_index<I>);
    else
        return V(std::in_place_index<I>, Values<T>::read(r));
}

template <class V, std::size_t... I>
constexpr auto readersOf(std::index_sequence<I...>) {
    return std::array<V (*)(const json::ObjectReader&), sizeof...(I)>{&readCase<V, I>...};
}

// Throws json::DecodeFailure; the public entry points turn that into a Result.
template <class V>
V decode(const json::Json& j) {
    static constexpr auto readers =
        readersOf<V>(std::make_index_sequence<std::variant_size_v<V>>{});
    auto match = json::matchCase(j, kNames<V>);
    return readers[match.index](json::ObjectReader(match.value));
}

}  // namespace kv::cases
