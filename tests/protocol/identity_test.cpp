/*
 * Checks device identities made of a P-256 and an ML-DSA-87 key: saving and restoring them, their
 * fingerprint, and the hybrid signatures made with them. A generated identity and its stored form
 * come from the same call, so tests can restore the stored form and compare the result with the
 * original. Signature cases combine halves from several valid signatures to show that one good
 * half is not enough. Stub signers at the end stand in for keys that fail.
 */
#include "protocol/identity.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/crypto/crypto.h"
#include "protocol/labels.h"

namespace kv {
namespace {

// The first identity and its stored form belong together, while the other is unrelated and
// supplies a wrong key. Tests that need a damaged stored form change a copy, so the shared one
// stays intact.
class Identity : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto a = DeviceIdentity::generate();
        auto b = DeviceIdentity::generate();
        ASSERT_TRUE(a && b);
        identity_ = new auto(a->first);
        stored_ = new auto(a->second);
        other_ = new auto(b->first);
    }
    static void TearDownTestSuite() {
        delete identity_;
        delete stored_;
        delete other_;
    }
    static const DeviceIdentity& identity() { return **identity_; }
    static const DeviceIdentity::Stored& stored() { return *stored_; }
    static const DeviceIdentity& other() { return **other_; }

  private:
    static inline std::shared_ptr<const DeviceIdentity>* identity_ = nullptr;
    static inline DeviceIdentity::Stored* stored_ = nullptr;
    static inline std::shared_ptr<const DeviceIdentity>* other_ = nullptr;
};

TEST_F(Identity, GeneratesSoftwareKeysThatSurviveTheStoredForm) {
    EXPECT_FALSE(identity().isHardwareBacked());
    EXPECT_FALSE(stored().secureEnclave);
    EXPECT_EQ(stored().p256.size(), 32u);

    // Through JSON and back, twice: the same public key, and the restored keys really sign.
    auto text = json::encode(stored());
    ASSERT_TRUE(text);
    auto j = json::parse(*text);
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    // The order is compared as well as the names, so moving a field in the encoded form makes this
    // fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"secureEnclave", "p256", "mldsa"}));
    auto decoded = json::decode<DeviceIdentity::Stored>(*text);
    ASSERT_TRUE(decoded);
    // One identity is restored from the decoded JSON and one straight from the stored struct;
    // equal fingerprints show that the text form loses nothing.
    auto r1 = DeviceIdentity::fromStored(*decoded);
    auto r2 = DeviceIdentity::fromStored(stored());
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ((*r1)->publicKey(), identity().publicKey());
    EXPECT_EQ((*r1)->publicKey().fingerprint(), (*r2)->publicKey().fingerprint());
    auto sig = HybridSignature::sign(toBytes("data"), "label", **r1);
    ASSERT_TRUE(sig);
    // Verifying with the original public key proves that the restored private keys match it, which
    // comparing public keys alone would not.
    EXPECT_TRUE(HybridSignature::verify(*sig, toBytes("data"), "label", identity().publicKey()));
}

TEST_F(Identity, RefusesStoredFormsItCannotRestore) {
    auto damaged = stored();
    // One flipped bit keeps the length right, so restoring has to examine the content of the key
    // and not just its size.
    damaged.mldsa[100] ^= 1;
    auto zeroScalar = stored();
    // A P-256 private scalar must lie between 1 and the group order minus 1, so zero is refused
    // although it has 32 bytes.
    zeroScalar.p256.assign(32, 0);
    auto shortScalar = stored();
    shortScalar.p256.pop_back();
    auto hardware = stored();
    // Gets an error of its own, so a caller can tell a key held in hardware from a damaged one.
    hardware.secureEnclave = true;

    EXPECT_EQ(DeviceIdentity::fromStored(damaged).error(), IdentityError::invalidStoredKey);
    EXPECT_EQ(DeviceIdentity::fromStored(zeroScalar).error(), IdentityError::invalidStoredKey);
    EXPECT_EQ(DeviceIdentity::fromStored(shortScalar).error(), IdentityError::invalidStoredKey);
    EXPECT_EQ(DeviceIdentity::fromStored(hardware).error(), IdentityError::hardwareKeyUnavailable);

    // The first text lacks mldsa and the second secureEnclave. The third has the number 0 for a
    // boolean, which is not converted to false.
    for (const char* text :
         {R"({"secureEnclave":false,"p256":"AAAA"})", R"({"p256":"AAAA","mldsa":"AAAA"})",
          R"({"secureEnclave":0,"p256":"AAAA","mldsa":"AAAA"})"}) {
        EXPECT_FALSE(json::decode<DeviceIdentity::Stored>(asBytes(text))) << text;
    }
}

