#pragma once

// Looks into the test's keyring with secret-tool, a client that is not ours.

#include <cstdio>
#include <string>

namespace kv::test {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output only
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

// Items matching the attributes ("name value name value ..."), in every collection, locked or not.
inline int keyringItemCount(const std::string& attributes) {
    auto r = runCommand("secret-tool search --all " + attributes + " 2>/dev/null");
    int count = 0;
    for (std::size_t at = 0; (at = r.output.find("\n[", at)) != std::string::npos; ++at) ++count;
    if (r.output.starts_with("[")) ++count;
    return count;
}

}  // namespace kv::test
