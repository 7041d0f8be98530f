// Runs against a private gnome-keyring (scripts/with-keyring.sh).

#include <gtest/gtest.h>

#include "platform/keychain/keyring_stall.h"
#include "platform/keychain/keyring_tools.h"
#include "platform/keychain/secret_service_keychain.h"

namespace kv {
namespace {

using test::keyringItemCount;
using test::runCommand;

// A read as one comparable text: the item's text, or what kept it from being one.
std::string outcome(const Result<std::optional<std::string>, KeychainError>& read) {
    // The errors and a missing item get separate markers, so a test can tell a keyring that failed
    // from one that has nothing. No test may store a text equal to a marker.
    if (!read) return read.error() == KeychainError::unavailable ? "<unavailable>" : "<not text>";
    return read->value_or("<missing>");
}

// Counts in the keyring itself, not through the class under test, so leftover duplicates show up.
// Without synchronizable it counts items with either flag. Names and values are separated by
// spaces, so the account must contain none.
int itemCount(const std::string& account, const char* synchronizable = nullptr) {
    std::string attributes =
        "xdg:schema it.korvaline.Keychain service it.korvaline account " + account;
    if (synchronizable) attributes += std::string(" synchronizable ") + synchronizable;
    return keyringItemCount(attributes);
}

TEST(SecretServiceKeychain, SavedTextsReadBackExactly) {
    SecretServiceKeychain keychain;
    // The empty text must come back as an item, not as missing. The last one needs its length of
    // 10, or it would end at the NUL.
    const std::string texts[] = {"plain", "", "città 🔑 ключ", std::string("nul\0inside", 10)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(keychain.save(text, "round-trip", false));
        EXPECT_EQ(outcome(keychain.read("round-trip")), text);
        // Every text is saved to the same account, so a count of one shows that each save replaced
        // the one before.
        EXPECT_EQ(itemCount("round-trip"), 1);
    }
    EXPECT_TRUE(keychain.remove("round-trip"));
    EXPECT_EQ(outcome(keychain.read("round-trip")), "<missing>");
    EXPECT_EQ(itemCount("round-trip"), 0);
    EXPECT_TRUE(keychain.remove("round-trip"));  // nothing there is not an error
    EXPECT_EQ(outcome(keychain.read("never-saved")), "<missing>");
}

TEST(SecretServiceKeychain, EitherFlagFindsTheItemAndASaveLeavesOne) {
    SecretServiceKeychain keychain;
    ASSERT_TRUE(keychain.save("shared", "mac-profiles-v1", true));
    EXPECT_EQ(outcome(keychain.read("mac-profiles-v1")), "shared");
    EXPECT_EQ(itemCount("mac-profiles-v1", "true"), 1);

    // Saving with the other flag must also clear the item stored under the first. The count for
    // "false" alone would miss a leftover, hence the second count over both flags.
    ASSERT_TRUE(keychain.save("local", "mac-profiles-v1", false));
    EXPECT_EQ(outcome(keychain.read("mac-profiles-v1")), "local");
    EXPECT_EQ(itemCount("mac-profiles-v1", "false"), 1);
    EXPECT_EQ(itemCount("mac-profiles-v1"), 1);

    ASSERT_TRUE(keychain.save("shared again", "mac-profiles-v1", true));
    EXPECT_EQ(itemCount("mac-profiles-v1", "true"), 1);
    EXPECT_EQ(itemCount("mac-profiles-v1"), 1);

    // Neither read nor remove takes the flag, so both must find the item whichever way it was
    // saved.
    EXPECT_TRUE(keychain.remove("mac-profiles-v1"));
    EXPECT_EQ(itemCount("mac-profiles-v1"), 0);
}

TEST(SecretServiceKeychain, ReadsWhatAnotherClientStoredUnlessItIsNotUtf8) {
    SecretServiceKeychain keychain;
    // The bytes are the format string of the shell's printf, which turns octal escapes into raw
    // bytes: \377 becomes 0xFF. They must therefore hold no single quote or percent sign. The
    // attributes have to match those the keychain looks up.
    auto store = [](const char* bytes, const char* account) {
        std::string command = std::string("printf '") + bytes +
                              "' | secret-tool store --label=other xdg:schema "
                              "it.korvaline.Keychain service it.korvaline account " +
                              account + " synchronizable false";
        return runCommand(command).status;
    };
    ASSERT_EQ(store("from elsewhere", "foreign"), 0);
    EXPECT_EQ(outcome(keychain.read("foreign")), "from elsewhere");

    // In order: bytes that never occur in UTF-8, an overlong form of the slash, the surrogate
    // U+D800, and a three-byte character cut after two bytes.
    for (const char* bytes : {"\\377\\376", "\\300\\257", "\\355\\240\\200", "ab\\342\\202"}) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(store(bytes, "not-text"), 0);
        EXPECT_EQ(outcome(keychain.read("not-text")), "<not text>");
    }
}

TEST(SecretServiceKeychain, ServicesAndAccountsDoNotMeet) {
    SecretServiceKeychain app;
    SecretServiceKeychain quic({.service = "it.korvaline.quic"});
    ASSERT_TRUE(app.save("app", "same-account", false));
    ASSERT_TRUE(quic.save("quic", "same-account", false));
    // This account is a prefix of the other one, so a lookup that matched loosely would find the
    // wrong item.
    ASSERT_TRUE(app.save("prefix", "same", false));
    EXPECT_EQ(outcome(app.read("same-account")), "app");
    EXPECT_EQ(outcome(quic.read("same-account")), "quic");
    EXPECT_EQ(outcome(quic.read("same")), "<missing>");

    EXPECT_TRUE(app.remove("same-account"));
    EXPECT_EQ(outcome(app.read("same-account")), "<missing>");
    EXPECT_EQ(outcome(quic.read("same-account")), "quic");
    EXPECT_EQ(outcome(app.read("same")), "prefix");

    // An account is a C string to the service: a NUL would quietly name a shorter account.
    EXPECT_FALSE(app.save("x", std::string("same\0suffix", 11), false));
    // The refusal is reported as unavailable, not as missing, and the item under the shorter name
    // stays as it was.
    EXPECT_EQ(outcome(app.read(std::string("same\0suffix", 11))), "<unavailable>");
    EXPECT_EQ(outcome(app.read("same")), "prefix");
}

TEST(SecretServiceKeychain, AKeyringThatDoesNotAnswerIsNotAMissingItem) {
    SecretServiceKeychain keychain({.timeout = std::chrono::seconds(3)});
    // Saved before any drop is armed, so the item is known to exist when the read fails.
    ASSERT_TRUE(keychain.save("kept", "stalled", false));
    test::KeyringStall stall;
    ASSERT_TRUE(stall.ready());

    stall.drop(1);
    EXPECT_EQ(outcome(keychain.read("stalled")), "<unavailable>");
    // Shows that the read failed because its call was lost, and not for some other reason.
    EXPECT_EQ(stall.dropped(), 1);
    stall.drop(1);
    // Even for an account that was never saved, silence must not be reported as missing: a caller
    // could take that as leave to create a new secret.
    EXPECT_EQ(outcome(keychain.read("never-saved")), "<unavailable>");
    EXPECT_EQ(outcome(keychain.read("stalled")), "kept") << "the next call is answered again";
    EXPECT_EQ(outcome(keychain.read("never-saved")), "<missing>");
}

}  // namespace
}  // namespace kv
