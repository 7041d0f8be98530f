#pragma once

// Pairing invite codes: ten symbols of an alphabet without look-alikes (no I, L, O, 0 or 1),
// written XXXXX-XXXXX. Both sides turn a code into the same 32-byte invite key, salted with the
// Mac's fingerprint so that one code means a different key on every Mac.

#include <string>
#include <string_view>

#include "platform/runtime/bytes.h"

namespace kv::InviteCode {

inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kSymbols = 10;
inline constexpr std::size_t kKeySize = 32;

// Each symbol is drawn uniformly from the system's secure random generator.
std::string generate();
// Upper-cased with full Unicode case mapping, then only alphabet symbols kept, in order: dashes
// and spaces vanish, and look-alikes are dropped rather than guessed at. Invalid UTF-8 becomes
// replacement characters, which are dropped too.
std::string normalize(std::string_view text);
// HKDF-SHA256 over the normalized code, salt = the Mac's fingerprint, info = the invite label.
Bytes deriveKey(std::string_view code, ByteView salt);

}  // namespace kv::InviteCode
