#include "host/key_tables.h"

#include <gtest/gtest.h>

#include <optional>

namespace kv {
namespace {

// The server's table of virtual key codes: rows it shares with the VNC client and the ones it
// keeps for itself (Super for the command keys, Insert for help, Pause at F15, the ISO and JIS
// keys). The keys a Linux client sends as raw codes arrive as themselves: F5, F12, Menu, Pause.
TEST(KeyTables, VirtualKeyCodes) {
    struct Case {
        std::uint16_t code;
        std::optional<KeySym> sym;
    } cases[] = {
        {0, 'a'},      {10, 0xa7},   {36, 0xff0d},  {54, 0xffec},  {55, 0xffeb},  {63, {}},
        {93, 0xa5},    {96, 0xffc2}, {110, 0xff67}, {111, 0xffc9}, {113, 0xff13}, {114, 0xff63},
        {122, 0xffbe}, {127, {}},    {128, {}},     {0xffff, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys::forVirtualKey(c.code), c.sym) << c.code;
    int mapped = 0;
    for (int code = 0; code < 256; ++code) {
        mapped += keys::forVirtualKey(static_cast<std::uint16_t>(code)).has_value() ? 1 : 0;
    }
    EXPECT_EQ(mapped, 119);
}

}  // namespace
}  // namespace kv
