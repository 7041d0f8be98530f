/*
 * Checks the hand-written DER encoding, the self-signed certificate built from it, and how the
 * pair is kept in a keychain. The QUICIdentityDer tests compare single encoders with exact bytes.
 * The fixture tests create a whole identity at a fixed virtual time and pass its certificate and
 * key to the openssl program and GnuTLS, so that independent parsers judge them. The last tests
 * work on the in-memory keychain itself, making its saves or reads fail or damaging the stored
 * text, to show when a pair is reused, replaced or refused.
 */
#include "protocol/quic_identity.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/json/json.h"
#include "platform/keychain/keyring_tools.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/storage/temp_dir.h"
#include "support/vectors.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::runCommand;

// 2026-12-15 09:45:12 UTC.
constexpr double kCreatedAt = 1797327912;

// Turns a refused input into a plain string, so that accepted and refused cases can share one
// table and a mismatch prints readably.
std::string hexOf(const std::optional<Bytes>& b) { return b ? toHex(*b) : "(absent)"; }

TEST(QUICIdentityDer, ElementLengths) {
    // Lengths up to 127 take one byte. Longer ones take 0x80 plus the number of length bytes, then
    // the length in big-endian order without leading zeros: 300 is 0x012c, hence 82 01 2c, and
    // 65536 needs three bytes, hence 83 01 00 00.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "0400"},      {127, "047f"},      {128, "048180"},
        {255, "0481ff"},  {300, "0482012c"},  {65536, "0483010000"},
    };
    for (auto [length, header] : cases) {
        Bytes content(length, 0xAB);
        Bytes expected = concat({hex(header), content});
        EXPECT_EQ(QUICIdentity::derElement(0x04, content), expected) << length;
    }
}

TEST(QUICIdentityDer, ObjectIdentifiersStringsAndConstructed) {
    // The first two arcs are folded into one number, 40 * first + second, and each number is
    // written in base 128 with the top bit set on all but its last byte. So 1.2 gives 42 = 2a, and
    // 2.999 gives 1079 = 8 * 128 + 55, hence 88 37. The absent cases have too few arcs, a first
    // arc above 2, or a second arc above 39 under a first arc of 1.
    const std::pair<std::vector<std::uint64_t>, const char*> oids[] = {
        {{1, 2, 840, 10045, 4, 3, 2}, "06082a8648ce3d040302"},
        {{1, 2, 840, 10045, 3, 1, 7}, "06082a8648ce3d030107"},
        {{2, 5, 4, 3}, "0603550403"},
        {{2, 999, 3}, "0603883703"},  // the first subidentifier needs two bytes
        {{1, 3, 0x3FFF}, "06032bff7f"},
        {{0, 39}, "060127"},
        {{1}, "(absent)"},
        {{3, 1}, "(absent)"},
        {{1, 40}, "(absent)"},
    };
    for (const auto& [arcs, expected] : oids)
        EXPECT_EQ(hexOf(QUICIdentity::derObjectIdentifier(arcs)), expected) << expected;

    EXPECT_EQ(toHex(QUICIdentity::derUTF8String("Korvaline")), "0c094b6f7276616c696e65");
    // The length counts UTF-8 bytes, not characters: five letters, but the last takes two bytes,
    // so 06.
    EXPECT_EQ(toHex(QUICIdentity::derUTF8String("città")), "0c0663697474c3a0");
    EXPECT_EQ(toHex(QUICIdentity::derConstructed({}, 0x30)), "3000");
    EXPECT_EQ(toHex(QUICIdentity::derConstructed({hex("0500"), hex("020101")}, 0x31)),
              "31050500020101");
}