TEST_F(Identity, FingerprintIsSha256OfBothPublicKeys) {
    const auto& pub = identity().publicKey();
    // An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes: 1 + 32
    // + 32 = 65.
    ASSERT_EQ(pub.p256.size(), 65u);
    ASSERT_EQ(pub.mldsa.size(), 2592u);
    EXPECT_EQ(pub.p256[0], 0x04);
    EXPECT_EQ(pub.fingerprint(), crypto::sha256(concat({pub.p256, pub.mldsa})));
    // Pointers to members let one loop alter each key in turn; a fingerprint that left out either
    // of them would stay the same in one round.
    for (auto flip : {&IdentityPublic::p256, &IdentityPublic::mldsa}) {
        auto changed = pub;
        (changed.*flip).back() ^= 1;
        EXPECT_NE(changed.fingerprint(), pub.fingerprint());
        EXPECT_NE(changed, pub);
    }
    // The repeated key collapses into one entry, so three insertions leave two. This needs the
    // hash and the equality to agree.
    std::unordered_set<IdentityPublic> set = {pub, pub, other().publicKey()};
    EXPECT_EQ(set.size(), 2u);

    auto j = json::encodeJson(pub);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["p256"], base64Encode(pub.p256));
    EXPECT_EQ((*j)["mldsa"], base64Encode(pub.mldsa));
    (*j)["unknown"] = 1;
    // An unknown field is ignored when decoding, while a missing key below is an error.
    EXPECT_EQ(*json::decodeJson<IdentityPublic>(*j), pub);
    j->erase("mldsa");
    EXPECT_FALSE(json::decodeJson<IdentityPublic>(*j));
}

TEST_F(Identity, ASignatureVerifiesOnlyWhenBothHalvesDo) {
    const Bytes data = toBytes("transcript hash");
    const std::string_view label = labels::kServerAuth;
    auto sig = HybridSignature::sign(data, label, identity());
    // This signature and the next are valid for their own input. They supply the halves that are
    // mixed into the cases below.
    auto otherData = HybridSignature::sign(toBytes("other data"), label, identity());
    auto otherLabel = HybridSignature::sign(data, labels::kClientAuth, identity());
    ASSERT_TRUE(sig && otherData && otherLabel);
    const auto& key = identity().publicKey();

    // The halves are bound as documented: P-256 over label || data, ML-DSA over data with the
    // label as context.
    EXPECT_TRUE(crypto::p256Verify(key.p256, sig->p256, concat({asBytes(label), data})));
    EXPECT_TRUE(crypto::MlDsa87::verify(key.mldsa, data, sig->mldsa, asBytes(label)));

    struct Case {
        const char* name;
        HybridSignature signature;
        IdentityPublic key;
        std::string_view label;
        bool valid;
    };
    auto offCurve = key;
    // Byte 40 lies in the Y coordinate, which takes bytes 33 to 64, so X and the 0x04 prefix stay
    // valid and the point leaves the curve.
    offCurve.p256[40] ^= 1;
    auto shortMldsa = key;
    shortMldsa.mldsa.pop_back();
    const Case cases[] = {
        {"valid", *sig, key, label, true},
        {"other label", *sig, key, labels::kClientAuth, false},
        {"p256 half made with another label", {otherLabel->p256, sig->mldsa}, key, label, false},
        {"mldsa half made with another label", {sig->p256, otherLabel->mldsa}, key, label, false},
        {"mldsa half over other data", {sig->p256, otherData->mldsa}, key, label, false},
        {"p256 half over other data", {otherData->p256, sig->mldsa}, key, label, false},
        {"another identity's key", *sig, other().publicKey(), label, false},
        {"key not on the curve", *sig, offCurve, label, false},
        {"mldsa key of 2591 bytes", *sig, shortMldsa, label, false},
        {"p256 signature of 63 bytes",
         {Bytes(sig->p256.begin(), sig->p256.end() - 1), sig->mldsa},
         key,
         label,
         false},
        {"empty signature and key", {}, {}, label, false},
    };
    // Malformed keys and signatures must give plain false, as an honest mismatch does, even when
    // they are empty.
    for (const auto& c : cases)
        EXPECT_EQ(HybridSignature::verify(c.signature, data, c.label, c.key), c.valid) << c.name;
}

TEST(HybridSignature, FailsWhenEitherSignerFails) {
    // The stubs ignore their input and return buffers of the real signature sizes, 64 bytes for
    // P-256 and 4627 for ML-DSA-87. With both succeeding, sign succeeds, so the failures below
    // come from the one stub that returns nothing.
    auto ok = [](ByteView) -> std::optional<Bytes> { return Bytes(64); };
    auto okMl = [](ByteView, ByteView) -> std::optional<Bytes> { return Bytes(4627); };
    auto bad = [](ByteView) -> std::optional<Bytes> { return std::nullopt; };
    auto badMl = [](ByteView, ByteView) -> std::optional<Bytes> { return std::nullopt; };
    EXPECT_TRUE(HybridSignature::sign({}, "l", DeviceIdentity({}, false, ok, okMl)));
    EXPECT_EQ(HybridSignature::sign({}, "l", DeviceIdentity({}, false, bad, okMl)).error(),
              IdentityError::signingFailed);
    EXPECT_EQ(HybridSignature::sign({}, "l", DeviceIdentity({}, false, ok, badMl)).error(),
              IdentityError::signingFailed);
}

}  // namespace
}  // namespace kv
