#pragma once

#include <cstdio>
#include <string>

namespace kv::test {

// What a shell command prints on its standard output (all of it, bytes as they come); empty
// when it cannot be started. Its exit status is not looked at: callers check what it printed.
inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
        ::pclose(p);
    }
    return output;
}

}  // namespace kv::test
