/*
 * The old ciphers and hash used for remote-desktop logins are checked against known answers, as is
 * the modular exponentiation, which is also compared with a reference implementation. The two
 * login responses build on these: the VNC one is compared with a DES encryption under a key
 * written out by hand, and the ARD one is decrypted by a test server that holds the other half of
 * the key exchange. The last test feeds that exchange unsuitable group parameters and expects no
 * response at all.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

#include "platform/crypto/ard_server.h"
#include "platform/crypto/crypto.h"
#include "support/vectors.h"

using namespace kv;
using namespace kv::crypto;
using kv::test::ArdServer;
using kv::test::credentialField;
using kv::test::hex;
using kv::test::referenceModPow;

TEST(LegacyPrimitives, KnownAnswers) {
    EXPECT_EQ(toHex(md5({})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(toHex(md5(asBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    // FIPS-197 appendix C.1, and the same block twice: ECB repeats it.
    auto aes = ecbEncrypt(EcbAlgorithm::aes128, hex("000102030405060708090a0b0c0d0e0f"),
                          hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(aes);
    // The two equal halves show that each 16-byte block is encrypted on its own, with no chaining
    // and no padding block added.
    EXPECT_EQ(toHex(*aes), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
    auto des = ecbEncrypt(EcbAlgorithm::des, hex("133457799bbcdff1"), hex("0123456789abcdef"));
    ASSERT_TRUE(des);
    EXPECT_EQ(toHex(*des), "85e813540f0ab405");
    // Wrong key sizes and partial blocks are refused, never padded.
    EXPECT_FALSE(ecbEncrypt(EcbAlgorithm::des, hex("1334577999"), hex("0123456789abcdef")));
    // An 8-byte key suits DES but not AES-128. The line after it passes 9 bytes, one DES block and
    // one byte over.
    EXPECT_FALSE(ecbEncrypt(EcbAlgorithm::aes128, hex("133457799bbcdff1"), Bytes(16)));
    EXPECT_FALSE(ecbEncrypt(EcbAlgorithm::des, hex("133457799bbcdff1"), Bytes(9)));
}

TEST(LegacyPrimitives, DesStaysOutOfTheDefaultContext) {
    // Our DES works, yet the process-wide context still has no DES: nothing else can pick it up.
    EXPECT_TRUE(ecbEncrypt(EcbAlgorithm::des, Bytes(8), Bytes(8)));
    // A null library context means the process-wide default. The fetch comes after a successful
    // DES call, so it would notice if that call had made DES available there.
    EVP_CIPHER* leaked = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EXPECT_EQ(leaked, nullptr);
    // Freeing null is harmless, so this line needs no condition and releases the cipher only if
    // the check above failed.
    EVP_CIPHER_free(leaked);
}

// Each password byte has its bit order reversed before it becomes a key byte: 'a' is 0x61 =
// 01100001, which turns into 10000110 = 0x86. Shorter passwords are filled up with zero bytes.
TEST(VncAuthResponse, KeyIsThePasswordsFirstEightBytesBitReversed) {
    Bytes challenge = hex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        std::string password;
        std::string key;
    } cases[] = {
        {"", "0000000000000000"},
        {"a", "8600000000000000"},
        {"\x01", "8000000000000000"},
        {"abcdefghijkl", "8646c626a666e616"},  // only a…h count
    };
    for (const auto& c : cases) {
        // The expected value uses the same DES routine, so a mismatch points at the key
        // derivation. The 16-byte challenge is two DES blocks, hence a 16-byte response.
        auto expected = ecbEncrypt(EcbAlgorithm::des, hex(c.key), challenge);
        auto got = vncAuthResponse(challenge, c.password);
        ASSERT_TRUE(got && expected) << c.password;
        EXPECT_EQ(toHex(*got), toHex(*expected)) << c.password;
        EXPECT_EQ(got->size(), 16u);
    }
}

TEST(ModPow, SmallCases) {
    struct Case {
        const char *base, *exponent, *modulus, *result;
    } cases[] = {
        {"02", "0a", "03e5", "001b"},      // 2^10 mod 997 = 27
        {"02", "0a", "03e8", "0000"},      // even modulus: zeros
        {"02", "00000a", "03e5", "001b"},  // leading zero bytes of the exponent
        {"03f2", "0a", "03e5", "030e"},    // 1010 reduces to 13: 13^10 mod 997 = 782
        {"0d", "0a", "03e5", "030e"},
        {"05", "", "03e5", "0001"},                  // empty exponent: 1
        {"05", "07", "01", "00"},                    // modulo 1
        {"ffffffffffff", "03", "000003", "000000"},  // a base far above a tiny modulus
    };
    for (const auto& c : cases) {
        // Comparing the hex text checks the width too: the result has as many bytes as the
        // modulus, so 27 modulo 0x03e5 must come out as 001b.
        EXPECT_EQ(toHex(modPow(hex(c.base), hex(c.exponent), hex(c.modulus))), c.result)
            << c.base << "^" << c.exponent << " mod " << c.modulus;
    }
    EXPECT_TRUE(modPow(hex("02"), hex("03"), {}).empty());
}

TEST(ModPow, AgreesWithOpenSslForRandomSizes) {
    std::mt19937 rng(20);
    std::vector<std::size_t> sizes;
    // Sizes 1 to 17 cover every remainder modulo 4, and so partly filled top limbs; the larger
    // ones below sit on and around powers of two.
    for (std::size_t s = 1; s <= 17; ++s) sizes.push_back(s);
    for (std::size_t s : {31, 64, 127, 128, 129, 255, 256, 384, 512}) sizes.push_back(s);
    for (std::size_t size : sizes) {
        // Only the lengths come from the seeded generator. The base may be up to two bytes longer
        // than the modulus, and the exponent has from 1 to size bytes.
        Bytes modulus = randomBytes(size), base = randomBytes(size + rng() % 3),
              exponent = randomBytes(1 + rng() % size);
        // The modulus must be odd, since an even one just gives zeros.
        modulus.back() |= 1;
        // Setting the top bit makes the modulus use its full length. A one-byte modulus is left
        // alone and may be any odd value.
        if (size > 1) modulus.front() |= 0x80;
        // Bytes of the base beyond the modulus's limbs are dropped before reducing.
        std::size_t kept = std::min(base.size(), (size + 3) / 4 * 4);
        // Keeps the low-order end of the big-endian base. For a 4-byte modulus and a 6-byte base,
        // kept is 4 and the top two bytes go; for a 5-byte modulus it is 8, so nothing is dropped.
        Bytes used(base.end() - static_cast<std::ptrdiff_t>(kept), base.end());
        EXPECT_EQ(toHex(modPow(base, exponent, modulus)),
                  toHex(referenceModPow(used, exponent, modulus)))
            << size << " bytes";
    }
}

TEST(ArdAuthResponse, ServerRecoversTheCredentials) {
    ArdServer server;
    // Longer than the 64-byte field, which must also hold a terminating zero, so only 63
    // characters survive.
    std::string longName(70, 'n');
    struct Case {
        std::string user, password, expectUser, expectPassword;
    } cases[] = {
        {"anna", "segreto", "anna", "segreto"},
        {longName, "pw", longName.substr(0, 63), "pw"},
        {"", std::string(64, 'p'), "", std::string(63, 'p')},
    };
    for (const auto& c : cases) {
        auto response =
            ardAuthResponse(server.generator, server.prime, server.serverKey, c.user, c.password);
        ASSERT_TRUE(response);
        // 128 bytes of encrypted credentials plus a public key as long as the 128-byte prime.
        ASSERT_EQ(response->size(), 256u);
        // The public key is g^x for the x that made the shared secret: the server's decryption
        // only yields the fields when both came from the same private key.
        Bytes block = server.open(*response);
        ASSERT_EQ(block.size(), 128u);
        EXPECT_EQ(credentialField(block, 0), c.expectUser);
        // The terminator must directly follow the name: at index 4 for "anna", and at index 63,
        // the last byte of the field, for the long name.
        EXPECT_EQ(block[c.expectUser.size()], 0);
        EXPECT_EQ(credentialField(block, 64), c.expectPassword);
    }
}

TEST(ArdAuthResponse, RefusesGroupsThatExposeOrStallIt) {
    ArdServer server;
    Bytes pMinus1 = server.prime;
    // An odd prime ends in a 1 bit, so subtracting 1 from the last byte never borrows.
    pMinus1.back() -= 1;
    Bytes even = server.prime;
    even.back() &= 0xFE;
    Bytes leadingZero = server.prime;
    leadingZero.front() = 0;
    // Keeps the number odd, so the zero top byte is what the row tests.
    leadingZero.back() |= 1;
    Bytes one(128, 0);
    one.back() = 1;
    // Both this and the 127-byte number below get a set top bit and an odd last byte, leaving the
    // length as their only flaw.
    Bytes big = randomBytes(513);
    big.front() |= 0x80;
    big.back() |= 1;
    Bytes small = randomBytes(127);
    small.front() |= 0x80;
    small.back() |= 1;
    // Each row departs from the server's own parameters in one respect. Generators 0 and 1 give a
    // fixed public key, and server keys 1 and p - 1 allow only 1 or p - 1 as the shared secret,
    // whatever the private key. The server keys of 127 and 513 bytes match their primes, so the
    // prime's size alone is tested there.
    struct Case {
        const char* what;
        Bytes generator, prime, serverKey;
    } cases[] = {
        {"even prime", server.generator, even, server.serverKey},
        {"prime with a zero top byte", server.generator, leadingZero, server.serverKey},
        {"prime below 128 bytes", server.generator, small, Bytes(127, 5)},
        {"prime above 512 bytes", server.generator, big, Bytes(513, 5)},
        {"generator 1", hex("0001"), server.prime, server.serverKey},
        {"generator 0", hex("0000"), server.prime, server.serverKey},
        {"server key 1", server.generator, server.prime, one},
        {"server key p - 1", server.generator, server.prime, pMinus1},
        {"server key p", server.generator, server.prime, server.prime},
        {"server key shorter than the prime", server.generator, server.prime, Bytes(127, 5)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ardAuthResponse(c.generator, c.prime, c.serverKey, "u", "p")) << c.what;
    }
}
