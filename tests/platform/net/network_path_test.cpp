#include "platform/net/network_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/storage/temp_dir.h"

namespace kv {
namespace {

TEST(NetworkPath, LoopbackLeavesThroughLoopback) {
    EXPECT_EQ(outgoingInterface("127.0.0.1"), "lo");
    EXPECT_EQ(outgoingInterface("::ffff:127.0.0.1"), "lo");
    EXPECT_FALSE(routeUsesTunnel("127.0.0.1"));
    EXPECT_FALSE(outgoingInterface("iPad.local"));
    EXPECT_FALSE(outgoingInterface(""));
}

TEST(NetworkPath, TunnelsAreToldByTheirKernelDescription) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        bool tunnel;
    } cases[] = {
        {"eth0", {{"type", "1\n"}, {"flags", "0x1003\n"}}, false},
        {"wg0", {{"type", "65534\n"}, {"flags", "0x90\n"}}, true},
        {"tun0", {{"type", "65534\n"}, {"flags", "0x1091\n"}, {"tun_flags", "0x1001\n"}}, true},
        {"tap0", {{"type", "1\n"}, {"flags", "0x1003\n"}, {"tun_flags", "0x1002\n"}}, true},
        {"ppp0", {{"type", "512\n"}, {"flags", "0x10d1\n"}}, true},
        {"gre1", {{"type", "778\n"}, {"flags", "0x80\n"}}, true},
        {"missing", {}, false},
    };
    test::TempDir sys;
    for (const auto& c : cases) {
        if (c.files.empty()) continue;
        std::filesystem::create_directories(sys / c.name);
        for (const auto& [file, text] : c.files) std::ofstream(sys / c.name / file) << text;
    }
    for (const auto& c : cases)
        EXPECT_EQ(isTunnelInterface(c.name, sys.path().string()), c.tunnel) << c.name;
    EXPECT_FALSE(isTunnelInterface("../wg0", (sys / "eth0").string()));
    EXPECT_FALSE(isTunnelInterface("..", (sys / "wg0").string()));
}

}  // namespace
}  // namespace kv
