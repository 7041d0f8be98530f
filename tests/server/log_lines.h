#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "platform/storage/storage.h"

namespace kv::test {

// The messages of a log file in the storage directory, without the time stamp and process part.
inline std::vector<std::string> logMessages(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(storageDirectory() / file);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

// The messages written since `before` messages were there.
inline std::vector<std::string> logMessagesSince(const std::string& file, std::size_t before) {
    auto all = logMessages(file);
    return {all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end()};
}

}  // namespace kv::test
