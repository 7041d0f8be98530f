#pragma once

#include <string_view>

// The secure channel binds every hash, signature and derived key to its purpose with one of these
// fixed ASCII labels. They are protocol constants: every device must use exactly these bytes, so
// they never change (docs/PROTOCOL.md lists them).
namespace kv::labels {

inline constexpr std::string_view kAccessKeyID = "korvaline access key v1";        // 23
inline constexpr std::string_view kInviteKey = "korvaline invite v1";              // 19
inline constexpr std::string_view kServerAuth = "korvaline server auth v2";        // 24
inline constexpr std::string_view kClientAuth = "korvaline client auth v2";        // 24
inline constexpr std::string_view kPairingCode = "korvaline pairing code v2";      // 25
inline constexpr std::string_view kClientToServerKey = "korvaline session key client->server v2";  // 39
inline constexpr std::string_view kServerToClientKey = "korvaline session key server->client v2";  // 39
inline constexpr std::string_view kKeyUpdate = "korvaline key update v1";          // 23

static_assert(kAccessKeyID.size() == 23 && kInviteKey.size() == 19 && kServerAuth.size() == 24 &&
              kClientAuth.size() == 24 && kPairingCode.size() == 25 &&
              kClientToServerKey.size() == 39 && kServerToClientKey.size() == 39 &&
              kKeyUpdate.size() == 23);

}  // namespace kv::labels
