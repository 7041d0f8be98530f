/*
 * Draws pairing codes and turns a typed code back into key material; deriveKey() normalizes first,
 * so a code typed in lower case or without its dash gives the same key.
 */
#include "server/invite_code.h"

#include <QString>

#include "platform/crypto/crypto.h"
#include "protocol/labels.h"

namespace kv::InviteCode {

std::string generate() {
    // 248 = 8 * 31: bytes at or above it are redrawn, so every symbol is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
    std::string symbols;
    while (symbols.size() < kSymbols) {
        for (std::uint8_t b : crypto::randomBytes(kSymbols)) {
            // The second test stops at ten symbols, although a further batch may hold more usable
            // bytes. Byte 35 gives 35 % 31 = 4, an E; byte 250 is skipped.
            if (b >= kLimit || symbols.size() == kSymbols) continue;
            symbols += kAlphabet[b % kAlphabet.size()];
        }
    }
    return symbols.substr(0, 5) + "-" + symbols.substr(5);
}

std::string normalize(std::string_view text) {
    const QString upper =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper();
    std::string out;
    for (QChar c : upper) {
        const char16_t u = c.unicode();
        if (u < 0x80 && kAlphabet.find(static_cast<char>(u)) != std::string_view::npos)
            out += static_cast<char>(u);
    }
    return out;
}

Bytes deriveKey(std::string_view code, ByteView salt) {
    return crypto::hkdfSha256(asBytes(normalize(code)), salt, asBytes(labels::kInviteKey),
                              kKeySize);
}

}  // namespace kv::InviteCode
