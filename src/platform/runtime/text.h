#pragma once

// How names, fingerprints and other outside text appear in messages and logs: names quoted the
// Italian way and cut without splitting a character, fingerprints in their short form.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime/bytes.h"

namespace kv {

// «name»
std::string inGuillemets(std::string_view name);

// The first `limit` code points of UTF-8 text; the cut never splits a code point.
std::string firstCodePoints(std::string_view text, std::size_t limit);
// The first `limit` user-perceived characters (grapheme clusters), for names shown to people.
std::string firstCharacters(std::string_view text, std::size_t limit);

// "AB:CD:…": the first 8 bytes of a fingerprint, as people compare it beside a pairing code.
std::string shortFingerprint(ByteView fingerprint);

}  // namespace kv
