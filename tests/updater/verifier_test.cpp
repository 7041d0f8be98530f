/*
 * Checks that a signed bundle is accepted and that a changed, wrongly signed or mismatched one is
 * refused with an exact message. The fixture makes a key and takes its public hex as the team
 * identifier, which verify() holds against the signer. The failure table signs one good bundle,
 * copies it for each case, applies that case's change to the copy and compares the error text. The
 * last test needs no bundle: it checks where links lead, first directly and then through
 * parseManifest().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "release_fixture.h"
#include "updater/manifest.h"
#include "updater/update_verifier.h"

namespace kv::updater {
namespace {

using namespace test;

class VerifierTest : public ::testing::Test {
  protected:
    // Declaration order matters: members are initialised top to bottom, and the key needs the
    // folder as the team needs the key.
    TempFolder tmp;
    fs::path key = makeKey(tmp.path() / "key.pem");
    std::string team = publicHex(key);
};

TEST_F(VerifierTest, ASignedBundlePassesAndNamesItsKey) {
    const auto bundle = makeBundle(tmp.path() / "Korvaline.app", "42");
    EXPECT_FALSE(UpdateVerifier::teamIdentifierOf(bundle));
    EXPECT_EQ(UpdateVerifier::verify(bundle, team, "it.korvaline.remote", 42).error().text(),
              "firma assente");
    // Signing comes after the checks above, so they see the same bundle while it still has no
    // signature.
    signBundle(bundle, key);
    EXPECT_EQ(UpdateVerifier::teamIdentifierOf(bundle), team);
    EXPECT_TRUE(UpdateVerifier::verify(bundle, team, "it.korvaline.remote", 42));
    // A build-tree run has no bundle, so no key: no update can start.
    EXPECT_FALSE(UpdateVerifier::ownTeamIdentifier());
}

TEST_F(VerifierTest, EachChangeAfterSigningFails) {
    const auto otherKey = makeKey(tmp.path() / "other.pem");
    struct Case {
        const char* what;
        // A std::function, because some changes capture the fixture or the other key and so cannot
        // be plain function pointers.
        std::function<void(const fs::path&)> change;
        std::string text;  // expected failure text
    };
    const Case cases[] = {
        {"an extra file", [](const fs::path& b) { writeText(b / "bin" / "extra", "x"); },
         "firma non valida (non elencato nel manifesto: bin/extra)"},
        {"an extra file in the signature folder",
         [](const fs::path& b) { writeText(b / "signature" / "note", "x"); },
         "firma non valida (non elencato nel manifesto: signature/note)"},
        {"a changed file of the same size",
         [](const fs::path& b) {
             writeText(b / "resources" / "notes.txt", std::string(3000, 'm'));
         },
         "firma non valida (contenuto diverso dal manifesto: resources/notes.txt)"},
        {"a missing file", [](const fs::path& b) { fs::remove(b / "resources" / "notes.txt"); },
         "firma non valida (mancante: resources/notes.txt)"},
        {"a file turned executable",
         [](const fs::path& b) { ::chmod((b / "resources" / "notes.txt").c_str(), 0755); },
         "firma non valida (permessi diversi dal manifesto: resources/notes.txt)"},
        {"a link pointing elsewhere",
         [](const fs::path& b) {
             // The old link goes first, since create_symlink throws on an existing path. The new
             // target is still inside the bundle, so the refusal comes from the difference with
             // the manifest, not from an escape.
             fs::remove(b / "resources" / "current.svg");
             fs::create_symlink("../Info.json", b / "resources" / "current.svg");
         },
         "firma non valida (collegamento diverso dal manifesto: resources/current.svg)"},
        {"a file replaced by a link",
         [](const fs::path& b) {
             fs::remove(b / "resources" / "notes.txt");
             fs::create_symlink("/etc/passwd", b / "resources" / "notes.txt");
         },
         "firma non valida (tipo diverso dal manifesto: resources/notes.txt)"},
        {"a pipe", [](const fs::path& b) { ::mkfifo((b / "bin" / "pipe").c_str(), 0644); },
         "firma non valida (tipo di file non ammesso: bin/pipe)"},
        {"a damaged signature",
         [](const fs::path& b) {
             // Flips one bit and keeps the length, so the signature is still complete but no
             // longer matches.
             auto sig = readText(b / "signature" / "manifest.json.sig");
             sig[5] = static_cast<char>(sig[5] ^ 1);
             writeText(b / "signature" / "manifest.json.sig", sig);
         },
         "firma non valida (la firma non corrisponde al manifesto)"},
        {"an edited manifest",
         [](const fs::path& b) {
             auto m = readText(b / "signature" / "manifest.json");
             // Both modes are four characters long, so the manifest stays well formed and just its
             // signed bytes differ. If "0755" were not in it, replace() would throw.
             m.replace(m.find("0755"), 4, "0777");
             writeText(b / "signature" / "manifest.json", m);
         },
         "firma non valida (la firma non corrisponde al manifesto)"},
        {"no signature file",
         [](const fs::path& b) { fs::remove(b / "signature" / "manifest.json.sig"); },
         "firma assente"},
        {"no manifest", [](const fs::path& b) { fs::remove_all(b / "signature"); },
         "firma assente"},
        {"re-signed by another key", [&](const fs::path& b) { signBundle(b, otherKey); },
         "firma non valida (firmato con la chiave di un altro sviluppatore)"},
        {"build 41",
         [&](const fs::path& b) {
             // Rebuilt and signed with the expected key, so the signature holds and the failure
             // comes from the build number, 41 against 42.
             fs::remove_all(b);
             makeBundle(b, "41");
             signBundle(b, key);
         },
         "build 41 \u2260 42"},
        {"build 1.2",
         [&](const fs::path& b) {
             // A dotted build is not a whole number, so the message shows "?" in its place.
             fs::remove_all(b);
             makeBundle(b, "1.2");
             signBundle(b, key);
         },
         "build ? \u2260 42"},
        {"no identifier",
         [&](const fs::path& b) {
             fs::remove_all(b);
             makeBundle(b, "42", "");
             signBundle(b, key);
         },
         "bundle identifier ? \u2260 it.korvaline.remote"},
        {"an unreadable Info.json",
         [&](const fs::path& b) {
             // Signed again after the edit, so the manifest describes the broken file and the
             // failure is left to reading it.
             writeText(b / "Info.json", "not json");
             signBundle(b, key);
         },
         "Info.json illeggibile"},
    };
    // Kept outside the "case" folder, which the loop deletes at each turn.
    const auto signed42 = makeBundle(tmp.path() / "signed" / "Korvaline.app", "42");
    signBundle(signed42, key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bundle = tmp.path() / "case" / "Korvaline.app";
        fs::remove_all(bundle.parent_path());
        fs::create_directories(bundle.parent_path());
        // Without copy_symlinks the copy would follow resources/current.svg and write a regular
        // file, and cases would fail for that instead of their own change.
        fs::copy(signed42, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.change(bundle);
        auto r = UpdateVerifier::verify(bundle, team, "it.korvaline.remote", 42);
        // Fatal, because error() below has a meaning only when verify() failed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(VerifierTest, ABundleReachedThroughALinkIsRefused) {
    const auto bundle = makeBundle(tmp.path() / "Korvaline.app", "42");
    signBundle(bundle, key);
    fs::create_symlink(bundle, tmp.path() / "Alias.app");
    EXPECT_FALSE(UpdateVerifier::verify(tmp.path() / "Alias.app", team, "it.korvaline.remote", 42));
}

// Targets are resolved step by step, not as text. With a/b -> "..", the path a/b/.. looks like a,
// but a/b is already the root and the last ".." climbs above it. a/b/x instead ends at x, inside.
TEST(ManifestLinks, ALinkIsFollowedThroughTheOtherLinks) {
    struct Case {
        std::string link, target;
        // The bundle's other links, path first and target second, which the walk may have to pass
        // through.
        LinkTargets others;
        bool inside;
    };
    const Case cases[] = {
        {"c", "a/b/..", {{"a/b", ".."}}, false},
        {"c", "a/b/x", {{"a/b", ".."}}, true},
        {"d/l", "../up/..", {{"up", "."}}, false},
        {"l", "lib/cur", {{"lib", "real"}, {"real/cur", "../.."}}, false},
        {"l", "lib/cur", {{"lib", "real"}, {"real/cur", "x"}}, true},
        {"l", "m", {{"m", "l"}, {"l", "m"}}, false},  // a loop
        {"l", "m", {{"m", "/etc"}}, false},
        {"x/l", "../y", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.target);
        EXPECT_EQ(linkStaysInside(c.link, c.target, c.others), c.inside);
    }
    // In a manifest each link is checked against all the others, in whatever order listed.
    const std::string entries = R"({"path": "c", "type": "symlink", "target": "a/b/.."},)"
                                R"({"path": "a", "type": "directory", "mode": "0755"},)"
                                R"({"path": "a/b", "type": "symlink", "target": ".."})";
    // Shared start of both manifests; 64 hex digits fill the public key, and the caller closes the
    // array and object.
    const std::string head =
        R"({"format": 1, "publicKey": ")" + std::string(64, 'a') + R"(", "entries": [)";
    EXPECT_FALSE(parseManifest(head + entries + "]}"));
    // Cuts the first entry, c, up to and including its comma. What remains is a and a/b -> "..",
    // which reaches the root itself and is allowed, so the refusal above is due to c.
    EXPECT_TRUE(parseManifest(head + entries.substr(entries.find("},") + 2) + "]}"));
}

}  // namespace
}  // namespace kv::updater
