/*
 * X-Wing, ML-KEM and ML-DSA-87 are checked first against vector files, then with freshly generated
 * keys, and finally with malformed input. The vector tests start from given seeds or keys so that
 * the results are reproducible; in the Wycheproof ones a lambda turns each case into an outcome,
 * and the whole run is judged afterwards. The other tests make a valid key, ciphertext or
 * signature, change one thing in a copy and expect a refusal or, for implicit rejection, a
 * different secret. The last test extends the length checks to AES-GCM, P-256 and X25519.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/crypto.h"
#include "wycheproof.h"

using namespace kv;
using namespace kv::crypto;
using kv::test::hex;
using kv::test::hexField;
using kv::test::Outcome;

namespace {

// Any name other than ML-KEM-1024 selects ML-KEM-768, so callers should pass only vector files for
// these two sets.
const Kem& kemNamed(const std::string& parameterSet) {
    return parameterSet == "ML-KEM-1024" ? mlkem1024() : mlkem768();
}

// Returns a copy with the lowest bit of one byte inverted. The checked at() throws for a position
// past the end, so a wrong offset cannot silently damage other memory.
Bytes flipped(ByteView b, std::size_t at) {
    Bytes out(b.begin(), b.end());
    out.at(at) ^= 0x01;
    return out;
}

// A delta of -1 drops the last byte and +1 appends a zero. The sum is taken in signed arithmetic
// before converting back, and the input must have at least as many bytes as a negative delta
// removes.
Bytes resized(ByteView b, std::ptrdiff_t delta) {
    Bytes out(b.begin(), b.end());
    out.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(out.size()) + delta), 0);
    return out;
}

// Sets the 12-bit coefficient number `index` of an encoded ML-KEM encapsulation key.
void setCoefficient(Bytes& ek, std::size_t index, std::uint16_t value) {
    // Two coefficients share three bytes, so the pair for index 5 starts at byte 5 / 2 * 3 = 6.
    // The value must stay below 4096 to fit its 12 bits.
    std::size_t at = index / 2 * 3;
    if (index % 2 == 0) {
        // An even coefficient takes the whole first byte and the low half of the second; the mask
        // keeps the high half, which belongs to its odd neighbour. 3329 = 0xD01 is stored as 01
        // and a low nibble of D.
        ek[at] = static_cast<std::uint8_t>(value);
        ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xf0) | (value >> 8));
    } else {
        // An odd coefficient takes the high half of the second byte and all of the third. 3329
        // puts 1 in that high nibble and D0 in the last byte.
        ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
        ek[at + 2] = static_cast<std::uint8_t>(value >> 4);
    }
}

}  // namespace

// ---- X-Wing ----

TEST(XWing, DraftVectorsForKeyGenerationEncapsulationAndDecapsulation) {
    auto vectors = test::loadVectors("xwing_test_vectors.json");
    ASSERT_FALSE(vectors.empty());
    // Pins the first shared secret independently of the code under test, so a different vector
    // file is noticed before its cases run.
    EXPECT_EQ(toHex(hexField(vectors[0], "ss")).substr(0, 8), "d2df0522");
    int i = 0;
    for (const auto& v : vectors) {
        SCOPED_TRACE("vector " + std::to_string(++i));
        Bytes pk = hexField(v, "pk"), ct = hexField(v, "ct"), ss = hexField(v, "ss");
        KemKeyPair pair = xwingKeyPairFromSeed(hexField(v, "seed"));
        EXPECT_EQ(pair.publicKey, pk);
        EXPECT_EQ(pair.secretKey, hexField(v, "sk"));
        // Encapsulation starts from the public key in the file, not the one just derived, so a key
        // generation error does not spread into this check. The ASSERT must come before the result
        // is dereferenced.
        auto enc = xwingEncapsulateDerand(pk, hexField(v, "eseed"));
        ASSERT_TRUE(enc);
        EXPECT_EQ(enc->ciphertext, ct);
        EXPECT_EQ(enc->sharedSecret, ss);
        // The secret key and ciphertext also come from the file. A refusal yields an empty result,
        // which compares unequal to ss and fails here.
        EXPECT_EQ(xwing().decapsulate(hexField(v, "sk"), ct), ss);
    }
}

// ---- ML-KEM ----

TEST(MlKem, WycheproofDecapsulation768And1024) {
    for (const char* name : {"wycheproof_mlkem_768_test.json", "wycheproof_mlkem_1024_test.json"}) {
        SCOPED_TRACE(name);
        auto file = test::loadVectors(name);
        auto run = test::runWycheproof(file, [](const auto& group, const auto& t) {
            const Kem& kem = kemNamed(group.at("parameterSet"));
            // The decapsulation key is given as its 64-byte seed d || z.
            auto pair = mlkemKeyPairFromSeed(kem, hexField(t, "seed"));
            if (!pair) return Outcome::rejected;
            // Not every case has to carry ek. Where it is present, a mismatch is reported as a
            // wrong answer at once, which separates a key generation error from a decapsulation
            // error.
            if (t.contains("ek") && pair->publicKey != hexField(t, "ek")) {
                return Outcome::wrongAnswer;
            }
            auto ss = kem.decapsulate(pair->secretKey, hexField(t, "c"));
            if (!ss) return Outcome::rejected;
            // A damaged ciphertext of the right length still yields a secret, so success alone
            // proves nothing and the value must be compared with K.
            return *ss == hexField(t, "K") ? Outcome::accepted : Outcome::wrongAnswer;
        });
        test::expectClean(file, run);
    }
}

TEST(MlKem, WycheproofKeyGenerationFromSeed768And1024) {
    for (const char* name : {"wycheproof_mlkem_768_keygen_seed_test.json",
                             "wycheproof_mlkem_1024_keygen_seed_test.json"}) {
        SCOPED_TRACE(name);
        auto file = test::loadVectors(name);
        auto run = test::runWycheproof(file, [](const auto& group, const auto& t) {
            auto pair =
                mlkemKeyPairFromSeed(kemNamed(group.at("parameterSet")), hexField(t, "seed"));
            if (!pair) return Outcome::rejected;
            // Both halves must match: checking the public key alone would miss an error in the
            // parts that only dk contains.
            return pair->publicKey == hexField(t, "ek") && pair->secretKey == hexField(t, "dk")
                       ? Outcome::accepted
                       : Outcome::wrongAnswer;
        });
        test::expectClean(file, run);
    }
}

TEST(MlKem, EncapsulationKeyModulusCheck) {
    for (const Kem* kem : {&mlkem768(), &mlkem1024()}) {
        SCOPED_TRACE(kem->name());
        auto pair = mlkemKeyPairFromSeed(*kem, Bytes(64, 7));
        ASSERT_TRUE(pair);
        // The key is packed 12-bit coefficients followed by a 32-byte seed. For ML-KEM-768 that
        // gives (1184 - 32) * 2 / 3 = 768 coefficients, and for ML-KEM-1024 (1568 - 32) * 2 / 3 =
        // 1024.
        const std::size_t coefficients = (kem->publicKeySize() - 32) * 2 / 3;
        Bytes m(32, 9);
        // Indexes 0 and 1 cover both halves of the packing, and the last one shows that the check
        // reaches the end of the key.
        for (std::size_t index : {std::size_t{0}, std::size_t{1}, coefficients - 1}) {
            // 3328 is q - 1, the largest reduced value, 3329 is q itself, and 4095 is the most
            // that 12 bits can hold.
            for (std::uint16_t value : {3328, 3329, 4095}) {
                // A fresh copy each time, so that a bad coefficient from an earlier round cannot
                // cause the refusal.
                Bytes ek = pair->publicKey;
                setCoefficient(ek, index, value);
                EXPECT_EQ(mlkemEncapsulateDerand(*kem, ek, m).has_value(), value < 3329)
                    << "coefficient " << index << " = " << value;
                // The randomised entry point must apply the same check as the derandomised one.
                EXPECT_EQ(kem->encapsulate(ek).has_value(), value < 3329);
            }
        }
    }
    // X-Wing checks its ML-KEM half the same way.
    Bytes pk = xwing().generate()->publicKey;
    // The ML-KEM key comes first in an X-Wing public key, so coefficient 5 lands in bytes 7 and 8
    // of the whole key just as it would in a bare one.
    setCoefficient(pk, 5, 3329);
    EXPECT_FALSE(xwing().encapsulate(pk));
}

TEST(MlKem, DecapsulationKeyHashCheck) {
    for (const Kem* kem : {&mlkem768(), &mlkem1024()}) {
        SCOPED_TRACE(kem->name());
        auto pair = kem->generate();
        ASSERT_TRUE(pair);
        auto enc = kem->encapsulate(pair->publicKey);
        ASSERT_TRUE(enc);
        // dk ends with ek, a 32-byte hash of ek and a 32-byte rejection value. For ML-KEM-768, ek
        // therefore starts at 2400 - 64 - 1184 = 1152.
        const std::size_t ekAt = kem->secretKeySize() - 64 - kem->publicKeySize();
        // A damaged copy of ek inside dk, or of its hash, is refused rather than used.
        EXPECT_FALSE(kem->decapsulate(flipped(pair->secretKey, ekAt + 10), enc->ciphertext));
        // Forty bytes from the end is inside the hash, which spans the bytes from 64 to 33 before
        // the end; the last 32 belong to the rejection value, which this check does not cover.
        EXPECT_FALSE(
            kem->decapsulate(flipped(pair->secretKey, kem->secretKeySize() - 40), enc->ciphertext));
        // The control: the untouched key must still work, so the two refusals above come from the
        // flipped bits.
        EXPECT_EQ(kem->decapsulate(pair->secretKey, enc->ciphertext), enc->sharedSecret);
    }
}

// Random key generation and encapsulation are outside the derandomised vectors.
TEST(Kem, RoundTripAndImplicitRejection) {
    for (const Kem* kem : {&xwing(), &mlkem768(), &mlkem1024()}) {
        SCOPED_TRACE(kem->name());
        auto pair = kem->generate(), other = kem->generate();
        ASSERT_TRUE(pair && other);
        EXPECT_EQ(pair->publicKey.size(), kem->publicKeySize());
        EXPECT_EQ(pair->secretKey.size(), kem->secretKeySize());
        auto enc = kem->encapsulate(pair->publicKey);
        ASSERT_TRUE(enc);
        EXPECT_EQ(enc->ciphertext.size(), kem->ciphertextSize());
        EXPECT_EQ(enc->sharedSecret.size(), 32u);
        EXPECT_EQ(kem->decapsulate(pair->secretKey, enc->ciphertext), enc->sharedSecret);
        // A wrong key or a damaged ML-KEM ciphertext still decapsulates, to an unrelated secret.
        auto wrongKey = kem->decapsulate(other->secretKey, enc->ciphertext);
        // Byte 3 lies in the ML-KEM part for all three schemes, since the X-Wing ciphertext begins
        // with it. Flipping a bit keeps the length valid, so only implicit rejection can answer.
        auto damaged = kem->decapsulate(pair->secretKey, flipped(enc->ciphertext, 3));
        // Both must hold a value: an empty result would mean an open refusal, which implicit
        // rejection is meant to avoid.
        ASSERT_TRUE(wrongKey && damaged);
        EXPECT_NE(*wrongKey, enc->sharedSecret);
        EXPECT_NE(*damaged, enc->sharedSecret);
    }
    // X-Wing refuses an X25519 ciphertext half that is a low-order point.
    auto pair = xwing().generate();
    Bytes ct = xwing().encapsulate(pair->publicKey)->ciphertext;
    // The X25519 part is the last 32 bytes, so the ML-KEM part stays valid and cannot be the
    // reason for the refusal.
    std::fill(ct.end() - 32, ct.end(), 0);
    EXPECT_FALSE(xwing().decapsulate(pair->secretKey, ct));
}

// ---- ML-DSA-87 ----

TEST(MlDsa87, WycheproofVerify) {
    auto file = test::loadVectors("wycheproof_mldsa_87_verify_test.json");
    auto run = test::runWycheproof(file, [](const auto& group, const auto& t) {
        // The public key belongs to the group, while message, signature and context belong to the
        // single case. verify gives only yes or no, so there is no wrong-answer outcome here.
        return MlDsa87::verify(hexField(group, "publicKey"), hexField(t, "msg"), hexField(t, "sig"),
                               hexField(t, "ctx"))
                   ? Outcome::accepted
                   : Outcome::rejected;
    });
    test::expectClean(file, run);
}

TEST(MlDsa87, SignVerifyWithContext) {
    auto pair = MlDsa87::generate();
    ASSERT_TRUE(pair);
    Bytes msg = toBytes("server auth transcript"), ctx = toBytes("korvaline");
    auto sig = MlDsa87::sign(pair->secretKey, msg, ctx);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), MlDsa87::kSignatureSize);
    EXPECT_TRUE(MlDsa87::verify(pair->publicKey, msg, *sig, ctx));
    // The context is bound into the signature, so leaving it out fails even with the right key and
    // message.
    EXPECT_FALSE(MlDsa87::verify(pair->publicKey, msg, *sig, {}));
    EXPECT_FALSE(MlDsa87::verify(pair->publicKey, flipped(msg, 0), *sig, ctx));
    EXPECT_FALSE(MlDsa87::verify(pair->publicKey, msg, flipped(*sig, 100), ctx));
    // An empty message is valid, and 255 bytes is the longest context, because its length is
    // encoded in a single byte. The next line goes one over and must be refused.
    EXPECT_TRUE(MlDsa87::sign(pair->secretKey, {}, Bytes(255, 1)));
    EXPECT_FALSE(MlDsa87::sign(pair->secretKey, msg, Bytes(256, 1)));
}

TEST(MlDsa87, StoredPrivateKeyRoundTripsAndDetectsDamageOrAForeignPublicKey) {
    auto pair = MlDsa87::generate(), other = MlDsa87::generate();
    ASSERT_TRUE(pair && other);
    Bytes stored = MlDsa87::exportPrivate(*pair);
    auto back = MlDsa87::importPrivate(stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->secretKey, pair->secretKey);
    EXPECT_EQ(back->publicKey, pair->publicKey);

    // One flipped bit in the secret key, its tr field, the public key or the digest.
    for (std::size_t at : {std::size_t{0}, std::size_t{70}, std::size_t{3000},
                           MlDsa87::kSecretKeySize + 5, stored.size() - 1}) {
        // Offset 70 is in tr, which fills bytes 64 to 127 of the secret key. The public key
        // follows the secret key, so kSecretKeySize + 5 is inside it, and the final byte belongs
        // to the digest.
        EXPECT_FALSE(MlDsa87::importPrivate(flipped(stored, at))) << "byte " << at;
    }
    EXPECT_FALSE(MlDsa87::importPrivate(resized(stored, -1)));
    EXPECT_FALSE(MlDsa87::importPrivate(resized(stored, 1)));
    // A bare secret key, without the public key and digest that the stored form adds, is not
    // accepted as a stored key.
    EXPECT_FALSE(MlDsa87::importPrivate(pair->secretKey));
    // Digest intact, but the secret key belongs to another public key.
    EXPECT_FALSE(MlDsa87::importPrivate(
        MlDsa87::exportPrivate(MlDsa87::KeyPair{other->publicKey, pair->secretKey})));
}

// ---- malformed lengths are refused, never a crash ----

TEST(CryptoInput, WrongLengthsAreRefused) {
    auto dsa = *MlDsa87::generate();
    auto dsaSig = *MlDsa87::sign(dsa.secretKey, {}, {});
    auto p256 = *P256PrivateKey::generate();
    Bytes p256Sig = *p256.sign({});
    Bytes x = randomBytes(32);
    auto aes = *AesGcm256::make(randomBytes(32));
    // sealed is made with this same 12-byte nonce and key, so it would open normally; the open
    // rows below change only the nonce length or the record.
    Bytes nonce(12, 0), sealed = aes.seal(nonce, asBytes("x"));

    // Each row returns true when its call refuses, whether that shows as an empty optional, empty
    // bytes or false. They run only at the end of the test, so the reference captures need the
    // objects above to live until then.
    std::vector<std::pair<std::string, std::function<bool()>>> refused = {
        {"aes key 31", [] { return !AesGcm256::make(Bytes(31)); }},
        {"aes key 16", [] { return !AesGcm256::make(Bytes(16)); }},
        {"aes nonce 11", [&] { return aes.seal(Bytes(11), asBytes("x")).empty(); }},
        {"aes nonce 13", [&] { return !aes.open(Bytes(13), sealed); }},
        {"aes record 15", [&] { return !aes.open(nonce, Bytes(15)); }},
        {"aes record 0", [&] { return !aes.open(nonce, Bytes{}); }},
        {"p256 scalar 31", [] { return !P256PrivateKey::fromRaw(Bytes(31, 1)); }},
        {"p256 scalar 33", [] { return !P256PrivateKey::fromRaw(Bytes(33, 1)); }},
        {"p256 point 64",
         [&] { return !p256Verify(resized(p256.publicKeyX963(), -1), p256Sig, {}); }},
        {"p256 point compressed prefix",
         [&] {
             // The key keeps its 65 bytes and only the prefix changes, from 0x04 for an
             // uncompressed point to 0x02 for a compressed one, so a length check alone would not
             // catch it.
             Bytes pk = p256.publicKeyX963();
             pk[0] = 0x02;
             return !p256Verify(pk, p256Sig, {});
         }},
        {"p256 point off curve",
         [&] { return !p256Verify(flipped(p256.publicKeyX963(), 64), p256Sig, {}); }},
        {"p256 sig 63",
         [&] { return !p256Verify(p256.publicKeyX963(), resized(p256Sig, -1), {}); }},
        {"p256 sig 65", [&] { return !p256Verify(p256.publicKeyX963(), resized(p256Sig, 1), {}); }},
        {"x25519 private 31", [&] { return !x25519(Bytes(31, 1), x); }},
        {"x25519 public 33", [&] { return !x25519(x, Bytes(33, 9)); }},
        {"x25519 public from 0", [] { return x25519PublicFromPrivate({}).empty(); }},
        {"mldsa sk short", [&] { return !MlDsa87::sign(resized(dsa.secretKey, -1), {}, {}); }},
        {"mldsa pk long",
         [&] { return !MlDsa87::verify(resized(dsa.publicKey, 1), {}, dsaSig, {}); }},
        {"mldsa sig empty", [&] { return !MlDsa87::verify(dsa.publicKey, {}, {}, {}); }},
        {"mldsa export odd",
         [&] {
             // Both halves have the wrong size, and export must return nothing instead of packing
             // them.
             return MlDsa87::exportPrivate({Bytes(3), Bytes(4)}).empty();
         }},
        {"xwing seed 31", [] { return xwingKeyPairFromSeed(Bytes(31)).publicKey.empty(); }},
        {"xwing eseed 63",
         [] { return !xwingEncapsulateDerand(Bytes(xwing().publicKeySize()), Bytes(63)); }},
        {"mlkem seed of x-wing", [] { return !mlkemKeyPairFromSeed(xwing(), Bytes(64)); }},
        {"mlkem m 31",
         [] {
             // The 64-byte seed has the right length and gives a usable pair, which leaves the
             // 31-byte m as the only reason to refuse.
             auto pair = mlkemKeyPairFromSeed(mlkem768(), Bytes(64));
             return !mlkemEncapsulateDerand(mlkem768(), pair->publicKey, Bytes(31));
         }},
    };
    for (const Kem* kem : {&xwing(), &mlkem768(), &mlkem1024()}) {
        auto pair = *kem->generate();
        Bytes ct = kem->encapsulate(pair.publicKey)->ciphertext;
        std::string n = kem->name();
        for (int d : {-1, 1}) {
            // These rows capture by value, unlike those above: pair, ct, n and d end with their
            // loop iteration, long before the rows are called.
            refused.push_back({n + " pk " + std::to_string(d),
                               [=] { return !kem->encapsulate(resized(pair.publicKey, d)); }});
            refused.push_back({n + " sk " + std::to_string(d),
                               [=] { return !kem->decapsulate(resized(pair.secretKey, d), ct); }});
            refused.push_back({n + " ct " + std::to_string(d),
                               [=] { return !kem->decapsulate(pair.secretKey, resized(ct, d)); }});
        }
        // Empty input is tested apart from the off-by-one lengths. Each KEM adds 3 * 2 + 2 = 8
        // rows.
        refused.push_back({n + " empty pk", [=] { return !kem->encapsulate({}); }});
        refused.push_back({n + " empty ct", [=] { return !kem->decapsulate(pair.secretKey, {}); }});
    }
    // EXPECT lets the remaining rows run after a failure, and the name tells which one it was.
    for (const auto& [name, isRefused] : refused) EXPECT_TRUE(isRefused()) << name;
}
