/*
 * Checks hashes, MACs, key derivation, AES-GCM, signatures and X25519 against known answers and
 * against each other. The Wycheproof tests share one path: load a vector file, turn a case into an
 * outcome in a lambda, and have the collected result checked against the file. The remaining tests
 * cover how the functions are used, such as hashing in pieces, sealing in place, key round trips
 * and inputs of the wrong length. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "wycheproof.h"

using namespace kv;
using namespace kv::crypto;
using kv::test::hex;
using kv::test::hexField;
using kv::test::Outcome;

namespace {

// Keeps a refusal apart from a wrong result: an invalid vector may be refused, but an answer that
// differs from the expected bytes must not pass as a refusal.
Outcome compare(const std::optional<Bytes>& got, const Bytes& expected) {
    if (!got) return Outcome::rejected;
    return *got == expected ? Outcome::accepted : Outcome::wrongAnswer;
}

}  // namespace

TEST(Hashes, KnownAnswers) {
    EXPECT_EQ(toHex(sha256(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(sha384(asBytes("abc"))),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(toHex(sha3_256(asBytes("abc"))),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(toHex(shake256({}, 32)),
              "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
    // An XOF output is a prefix of any longer one.
    Bytes longer = shake256(asBytes("abc"), 100);
    // 8 bytes are compared with a known answer; the next check ties a 40-byte output to the same
    // 100-byte one.
    EXPECT_EQ(toHex(ByteView(longer).first(8)), "483366601360a877");
    EXPECT_EQ(shake256(asBytes("abc"), 40), Bytes(longer.begin(), longer.begin() + 40));
}

TEST(Hashes, StreamedSha256MatchesTheOneShot) {
    // 3,000,001 is 46,875 blocks of 64 bytes plus one, so the hash has to finish from a partly
    // filled block.
    Bytes data(3'000'001);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
    // Single bytes, exact SHA-256 blocks, and large pieces: 2^20 goes in twice and leaves a last
    // piece of 902,849 bytes, which the min() cuts to size.
    for (std::size_t piece : {std::size_t(1), std::size_t(64), std::size_t(1 << 20)}) {
        Sha256Stream s;
        for (std::size_t at = 0; at < data.size(); at += piece)
            s.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(s.finish(), sha256(data)) << piece;
    }
    // Finishing without any update must equal the hash of empty input.
    EXPECT_EQ(toHex(Sha256Stream().finish()), toHex(sha256({})));
}

TEST(Ed25519, Rfc8032VectorsAndWhatFailsThem) {
    struct Vector {
        const char *publicKey, *message, *signature;
    };
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
         "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
         "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        // The first vector has an empty message, for which fromHex must give an empty value and
        // not a failure, as the result is dereferenced unchecked.
        const Bytes key = *fromHex(v.publicKey), message = *fromHex(v.message),
                    signature = *fromHex(v.signature);
        EXPECT_TRUE(ed25519Verify(key, signature, message));
        Bytes other = signature;
        other[0] ^= 1;
        EXPECT_FALSE(ed25519Verify(key, other, message));
        // Even an added zero byte changes the message; its length counts.
        Bytes longer = message;
        longer.push_back(0);
        EXPECT_FALSE(ed25519Verify(key, signature, longer));
        // A key or signature one byte short is refused by its length, though the bytes that are
        // there are right.
        EXPECT_FALSE(ed25519Verify(ByteView(key).first(31), signature, message));
        EXPECT_FALSE(ed25519Verify(key, ByteView(signature).first(63), message));
    }
}

TEST(RandomBytes, GivesTheLengthAskedAndFreshBytes) {
    EXPECT_TRUE(randomBytes(0).empty());
    Bytes a = randomBytes(1 << 20), b = randomBytes(1 << 20);
    EXPECT_EQ(a.size(), 1u << 20);
    // Two megabyte draws being equal by chance is practically impossible, so equality would mean a
    // repeated or unfilled buffer.
    EXPECT_NE(a, b);
}

TEST(Hmac, WycheproofSha256) {
    auto file = test::loadVectors("wycheproof_hmac_sha256_test.json");
    auto run = test::runWycheproof(file, [](const auto& group, const auto& t) {
        Bytes expected = hexField(t, "tag");
        Bytes tag = hmacSha256(hexField(t, "key"), hexField(t, "msg"));
        // Groups with a 128-bit tag size check a truncated tag.
        if (expected.size() * 8 != group.at("tagSize").template get<std::size_t>()) {
            // The stated tag size is in bits; a tag of another length means the vector was
            // misread, and wrongAnswer keeps that from passing as a rejection.
            return Outcome::wrongAnswer;
        }
        // Shortens the 32-byte HMAC to the vector's length, 16 bytes in the 128-bit groups; a
        // truncated tag is the leading part of the full one.
        tag.resize(expected.size());
        // Verification is done by recomputing, so a mismatch counts as a rejection, the result
        // expected for vectors with an altered tag.
        return tag == expected ? Outcome::accepted : Outcome::rejected;
    });
    test::expectClean(file, run);
}

TEST(Hkdf, WycheproofSha256AndSha384) {
    for (auto [name, fn] : {std::pair{"wycheproof_hkdf_sha256_test.json", &hkdfSha256},
                            std::pair{"wycheproof_hkdf_sha384_test.json", &hkdfSha384}}) {
        SCOPED_TRACE(name);
        auto file = test::loadVectors(name);
        // The init capture makes a copy of the structured binding, which C++17 does not let a
        // lambda capture by name.
        auto run = test::runWycheproof(file, [fn = fn](const auto&, const auto& t) {
            Bytes okm = fn(hexField(t, "ikm"), hexField(t, "salt"), hexField(t, "info"),
                           t.at("size").template get<std::size_t>());
            // The functions report a length they cannot produce with an empty result, which is
            // turned into a refusal here.
            return compare(okm.empty() ? std::nullopt : std::optional(okm), hexField(t, "okm"));
        });
        test::expectClean(file, run);
    }
}

TEST(Hkdf, EmptyKeyMaterialAndZeroLength) {
    // RFC 5869 by hand: an empty salt is HashLen zeros, a single expand block.
    Bytes info = toBytes("korvaline");
    Bytes prk = hmacSha256(Bytes(32, 0), {});
    // Expand computes T(1) = HMAC(prk, info | 0x01). The 32 bytes asked for are one SHA-256
    // output, so T(1) is the whole answer.
    Bytes t1 = hmacSha256(prk, concat({info, Bytes{0x01}}));
    EXPECT_EQ(hkdfSha256({}, {}, info, 32), t1);
    EXPECT_TRUE(hkdfSha256(asBytes("k"), {}, {}, 0).empty());
    // The counter is a single byte, so 255 blocks are the maximum: 255 * 48 = 12,240 bytes for
    // SHA-384.
    EXPECT_EQ(hkdfSha384(asBytes("k"), {}, {}, 255 * 48).size(), 255u * 48);
}

TEST(AesGcm256, Wycheproof) {
    auto file = test::loadVectors("wycheproof_aes_gcm_test.json");
    auto run = test::runWycheproof(file, [](const auto& group, const auto& t) {
        if (group.at("keySize") != 256 || group.at("ivSize") != 96 || group.at("tagSize") != 128) {
            return Outcome::skipped;
        }
        auto aes = AesGcm256::make(hexField(t, "key"));
        if (!aes) return Outcome::wrongAnswer;
        Bytes iv = hexField(t, "iv"), aad = hexField(t, "aad"), msg = hexField(t, "msg");
        // The API keeps ciphertext and tag in one buffer, tag last, while the vectors store them
        // apart.
        Bytes sealed = concat({hexField(t, "ct"), hexField(t, "tag")});
        auto opened = aes->open(iv, sealed, aad);
        if (!opened) return Outcome::rejected;
        // Sealing is deterministic for a given key, nonce and header, so a valid vector is checked
        // in both directions.
        if (*opened != msg || aes->seal(iv, msg, aad) != sealed) return Outcome::wrongAnswer;
        return Outcome::accepted;
    });
    test::expectClean(file, run);
    // Other key, nonce and tag sizes are outside what the record layer uses.
    std::cout << "AES-GCM: " << run.run << " cases run, " << run.skipped << " skipped\n";
}

TEST(AesGcm256, OneObjectSealsAndOpensInterleavedRecordsInPlace) {
    Bytes key = randomBytes(32);
    auto a = *AesGcm256::make(key);
    std::vector<Bytes> nonces, records;
    for (std::uint8_t i = 0; i < 4; ++i) {
        // Twelve bytes of i: distinct for each record, because GCM must not use a nonce twice
        // under one key.
        Bytes nonce(12, i);
        // The message is followed by 16 spare bytes for the tag. Record 2 is 102 bytes of 'c' and
        // 118 in total.
        Bytes buf = concat({Bytes(100 + i, static_cast<std::uint8_t>('a' + i)), Bytes(16)});
        // Input and output share the buffer; only the message part is passed in, and the tag lands
        // behind it.
        ASSERT_TRUE(a.seal(nonce, ByteView(buf).first(100 + i), asBytes("hdr"), buf.data()));
        // Opening an earlier record between two seals must not disturb the next seal.
        if (i > 0) {
            ASSERT_TRUE(a.open(nonces[0], records[0], asBytes("hdr")));
        }
        nonces.push_back(nonce);
        records.push_back(buf);
    }
    auto fresh = *AesGcm256::make(key);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A new object with the same key has no history, so equal records show that the opens in
        // between left no trace in the first one.
        EXPECT_EQ(fresh.seal(nonces[i], Bytes(100 + i, static_cast<std::uint8_t>('a' + i)),
                             asBytes("hdr")),
                  records[i]);
        Bytes buf = records[i];
        ASSERT_TRUE(a.open(nonces[i], buf, asBytes("hdr"), buf.data()));
        // Opening in place writes the message only, so the last 16 bytes are left out of the
        // comparison.
        EXPECT_EQ(Bytes(buf.begin(), buf.end() - 16), Bytes(100 + i, 'a' + i));
    }

    // Tampering anywhere fails, and the output holds no unauthenticated plaintext afterwards.
    for (std::size_t at : {std::size_t{0}, std::size_t{50}, records[0].size() - 1}) {
        Bytes bad = records[0];
        bad[at] ^= 0x01;
        // Filled with 0xee so that zeros afterwards prove the buffer was wiped and not merely left
        // alone.
        Bytes out(bad.size() - 16, 0xee);
        EXPECT_FALSE(a.open(nonces[0], bad, asBytes("hdr"), out.data()));
        EXPECT_EQ(out, Bytes(out.size(), 0));
    }
    EXPECT_FALSE(a.open(nonces[0], records[0], asBytes("hdx")));
    EXPECT_FALSE(a.open(nonces[1], records[0], asBytes("hdr")));
    // The empty message still carries a tag that authenticates the header.
    Bytes tagOnly = a.seal(nonces[0], {}, asBytes("hdr"));
    ASSERT_EQ(tagOnly.size(), 16u);
    // An empty message opens to a present but empty value, which differs from the missing value of
    // a failure.
    EXPECT_EQ(a.open(nonces[0], tagOnly, asBytes("hdr")), Bytes{});
    EXPECT_FALSE(a.open(nonces[0], tagOnly, {}));
}

TEST(EcdsaP256, WycheproofP1363Sha256) {
    auto file = test::loadVectors("wycheproof_ecdsa_secp256r1_sha256_p1363_test.json");
    auto run = test::runWycheproof(file, [](const auto& group, const auto& t) {
        Bytes pub = hex(group.at("publicKey").at("uncompressed").template get<std::string>());
        // A P1363 signature is r and s side by side at fixed width, without the DER wrapping.
        // Malformed ones count as rejected too.
        return p256Verify(pub, hexField(t, "sig"), hexField(t, "msg")) ? Outcome::accepted
                                                                       : Outcome::rejected;
    });
    test::expectClean(file, run);
}

TEST(EcdsaP256, KeysFromScalarsSignAndVerify) {
    // The scalar 1 gives the generator; 0 and the group order are not private keys.
    const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    Bytes one(32, 0);
    one[31] = 1;
    auto k1 = P256PrivateKey::fromRaw(one);
    ASSERT_TRUE(k1);
    EXPECT_EQ(toHex(k1->publicKeyX963()),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    EXPECT_FALSE(P256PrivateKey::fromRaw(Bytes(32, 0)));
    EXPECT_FALSE(P256PrivateKey::fromRaw(hex(n)));
    // Above the group order, so refused as well, not reduced into range.
    EXPECT_FALSE(P256PrivateKey::fromRaw(Bytes(32, 0xff)));
    Bytes nMinus1 = hex(n);
    // The order ends in 0x51, so subtracting 1 needs no borrow and gives the largest valid scalar.
    nMinus1[31] -= 1;
    EXPECT_TRUE(P256PrivateKey::fromRaw(nMinus1));

    auto key = P256PrivateKey::generate();
    ASSERT_TRUE(key);
    // Exporting and importing the scalar must give the same key, which the public halves show here
    // and the signature by the imported key shows below.
    auto again = P256PrivateKey::fromRaw(key->rawScalar());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKeyX963(), key->publicKeyX963());
    Bytes msg = toBytes("attestation");
    auto sig = key->sign(msg);
    ASSERT_TRUE(sig);
    // r and s take 32 bytes each, leading zeros included.
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(p256Verify(key->publicKeyX963(), *sig, msg));
    // An empty message can be signed too, and the imported key's signature verifies under the
    // generated key's public half.
    EXPECT_TRUE(p256Verify(key->publicKeyX963(), *again->sign({}), {}));
    EXPECT_FALSE(p256Verify(k1->publicKeyX963(), *sig, msg));
    msg.back() ^= 1;
    EXPECT_FALSE(p256Verify(key->publicKeyX963(), *sig, msg));
}

TEST(X25519, Wycheproof) {
    auto file = test::loadVectors("wycheproof_x25519_test.json");
    auto run = test::runWycheproof(file, [](const auto&, const auto& t) {
        // A missing result counts as a refusal, a differing one as a wrong answer.
        return compare(x25519(hexField(t, "private"), hexField(t, "public")),
                       hexField(t, "shared"));
    });
    test::expectClean(file, run);
}

TEST(X25519, GeneratedPairsAgree) {
    auto a = x25519Generate(), b = x25519Generate();
    ASSERT_EQ(a.publicKey.size(), 32u);
    EXPECT_EQ(x25519PublicFromPrivate(a.privateKey), a.publicKey);
    auto ab = x25519(a.privateKey, b.publicKey), ba = x25519(b.privateKey, a.publicKey);
    ASSERT_TRUE(ab && ba);
    // Both sides reach the same secret from their own private key and the other's public key.
    EXPECT_EQ(*ab, *ba);
    // The all-zero point is of low order: the result would be all zeros.
    EXPECT_FALSE(x25519(a.privateKey, Bytes(32, 0)));
}
