#pragma once

// What must hold for any input from a peer, whatever its bytes: decoding never crashes, and what
// decodes is written back in a stable form. Used by the bounded fuzz test and the libFuzzer target.

#include <string>

#include "protocol/messages/control_message.h"
#include "protocol/messages/video_records.h"

namespace kv::test {

// Whether every value of `written` is in `read` at the same place with the same value: a message
// written back may leave out unknown keys and nulls, but it may not change what it kept.
inline bool keptFrom(const json::Json& written, const json::Json& read) {
    if (written.is_object()) {
        if (!read.is_object()) return false;
        for (auto it = written.begin(); it != written.end(); ++it) {
            auto there = read.find(it.key());
            if (there == read.end() || !keptFrom(it.value(), *there)) return false;
        }
        return true;
    }
    if (written.is_array()) {
        if (!read.is_array() || read.size() != written.size()) return false;
        for (std::size_t i = 0; i < written.size(); ++i)
            if (!keptFrom(written[i], read[i])) return false;
        return true;
    }
    if (written.is_number() && read.is_number()) {
        if (!written.is_number_float() && !read.is_number_float()) return written == read;
        return written.get<double>() == read.get<double>();  // 1.0e0 may come back as 1
    }
    return written == read;
}

// Empty when the input behaves; otherwise what went wrong.
inline std::string checkControlMessage(ByteView input) {
    auto message = decodeControlMessage(input);
    if (!message) return message.error().message.empty() ? "a failure without description" : "";
    auto once = encodeControlMessage(*message);
    if (!once) return "a decoded message does not encode: " + once.error().message;
    if (!keptFrom(*json::parse(*once), *json::parse(input))) return "a value changed on the way";
    auto again = decodeControlMessage(*once);
    if (!again) return "a re-encoded message does not decode: " + again.error().message;
    if (again->index() != message->index()) return "the case changed on re-encoding";
    auto twice = encodeControlMessage(*again);
    if (!twice || *twice != *once) return "re-encoding is not stable";
    return {};
}

inline std::string checkVideoFormat(ByteView input) {
    auto format = VideoFormat::parse(input);
    if (!format) return {};
    auto bytes = format->serialized();
    if (!bytes) return "a parsed format cannot be written";
    // The parser reads exactly the writer's form, so writing gives back what it read.
    if (bytes->size() > input.size() || !std::equal(bytes->begin(), bytes->end(), input.begin()))
        return "a parsed format is written differently";
    if (VideoFormat::parse(*bytes) != format) return "a written format parses differently";
    return {};
}

inline std::string checkVideoFrame(ByteView input) {
    auto frame = VideoFrame::parse(input);
    if (!frame) return input.size() < VideoFrame::kHeaderSize ? "" : "a long enough frame fails";
    Bytes bytes = frame->serialized();
    if (bytes.size() != input.size() || bytes[0] != (input[0] & 1) ||
        !std::equal(bytes.begin() + 1, bytes.end(), input.begin() + 1))
        return "a parsed frame is written differently";
    if (VideoFrame::parse(bytes) != frame) return "a written frame parses differently";
    return {};
}

}  // namespace kv::test
