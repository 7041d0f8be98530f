/*
 * Checks that a role is read back from the stored defaults only on an exact match, using a
 * defaults file in a temporary directory.
 */
#include <gtest/gtest.h>

#include "app/mac_role.h"
#include "platform/defaults/user_defaults.h"
#include "platform/storage/temp_dir.h"

namespace kv {
namespace {

TEST(MacRole, OnlyTheExactRawValuesAreARole) {
    test::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    EXPECT_EQ(MacRoles::stored(defaults), std::nullopt);
    const struct {
        const char* stored;
        std::optional<MacRole> role;
    } cases[] = {{"server", MacRole::server}, {"client", MacRole::client}, {"Server", std::nullopt},
                 {"", std::nullopt},          {"server ", std::nullopt},   {"none", std::nullopt}};
    // Each case overwrites the one before under the same key. A capital letter or a trailing space
    // is enough to lose the role.
    for (const auto& c : cases) {
        ASSERT_TRUE(defaults.setString(MacRoles::kKey, c.stored));
        EXPECT_EQ(MacRoles::stored(defaults), c.role) << c.stored;
    }
    // Another type under the key is no role either.
    ASSERT_TRUE(defaults.setBool(MacRoles::kKey, true));
    // The boolean has replaced the last string, so this reads a value of the wrong type, not a
    // missing key.
    EXPECT_EQ(MacRoles::stored(defaults), std::nullopt);
}

}  // namespace
}  // namespace kv
