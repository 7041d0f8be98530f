#pragma once

// HEVC streams made by ffmpeg (lavfi testsrc2 through libx265), cut into the records a computer
// sends, and ffmpeg's own decode of them to compare pictures with.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codec/annexb.h"
#include "platform/storage/temp_dir.h"
#include "protocol/messages/video_records.h"

namespace kv::test {

struct HevcRecords {
    int width = 0;
    int height = 0;
    // One entry per access unit; a keyframe's entry has the parameter sets before it.
    struct Unit {
        std::vector<Bytes> parameterSets;
        VideoFrame frame;
    };
    std::vector<Unit> units;
    // ffmpeg's decode, one packed 8-bit YUV 4:2:0 picture per unit.
    std::vector<Bytes> pictures;

    VideoFormat format(std::size_t unit) const {
        return {width, height, units[unit].parameterSets};
    }
    bool ok() const { return !units.empty() && units.size() == pictures.size(); }
};

inline Bytes readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Cuts an Annex B stream into access units: a unit starts at a slice that is the first of its
// picture; the parameter sets before a keyframe go with it.
inline std::vector<HevcRecords::Unit> recordsFromAnnexB(ByteView stream) {
    std::vector<HevcRecords::Unit> units;
    std::vector<Bytes> sets;
    Bytes prefix;  // other non-VCL units (SEI) waiting for their picture
    for (ByteView nal : codec::splitAnnexB(stream)) {
        const int type = codec::nalType(nal);
        if (type < 0 || nal.size() < 3) continue;
        if (codec::isParameterSet(type)) {
            sets.emplace_back(nal.begin(), nal.end());
            continue;
        }
        if (type >= 32) {
            if (type == 39) {
                appendBE32(prefix, static_cast<std::uint32_t>(nal.size()));
                append(prefix, nal);
            }
            continue;
        }
        const bool firstSlice = (nal[2] & 0x80) != 0;
        if (firstSlice || units.empty()) {
            HevcRecords::Unit unit;
            unit.frame.isKeyframe = codec::isIdr(type);
            unit.frame.timestamp = units.size();
            if (unit.frame.isKeyframe) unit.parameterSets = std::move(sets);
            sets.clear();
            unit.frame.data = std::move(prefix);
            prefix.clear();
            units.push_back(std::move(unit));
        }
        appendBE32(units.back().frame.data, static_cast<std::uint32_t>(nal.size()));
        append(units.back().frame.data, nal);
    }
    return units;
}

// `frames` pictures of testsrc2 at width × height, an IDR every `keyint` frames, no B-frames.
inline HevcRecords makeHevcRecords(int width, int height, int frames, int keyint) {
    HevcRecords records;
    records.width = width;
    records.height = height;
    TempDir dir;
    const std::string hevc = (dir / "s.hevc").string();
    const std::string yuv = (dir / "s.yuv").string();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string k = std::to_string(keyint);
    const std::string encode = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                               ":rate=30 -frames:v " + std::to_string(frames) +
                               " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -x265-params "
                               "log-level=error:bframes=0:scenecut=0:open-gop=0:keyint=" +
                               k + ":min-keyint=" + k + " -f hevc '" + hevc + "'";
    const std::string decode = "ffmpeg -nostdin -v error -y -c:v hevc -i '" + hevc +
                               "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'";
    if (std::system(encode.c_str()) != 0 || std::system(decode.c_str()) != 0) return records;
    records.units = recordsFromAnnexB(readWhole(hevc));
    const Bytes all = readWhole(yuv);
    const std::size_t pictureSize =
        static_cast<std::size_t>(width) * height + 2 * (((width + 1) / 2) * ((height + 1) / 2));
    for (std::size_t at = 0; at + pictureSize <= all.size(); at += pictureSize) {
        records.pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                      all.begin() + static_cast<std::ptrdiff_t>(at + pictureSize));
    }
    return records;
}

}  // namespace kv::test
