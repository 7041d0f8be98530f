// The updater's two heavy steps beside the system's own tools, in turns in the same run:
// `sha256Hex` of a 256 MiB file beside sha256sum, and preparing a 100 MiB release archive
// (digest, the reading pass, unpacking beside the installed copy, verifying the copy) beside
// `tar -xJf` of the same archive.
//   update_bench [rounds, 5 unless given] [--prepare-only]
// Prints each median wall time and the ratios round by round (goals: at most 1.1 and 2.5).
// --prepare-only runs the preparation alone, after a line "ready" once the archive is packed, for
// a profiler to attach to (perf record -p): the packing would drown it.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "figures.h"
#include "platform/storage/temp_dir.h"
#include "updater/update_installer.h"

namespace kv {
namespace {

using bench::median;
using bench::seconds;
namespace fs = std::filesystem;

// Incompressible bytes, as compiled code and compressed resources mostly are.
void writeRandom(const fs::path& file, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < size; written += block.size() * 8) {
        for (auto& w : block) w = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size() * 8, size - written)));
    }
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

double timed(const std::function<bool()>& step) {
    const double start = seconds();
    if (!step()) {
        std::fprintf(stderr, "a step failed\n");
        std::exit(1);
    }
    return seconds() - start;
}

int run(int rounds, bool prepareOnly) {
    test::TempDir dir;
    const auto big = dir / "big.bin";
    if (!prepareOnly) writeRandom(big, 256u << 20, 1);
    std::vector<double> ours, reference;
    for (int round = 0; round < rounds && !prepareOnly; ++round) {
        ours.push_back(timed([&] { return updater::UpdateInstaller::sha256Hex(big).ok(); }));
        reference.push_back(
            timed([&] { return sh("sha256sum '" + big.string() + "' >/dev/null"); }));
    }
    const std::vector<double> hashOursRounds = ours, hashReferenceRounds = reference;
    fs::remove(big);

    // A bundle of 100 MiB in files of 1 to 8 MiB, signed and packed as a release is.
    const auto bundle = dir / "src" / "Korvaline.app";
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "lib");
    std::size_t total = 0;
    for (int i = 0; total < (100u << 20); ++i) {
        const std::size_t size = std::min<std::size_t>((1u + i % 8) << 20, (100u << 20) - total);
        writeRandom(bundle / (i == 0 ? "bin/korvaline" : "lib/part" + std::to_string(i)), size,
                    10 + i);
        total += size;
    }
    ::chmod((bundle / "bin" / "korvaline").c_str(), 0755);
    std::ofstream(bundle / "Info.json")
        << R"({"CFBundleIdentifier": "it.korvaline.remote", "CFBundleVersion": "42"})";
    const std::string d = dir.path().string();
    if (!sh("cd '" + d +
            "' && openssl genpkey -algorithm ed25519 -out key.pem && XZ_OPT='-1 -T4' " +
            KV_SOURCE_DIR +
            "/scripts/pack-release.sh pack src/Korvaline.app key.pem out >/dev/null"))
        return 1;
    const std::string team = [&] {
        FILE* p = ::popen(("openssl pkey -in '" + d +
                           "/key.pem' -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d "
                           "' \\n'")
                              .c_str(),
                          "r");
        char buffer[80] = {};
        const std::size_t n = std::fread(buffer, 1, 64, p);
        ::pclose(p);
        return std::string(buffer, n);
    }();
    updater::Prepared prepared;
    prepared.archive = dir / "out" / "Korvaline-42.tar.xz";
    prepared.workDir = dir / "out";
    prepared.release.build = 42;
    prepared.release.size = static_cast<std::int64_t>(fs::file_size(prepared.archive));
    prepared.release.sha256 = updater::UpdateInstaller::sha256Hex(prepared.archive).value();
    fs::create_directories(dir / "installed" / "Korvaline.app");
    fs::create_directories(dir / "plain");
    ours.clear();
    reference.clear();
    if (prepareOnly) {
        std::printf("ready\n");
        std::fflush(stdout);
    }
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(timed([&] {
            auto r = updater::UpdateInstaller::prepareNow(prepared, team, "it.korvaline.remote",
                                                          dir / "installed" / "Korvaline.app",
                                                          [](const std::string&) {});
            if (!r || !r->stagingDir) return false;
            fs::remove_all(*r->stagingDir);
            return true;
        }));
        if (prepareOnly) continue;
        reference.push_back(timed([&] {
            const bool ok = sh("tar -C '" + d + "/plain' -xJf '" + prepared.archive.string() + "'");
            fs::remove_all(dir / "plain" / "Korvaline.app");
            return ok;
        }));
    }
    if (prepareOnly) {
        std::printf("load average %s\nprepare: %.3f s (median of %d)\n",
                    bench::loadAverage().c_str(), median(ours), rounds);
        return 0;
    }
    const double prepareOurs = median(ours), prepareReference = median(reference);
    std::printf("load average %s\n", bench::loadAverage().c_str());
    std::printf("sha256Hex of 256 MiB: %.3f s, sha256sum %.3f s (medians)\n",
                median(hashOursRounds), median(hashReferenceRounds));
    bench::printRatio("sha256Hex / sha256sum", hashOursRounds, hashReferenceRounds,
                      " (goal <= 1.1)");
    std::printf("prepare of a %.0f MiB tar.xz: %.3f s, tar -xJf %.3f s (medians)\n",
                static_cast<double>(prepared.release.size) / (1 << 20), prepareOurs,
                prepareReference);
    bench::printRatio("prepare / tar -xJf", ours, reference, " (goal <= 2.5)");
    return 0;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    int rounds = 5;
    bool prepareOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--prepare-only")
            prepareOnly = true;
        else
            rounds = std::atoi(argv[i]);
    }
    return kv::run(std::max(kv::bench::kMinRounds, rounds), prepareOnly);
}
