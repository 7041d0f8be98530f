// Runs against a private gnome-keyring (scripts/with-keyring.sh).

#include <gtest/gtest.h>

#include "platform/cloud/keychain_account_key.h"
#include "platform/keychain/keyring_stall.h"
#include "platform/keychain/secret_service_keychain.h"

namespace kv::cloud {
namespace {

TEST(KeychainAccountKeyKeyring, AKeyringThatTimesOutOnceKeepsTheAccountKey) {
    SecretServiceKeychain keychain({.timeout = std::chrono::seconds(3)});
    // The second argument lets this provider make a key when the keychain has none, which is the
    // case at the first call.
    KeychainAccountKey signIn(keychain, true);
    auto made = signIn.accountKey();
    ASSERT_TRUE(made);

    test::KeyringStall stall;
    ASSERT_TRUE(stall.ready());
    stall.drop(1);
    auto stalled = signIn.accountKey();
    // Had the timeout passed for an absent key, this provider could have made a second one, and
    // the comparison at the end would fail.
    ASSERT_FALSE(stalled) << "a slow answer is not a missing key";
    EXPECT_EQ(stalled.error(), AccountKeyProvider::Failure::unavailable);
    EXPECT_EQ(stall.dropped(), 1);

    auto after = signIn.accountKey();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *made) << "every field sealed so far stays readable";
}

}  // namespace
}  // namespace kv::cloud
