#pragma once

// Checks HEVC output with ffprobe, a decoder we did not write.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codec/annexb.h"
#include "platform/runtime/bytes.h"
#include "platform/storage/temp_dir.h"

namespace kv::test {

struct Probe {
    bool ran = false;
    int width = 0;
    int height = 0;
    int frames = 0;
    std::string errors;  // whatever the decoder complained about
};

// Decodes a whole Annex B stream and reports the picture size and the frames it decoded.
inline Probe probeHevc(const Bytes& annexB) {
    TempDir dir;
    Probe probe;
    if (dir.path().empty()) return probe;
    const std::string stream = (dir / "stream.hevc").string();
    const std::string errors = (dir / "errors.txt").string();
    std::ofstream(stream, std::ios::binary)
        .write(reinterpret_cast<const char*>(annexB.data()),
               static_cast<std::streamsize>(annexB.size()));
    const std::string command =
        "ffprobe -v error -f hevc -count_frames -select_streams v:0 "
        "-show_entries stream=width,height,nb_read_frames -of csv=p=0 '" +
        stream + "' 2>'" + errors + "'";
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 256> line{};
        std::string out;
        while (fgets(line.data(), line.size(), p)) out += line.data();
        probe.ran = pclose(p) == 0;
        std::sscanf(out.c_str(), "%d,%d,%d", &probe.width, &probe.height, &probe.frames);
    }
    std::stringstream ss;
    ss << std::ifstream(errors).rdbuf();
    probe.errors = ss.str();
    return probe;
}

// Builds an Annex B stream the way a receiver would: the parameter sets before each keyframe
// that brought them, then the frame's NAL units.
class AnnexBStream {
  public:
    void addParameterSets(const std::vector<Bytes>& sets) {
        for (const auto& s : sets) appendUnit(s);
    }
    // False when the frame is not a well-formed length-prefixed sequence.
    bool addFrame(ByteView lengthPrefixed) {
        auto units = codec::splitLengthPrefixed(lengthPrefixed);
        if (!units || units->empty()) return false;
        for (ByteView u : *units) appendUnit(u);
        return true;
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    void appendUnit(ByteView unit) {
        append(bytes_, std::array<std::uint8_t, 4>{0, 0, 0, 1});
        append(bytes_, unit);
    }
    Bytes bytes_;
};

// The NAL unit types of a length-prefixed frame.
inline std::vector<int> nalTypes(ByteView lengthPrefixed) {
    std::vector<int> types;
    if (auto units = codec::splitLengthPrefixed(lengthPrefixed)) {
        for (ByteView u : *units) types.push_back(codec::nalType(u));
    }
    return types;
}

}  // namespace kv::test