TEST(QUICIdentityDer, Times) {
    // Years 1950 to 2049 use UTCTime (tag 17) with a two-digit year, and years outside that range
    // use GeneralizedTime (tag 18) with four digits. The pairs one second apart sit on each side
    // of both limits. Fractions round down even before 1970, so -0.5 is the last second of 1969
    // and not the first of 1970.
    const std::pair<double, const char*> cases[] = {
        {kCreatedAt, "170d3236313231353039343531325a"},            // 261215094512Z
        {kCreatedAt + 0.999, "170d3236313231353039343531325a"},    // whole seconds
        {2524607999, "170d3439313233313233353935395a"},            // 491231235959Z
        {2524608000, "180f32303530303130313030303030305a"},        // 20500101000000Z
        {-631152000, "170d3530303130313030303030305a"},            // 500101000000Z
        {-631152001, "180f31393439313233313233353935395a"},        // 19491231235959Z
        {-0.5, "170d3639313233313233353935395a"},                  // 691231235959Z
        {978307200, "170d3031303130313030303030305a"},             // 010101000000Z
    };
    for (auto [since1970, expected] : cases)
        EXPECT_EQ(hexOf(QUICIdentity::derUTCTime(Date::fromSince1970(since1970))), expected)
            << since1970;
    // Four digits cannot hold the year 10000. NaN and 1e300 fit no integer type, so they have to
    // be refused before a conversion to whole seconds.
    EXPECT_FALSE(QUICIdentity::derUTCTime(Date::fromSince1970(253402300800.0)));  // year 10000
    EXPECT_FALSE(QUICIdentity::derUTCTime(Date{std::nan("")}));
    EXPECT_FALSE(QUICIdentity::derUTCTime(Date{1e300}));
}

