/*
 * Quotes and shortens outside text for display; the functions share no state.
 */
#include "platform/runtime/text.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cctype>

namespace kv {

std::string inGuillemets(std::string_view name) {
    std::string out = "«";
    out += name;
    out += "»";
    return out;
}

std::string firstCodePoints(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a code point, so they are neither counted nor cut
        // at: "éa" with limit 1 skips the second byte and returns at i = 2, with é whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

std::string firstCharacters(std::string_view text, std::size_t limit) {
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    std::size_t count = 0;
    qsizetype end = 0;
    while (count < limit) {
        const qsizetype next = finder.toNextBoundary();
        // Text with fewer clusters than the limit goes back byte for byte, not through QString,
        // which would replace invalid UTF-8.
        if (next < 0) return std::string(text);
        end = next;
        ++count;
    }
    return s.left(end).toStdString();
}

std::string shortFingerprint(ByteView fingerprint) {
    std::string out;
    // A shorter fingerprint gives fewer pairs, an empty one an empty string.
    for (std::size_t i = 0; i < std::min<std::size_t>(8, fingerprint.size()); ++i) {
        if (i > 0) out += ':';
        for (char c : toHex(fingerprint.subspan(i, 1)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace kv
