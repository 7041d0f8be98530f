#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/runtime/bytes.h"

namespace kv::codec {

// HEVC NAL unit types this code cares about.
enum class NalType : std::uint8_t {
    idrWithRadl = 19,
    idrNoLeadingPictures = 20,
    cra = 21,
    vps = 32,
    sps = 33,
    pps = 34,
};

// The type of a NAL unit from its two-byte header; nothing useful for fewer than 2 bytes.
inline int nalType(ByteView nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3f; }
inline bool isParameterSet(int type) { return type >= 32 && type <= 34; }
inline bool isIdr(int type) { return type == 19 || type == 20; }

// The NAL units of an Annex B stream (start codes of 3 or 4 bytes), as views into it, without
// their start codes and trailing zero bytes. Bytes before the first start code are ignored.
std::vector<ByteView> splitAnnexB(ByteView stream);

// Annex B to NAL units each preceded by its length as a 4-byte big-endian number.
Bytes annexBToLengthPrefixed(ByteView stream);
void appendAnnexBAsLengthPrefixed(Bytes& out, ByteView stream);

// The NAL units of a length-prefixed stream; nothing when a length runs past the end.
std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView stream);

// Length-prefixed to Annex B with 4-byte start codes; nothing when a length runs past the end.
std::optional<Bytes> lengthPrefixedToAnnexB(ByteView stream);

// The VPS, SPS and PPS found in an Annex B stream, in that order, each a bare NAL unit; when a
// type appears more than once, its first occurrence.
std::vector<Bytes> parameterSetsFromAnnexB(ByteView stream);

}  // namespace kv::codec