TEST(QUICIdentityDer, SerialAndSignature) {
    // The first byte becomes (in & 0x7F) | 0x01: 0x80 gives 0x01 and 0x42 gives 0x43. A clear top
    // bit keeps the DER integer positive without a padding byte, and a set low bit keeps the first
    // byte from being zero, so the serial stays 16 bytes long.
    const std::pair<std::uint8_t, std::uint8_t> firstBytes[] = {
        {0xFF, 0x7F}, {0x00, 0x01}, {0x80, 0x01}, {0x7E, 0x7F}, {0x42, 0x43}, {0x01, 0x01}};
    for (auto [in, out] : firstBytes) {
        Bytes random(16, 0xEE);
        random[0] = in;
        Bytes serial = QUICIdentity::serialNumber(random);
        EXPECT_EQ(serial[0], out);
        EXPECT_TRUE(std::equal(serial.begin() + 1, serial.end(), random.begin() + 1));
    }

    auto raw = [](const char* r, const char* s) { return concat({hex(r), hex(s)}); };
    std::string ones(64, '1'), zeros(64, '0'), high = "80" + std::string(62, '0');
    std::string leadingZeros = "0000007f" + std::string(56, 'f');
    // The input is r and s as 32 bytes each. A DER integer drops leading zeros, gains a 00 when
    // its top bit is set, and keeps one byte for zero. In the second case r grows to 33 bytes
    // (0x21) and s shrinks to one, so the sequence holds 2 + 33 + 2 + 1 = 38 = 0x26 bytes. In the
    // third, r loses three zero bytes and is left with 29 = 0x1d.
    const std::pair<Bytes, const char*> signatures[] = {
        {raw(ones.c_str(), ones.c_str()),
         "3044" "0220" "1111111111111111111111111111111111111111111111111111111111111111"
         "0220" "1111111111111111111111111111111111111111111111111111111111111111"},
        {raw(high.c_str(), zeros.c_str()),
         "3026" "022100" "8000000000000000000000000000000000000000000000000000000000000000"
         "020100"},
        {raw(leadingZeros.c_str(), (std::string(62, '0') + "80").c_str()),
         "3023" "021d" "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "02020080"},
    };
    for (const auto& [signature, expected] : signatures)
        EXPECT_EQ(hexOf(QUICIdentity::ecdsaSignatureDer(signature)), expected);
    EXPECT_FALSE(QUICIdentity::ecdsaSignatureDer(Bytes(63, 1)));
    // 72 bytes is the longest a DER-encoded P-256 signature gets, so one that is already encoded
    // is not split again as if it were raw.
    EXPECT_FALSE(QUICIdentity::ecdsaSignatureDer(Bytes(72, 1)));
}

TEST(QUICIdentityDer, CertificateNeedsTheKeysOwnPublicKey) {
    auto key = crypto::P256PrivateKey::generate();
    auto other = crypto::P256PrivateKey::generate();
    ASSERT_TRUE(key && other);
    Date now = Date::fromSince1970(kCreatedAt);
    EXPECT_TRUE(QUICIdentity::selfSignedCertificate(key->publicKeyX963(), *key, now));
    // Both keys are valid by themselves, so only a check of one against the other can refuse this
    // call.
    EXPECT_FALSE(QUICIdentity::selfSignedCertificate(other->publicKeyX963(), *key, now));
    Bytes truncated = key->publicKeyX963();
    truncated.pop_back();
    EXPECT_FALSE(QUICIdentity::selfSignedCertificate(truncated, *key, now));
}

// A folder for files handed to openssl.
class Scratch {
  public:
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the path reaches another process. An empty view makes an empty file, which the tests
    // use as a target for openssl's -out.
    std::string write(const char* name, ByteView bytes) const {
        auto file = dir_ / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return file.string();
    }

  private:
    test::TempDir dir_;
};

// Gives each test an empty keychain and a clock set to kCreatedAt, which makes the validity bytes
// predictable. Identities built on keychain_ share its items, so a test that needs a second,
// different pair uses another keychain.
class QUICIdentityTest : public testing::Test {
protected:
    QUICIdentityTest() { clock_.setWallStart(Date::fromSince1970(kCreatedAt)); }

    // Falls back to an empty Loaded after recording the failure, so the calling test goes on to
    // its own checks instead of reading an absent value.
    QUICIdentity::Loaded created() {
        QUICIdentity identity(keychain_, clock_);
        auto loaded = identity.loadOrCreate();
        EXPECT_TRUE(loaded);
        return loaded.value_or(QUICIdentity::Loaded{});
    }

    test::MemoryKeychain keychain_;
    test::VirtualScheduler clock_;
    Scratch scratch_;
};

TEST_F(QUICIdentityTest, OpenSSLReadsTheCertificateAndVerifiesItsSignature) {
    auto loaded = created();
    std::string der = scratch_.write("cert.der", loaded.certificateDer);

    auto text = runCommand("openssl x509 -inform DER -in " + der + " -text -noout");
    ASSERT_EQ(text.status, 0);
    // The validity starts one day before the clock's time and ends 7300 days (20 * 365) after that
    // start. Five leap days fall in between, which is why the end date is December 9 and not 14.
    for (const char* line : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                             "Issuer: CN = Korvaline", "Subject: CN = Korvaline",
                             "Not Before: Dec 14 09:45:12 2026 GMT",
                             "Not After : Dec  9 09:45:12 2046 GMT",
                             "Public Key Algorithm: id-ecPublicKey", "ASN1 OID: prime256v1"})
        EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
    EXPECT_EQ(text.output.find("X509v3"), std::string::npos) << "no extensions expected";

    auto serial = runCommand("openssl x509 -inform DER -in " + der + " -noout -serial");
    ASSERT_EQ(serial.status, 0);
    ASSERT_EQ(serial.output.size(), 7 + 32 + 1) << serial.output;  // serial=<16 bytes>\n
    auto first = fromHex(serial.output.substr(7, 2));
    ASSERT_TRUE(first);
    // The mask tests both serial rules at once: top bit clear, low bit set.
    EXPECT_EQ((*first)[0] & 0x81, 0x01);

    // The bytes of the names and the validity, exactly.
    std::string certHex = toHex(loaded.certificateDer);
    // The nested lengths build up from the nine letters: the string takes 11 bytes, with the
    // 5-byte identifier 16 (0x10), then 18 (0x12) for the set and 20 (0x14) for the outer
    // sequence.
    const std::string name = "3014311230100603550403" "0c094b6f7276616c696e65";
    auto at = certHex.find(name);
    ASSERT_NE(at, std::string::npos);
    // Issuer and subject are the same name, so it has to occur again after the first match.
    EXPECT_NE(certHex.find(name, at + name.size()), std::string::npos);
    EXPECT_NE(certHex.find("301e170d3236313231343039343531325a170d3436313230393039343531325a"),
              std::string::npos);

    std::string pem = scratch_.write("cert.pem", {});
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + der + " -out " + pem).status, 0);
    // openssl does not check the signature of a self-signed root unless -check_ss_sig asks for it,
    // and without that option the tampered certificate below could pass. -no_check_time keeps the
    // result independent of the date on the machine, as the validity follows the virtual clock.
    auto verify = runCommand("openssl verify -check_ss_sig -no_check_time -CAfile " + pem + " " +
                             pem + " 2>&1");
    EXPECT_EQ(verify.status, 0) << verify.output;

    Bytes tampered = loaded.certificateDer;
    // The last byte belongs to the signature's s value, so the file still parses and converts to
    // PEM, and only the signature check can fail.
    tampered.back() ^= 0x01;
    std::string bad = scratch_.write("bad.der", tampered);
    std::string badPem = scratch_.write("bad.pem", {});
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + bad + " -out " + badPem).status, 0);
    EXPECT_NE(runCommand("openssl verify -check_ss_sig -no_check_time -CAfile " + badPem + " " +
                         badPem + " 2>&1")
                  .status,
              0);
}

