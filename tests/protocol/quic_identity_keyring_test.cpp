// Runs against a private gnome-keyring (scripts/with-keyring.sh).

#include <gtest/gtest.h>

#include "platform/keychain/keyring_stall.h"
#include "platform/keychain/keyring_tools.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/runtime/clock.h"
#include "protocol/quic_identity.h"

namespace kv {
namespace {

TEST(QUICIdentityKeyring, CreatedOnceKeptAsOneItemAndReplacedInPlace) {
    SecretServiceKeychain keychain({.service = std::string(QUICIdentity::kLabel)});
    QUICIdentity identity(keychain, SystemClock::shared());
    EXPECT_FALSE(identity.load());

    auto first = identity.loadOrCreate();
    ASSERT_TRUE(first);
    // A second keychain object reads the item back, so the pair must come from the keyring and not
    // from anything the first object holds in memory.
    SecretServiceKeychain reopened({.service = std::string(QUICIdentity::kLabel)});
    auto loaded = QUICIdentity(reopened, SystemClock::shared()).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->certificateHash, first->certificateHash);
    EXPECT_EQ(loaded->privateKey, first->privateKey);

    // Replacing twice would leave three items if create added one each time, and the count below
    // allows only one.
    ASSERT_TRUE(identity.create());
    ASSERT_TRUE(identity.create());
    auto latest = identity.load();
    ASSERT_TRUE(latest);
    EXPECT_NE(latest->certificateHash, first->certificateHash);

    const std::string attributes = "service it.korvaline.quic";
    EXPECT_EQ(test::keyringItemCount(attributes), 1);
    auto listing = test::runCommand("secret-tool search --all " + attributes + " 2>/dev/null");
    EXPECT_NE(listing.output.find("label = it.korvaline.quic"), std::string::npos)
        << listing.output;
}

TEST(QUICIdentityKeyring, AKeyringThatTimesOutOnceKeepsThePinnedCertificate) {
    // The short timeout limits how long each dropped request holds up the test.
    SecretServiceKeychain keychain(
        {.service = std::string(QUICIdentity::kLabel), .timeout = std::chrono::seconds(3)});
    QUICIdentity identity(keychain, SystemClock::shared());
    auto pinned = identity.loadOrCreate();
    ASSERT_TRUE(pinned);

    test::KeyringStall stall;
    ASSERT_TRUE(stall.ready());
    stall.drop(1);
    auto read = identity.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeychainError::unavailable);
    // Only one request is dropped. If loadOrCreate took the silence for an empty keyring and went
    // on to create, the later requests would get through and it would return a new identity, so a
    // false result shows that it stopped after the failed read.
    stall.drop(1);
    EXPECT_FALSE(identity.loadOrCreate()) << "no identity this time, and no new one";
    EXPECT_EQ(stall.dropped(), 2);

    // With the keyring answering again, the hash must be the pinned one, which shows that neither
    // failure overwrote the item.
    auto after = identity.loadOrCreate();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->certificateHash, pinned->certificateHash);
    EXPECT_EQ(test::keyringItemCount("service it.korvaline.quic"), 1);
}

}  // namespace
}  // namespace kv
