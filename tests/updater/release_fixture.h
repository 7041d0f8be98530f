#pragma once

// Bundles, keys and release archives made the way a release is made: openssl for the keys and
// signatures, scripts/pack-release.sh and GNU tar for the archives, python3's tarfile for the
// archives no packer would make.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/storage/temp_dir.h"

namespace kv::updater::test {

namespace fs = std::filesystem;

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, or a failed test when it exits non-zero.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

inline void writeText(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using TempFolder = kv::test::TempDir;

inline fs::path makeKey(const fs::path& file) {
    run("openssl genpkey -algorithm ed25519 -out " + shellQuote(file.string()) + " 2>&1");
    return file;
}

inline std::string publicHex(const fs::path& key) {
    std::string hex = run("openssl pkey -in " + shellQuote(key.string()) +
                          " -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n'");
    return hex;
}

// A small bundle: the program, a resource, a folder, a link inside, and Info.json.
inline fs::path makeBundle(const fs::path& at, const std::string& build,
                           const std::string& identifier = "it.korvaline.remote") {
    fs::create_directories(at / "bin");
    fs::create_directories(at / "resources" / "icons");
    writeText(at / "bin" / "korvaline", "#!/bin/sh\necho build " + build + "\n", 0755);
    writeText(at / "resources" / "icons" / "icon.svg", "<svg/>");
    writeText(at / "resources" / "notes.txt", std::string(3000, 'n'));
    fs::create_symlink("icons/icon.svg", at / "resources" / "current.svg");
    std::string info = "{\"CFBundleVersion\": \"" + build +
                       "\", \"CFBundleShortVersionString\": \"2." + build + "\"";
    if (!identifier.empty()) info += ", \"CFBundleIdentifier\": \"" + identifier + "\"";
    writeText(at / "Info.json", info + "}\n");
    for (const auto& d : {at, at / "bin", at / "resources", at / "resources" / "icons"})
        ::chmod(d.c_str(), 0755);
    return at;
}

inline std::string packScript() { return std::string(KV_SOURCE_DIR) + "/scripts/pack-release.sh"; }

inline void signBundle(const fs::path& bundle, const fs::path& key) {
    run(packScript() + " sign " + shellQuote(bundle.string()) + " " + shellQuote(key.string()));
}

// Signs and packs; the release archive's path.
inline fs::path packBundle(const fs::path& bundle, const fs::path& key, const fs::path& out) {
    run(packScript() + " pack " + shellQuote(bundle.string()) + " " + shellQuote(key.string()) +
        " " + shellQuote(out.string()));
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().extension() == ".xz") return e.path();
    }
    ADD_FAILURE() << "no archive in " << out;
    return {};
}

// Runs python3 with this program, the arguments after it.
inline void python(const std::string& program, const std::string& args = "") {
    const fs::path file =
        fs::path(::testing::TempDir()) / ("kv-updater-" + std::to_string(::getpid()) + ".py");
    writeText(file, program);
    run("python3 " + shellQuote(file.string()) + " " + args + " 2>&1");
    fs::remove(file);
}

}  // namespace kv::updater::test