TEST_F(QUICIdentityTest, ValidityPast2049UsesGeneralizedTime) {
    // From here the start falls before 2050 and the end after it, so one validity has to hold both
    // time forms.
    clock_.setWallStart(Date::fromSince1970(1906545600));  // 2030-06-01 12:00:00
    auto loaded = created();
    std::string der = scratch_.write("cert.der", loaded.certificateDer);
    auto text = runCommand("openssl x509 -inform DER -in " + der + " -noout -dates");
    EXPECT_EQ(text.output,
              "notBefore=May 31 12:00:00 2030 GMT\nnotAfter=May 26 12:00:00 2050 GMT\n");
    // 170d 300531120000Z, then 180f 20500526120000Z
    EXPECT_NE(toHex(loaded.certificateDer)
                  .find("170d3330303533313132303030305a180f32303530303532363132303030305a"),
              std::string::npos);
}

TEST_F(QUICIdentityTest, PrivateKeyMatchesTheCertificateForOpenSSLAndGnuTLS) {
    auto loaded = created();
    EXPECT_EQ(loaded.certificateHash, crypto::sha256(loaded.certificateDer));

    std::string cert = scratch_.write("cert.der", loaded.certificateDer);
    std::string key = scratch_.write("key.der", loaded.privateKey);
    // Both commands print the public key in the same PEM form, one from the certificate and one
    // from the private key, so equal text means that the two belong together.
    auto fromCert = runCommand("openssl x509 -inform DER -in " + cert + " -noout -pubkey");
    auto fromKey = runCommand("openssl pkey -inform DER -in " + key + " -pubout");
    ASSERT_EQ(fromKey.status, 0);
    EXPECT_EQ(fromCert.output, fromKey.output);
    EXPECT_EQ(runCommand("openssl pkey -inform DER -in " + key + " -check -noout").status, 0);

    // What the QUIC listener does with the pair; GnuTLS refuses a key of another certificate.
    test::MemoryKeychain otherKeychain;
    // Needs its own keychain, because loadOrCreate on keychain_ would return the pair already
    // stored there.
    auto other = QUICIdentity(otherKeychain, clock_).loadOrCreate();
    ASSERT_TRUE(other);
    // The casts are there only because gnutls_datum_t has a non-const pointer. The result code is
    // kept until the credentials are freed, so both outcomes release them, and a negative code
    // means refusal.
    auto accepts = [](const Bytes& certificate, const Bytes& privateKey) {
        gnutls_certificate_credentials_t credentials;
        if (gnutls_certificate_allocate_credentials(&credentials) < 0) return false;
        gnutls_datum_t c{const_cast<unsigned char*>(certificate.data()),
                         unsigned(certificate.size())};
        gnutls_datum_t k{const_cast<unsigned char*>(privateKey.data()),
                         unsigned(privateKey.size())};
        int rc = gnutls_certificate_set_x509_key_mem2(credentials, &c, &k, GNUTLS_X509_FMT_DER,
                                                      nullptr, 0);
        gnutls_certificate_free_credentials(credentials);
        return rc >= 0;
    };
    EXPECT_TRUE(accepts(loaded.certificateDer, loaded.privateKey));
    EXPECT_FALSE(accepts(loaded.certificateDer, other->privateKey));
}

