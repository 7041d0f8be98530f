/*
 * Converts HEVC streams between two framings of NAL units: Annex B start codes and 4-byte
 * big-endian lengths. The two splitters return views into the caller's buffer, which must stay
 * alive and unchanged while they are used; the converters and the parameter set search copy from
 * those views. A bad length refuses the whole stream, while Annex B input has no error result.
 */
#include "platform/codec/annexb.h"

#include <array>
#include <optional>

namespace kv::codec {

namespace {

// Position of the next 00 00 01 at or after from, or size when there is none.
std::size_t findStartCode(ByteView s, std::size_t from) {
    for (std::size_t i = from; i + 3 <= s.size(); ++i) {
        if (s[i + 2] > 1) {
            i += 2;  // none of the three bytes can start a code at i, i+1 or i+2
            continue;
        }
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return s.size();
}

}  // namespace

std::vector<ByteView> splitAnnexB(ByteView stream) {
    std::vector<ByteView> units;
    std::size_t code = findStartCode(stream, 0);
    while (code < stream.size()) {
        const std::size_t begin = code + 3;
        const std::size_t next = findStartCode(stream, begin);
        std::size_t end = next;
        // Zero bytes before a start code are the next code's leading zero or trailing padding.
        while (end > begin && stream[end - 1] == 0) --end;
        // Start codes with nothing or only zeros between them give no unit.
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
        code = next;
    }
    return units;
}

// out must not own the memory behind stream: growing it could leave the views dangling.
void appendAnnexBAsLengthPrefixed(Bytes& out, ByteView stream) {
    for (ByteView nal : splitAnnexB(stream)) {
        appendBE32(out, static_cast<std::uint32_t>(nal.size()));
        append(out, nal);
    }
}

Bytes annexBToLengthPrefixed(ByteView stream) {
    Bytes out;
    // A 3-byte start code grows by one byte when it becomes a length, so 16 spare bytes cover
    // sixteen such units.
    out.reserve(stream.size() + 16);
    appendAnnexBAsLengthPrefixed(out, stream);
    return out;
}

std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView stream) {
    std::vector<ByteView> units;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        if (stream.size() - pos < 4) return std::nullopt;
        const std::uint32_t length = readBE32(stream.data() + pos);
        pos += 4;
        // Compared with what is left, not as pos + length, so the sum cannot overflow. A length of
        // 0 passes and yields an empty unit.
        if (length > stream.size() - pos) return std::nullopt;
        units.push_back(stream.subspan(pos, length));
        pos += length;
    }
    return units;
}

std::optional<Bytes> lengthPrefixedToAnnexB(ByteView stream) {
    auto units = splitLengthPrefixed(stream);
    if (!units) return std::nullopt;
    Bytes out;
    // This is the exact size, since each 4-byte length is swapped for a 4-byte start code.
    out.reserve(stream.size());
    for (ByteView nal : *units) {
        append(out, std::array<std::uint8_t, 4>{0, 0, 0, 1});
        append(out, nal);
    }
    return out;
}

std::vector<Bytes> parameterSetsFromAnnexB(ByteView stream) {
    // Slots 0, 1 and 2 hold types 32, 33 and 34, which fixes the output order whatever the
    // stream's order.
    std::array<std::optional<Bytes>, 3> found;
    for (ByteView nal : splitAnnexB(stream)) {
        const int type = nalType(nal);
        if (isParameterSet(type) && !found[type - 32])
            found[type - 32] = Bytes(nal.begin(), nal.end());
    }
    std::vector<Bytes> sets;
    for (auto& s : found) {
        if (s) sets.push_back(std::move(*s));
    }
    return sets;
}

}  // namespace kv::codec
