#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/json/json.h"

namespace kv::test {

// Reads a known-answer file from the shared vectors folder (KV_VECTORS_DIR, overridable at run
// time with the environment variable of the same name).
inline json::Json loadVectors(const std::string& file) {
    const char* env = std::getenv("KV_VECTORS_DIR");
    std::string path = std::string(env ? env : KV_VECTORS_DIR) + "/" + file;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::Json::parse(ss.str());
}

inline Bytes hex(const std::string& s) {
    auto b = fromHex(s);
    if (!b) throw std::runtime_error("bad hex in vectors: " + s.substr(0, 16));
    return *b;
}

}  // namespace kv::test