TEST_F(QUICIdentityTest, LoadCreateAndReplace) {
    QUICIdentity identity(keychain_, clock_);
    EXPECT_FALSE(identity.load());

    auto first = identity.loadOrCreate();
    ASSERT_TRUE(first);
    // Certificate and key share one item, so a replacement cannot leave the new half of one beside
    // the old half of the other.
    ASSERT_EQ(keychain_.items.size(), 1u);
    EXPECT_EQ(keychain_.items.begin()->first, QUICIdentity::kAccount);
    EXPECT_FALSE(keychain_.items.begin()->second.synchronizable);

    auto again = identity.loadOrCreate();  // loads, does not make a new one
    ASSERT_TRUE(again);
    EXPECT_EQ(again->certificateHash, first->certificateHash);
    EXPECT_EQ(again->privateKey, first->privateKey);

    ASSERT_TRUE(identity.create());
    auto second = identity.load();
    ASSERT_TRUE(second);
    EXPECT_NE(second->certificateHash, first->certificateHash);
    EXPECT_NE(second->privateKey, first->privateKey);
    EXPECT_EQ(keychain_.items.size(), 1u);

    // A create that cannot store leaves the pair that was there.
    keychain_.failSaves = true;
    EXPECT_FALSE(identity.create());
    auto kept = identity.load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->certificateHash, second->certificateHash);

    test::MemoryKeychain empty;
    empty.failSaves = true;
    // With nothing stored and no way to save, no pair is handed out, since the next start could
    // not load it again.
    EXPECT_FALSE(QUICIdentity(empty, clock_).loadOrCreate());

    // A keychain that did not answer is not an empty one: nothing replaces the stored pair.
    keychain_.failSaves = false;
    // Fails a single read, which loadOrCreate uses up, so the load after it is answered. Saves
    // work again at this point, so a wrong replacement would succeed and show up as a changed
    // hash.
    keychain_.failReads = 1;
    EXPECT_FALSE(identity.loadOrCreate());
    auto still = identity.load();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->certificateHash, second->certificateHash);
}

TEST_F(QUICIdentityTest, DamagedItemsLoadAsAbsent) {
    created();
    std::string good = keychain_.items.begin()->second.text;
    auto stored = json::parse(asBytes(good));
    ASSERT_TRUE(stored);

    // Supplies a certificate and a key that are valid by themselves but belong to another pair.
    test::MemoryKeychain otherKeychain;
    ASSERT_TRUE(QUICIdentity(otherKeychain, clock_).create());
    auto otherStored = json::parse(asBytes(otherKeychain.items.begin()->second.text));
    ASSERT_TRUE(otherStored);

    // Each call changes a fresh copy of the good item, so a case carries one defect and the
    // defects do not add up.
    auto with = [&](const char* key, json::Json value) {
        auto j = *stored;
        j[key] = std::move(value);
        return json::dump(j);
    };
    auto without = [&](const char* key) {
        auto j = *stored;
        j.erase(key);
        return json::dump(j);
    };
    const std::string damaged[] = {
        "",
        "not json",
        "[]",
        without("certificate"),
        without("privateKey"),
        with("privateKey", "not base64!"),
        with("privateKey", base64Encode(Bytes(32, 0))),      // not a valid scalar
        with("privateKey", base64Encode(Bytes(31, 1))),
        with("privateKey", (*otherStored)["privateKey"]),    // a key of another certificate
        with("certificate", (*otherStored)["certificate"]),
    };
    QUICIdentity identity(keychain_, clock_);
    // The untouched item loads, so the failures below come from the damage alone.
    ASSERT_TRUE(identity.load());
    for (const auto& text : damaged) {
        // The text changes under the same identity object, so load has to read the keychain on
        // each call to notice it.
        keychain_.items.begin()->second.text = text;
        EXPECT_FALSE(identity.load()) << text;
    }
}

}  // namespace
}  // namespace kv
