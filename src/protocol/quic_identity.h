#pragma once

// The server's TLS identity for QUIC: a P-256 key and a self-signed certificate built here in DER.
// Both live in one keychain item, so they are always replaced together and never leave a key
// without its certificate. Clients pin the certificate by its SHA-256 hash; nothing else about it
// is checked by peers, which is why the certificate is minimal (no extensions).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/result.h"
#include "platform/runtime/time.h"

namespace kv {

class QUICIdentity {
public:
    // The service of the keychain the identity is kept in, and the item's label.
    static constexpr std::string_view kLabel = "it.korvaline.quic";
    static constexpr std::string_view kAccount = "identity";
    static constexpr std::string_view kCommonName = "Korvaline";
    static constexpr double kBackdate = 86'400;       // one day, for clocks running behind
    static constexpr double kValidity = 630'720'000;  // 7,300 days

    struct Loaded {
        Bytes certificateDer;
        Bytes privateKey;       // PKCS#8 DER, the form TLS libraries take
        Bytes certificateHash;  // SHA-256 of certificateDer
    };

    // `keychain` is the keychain of service kLabel; the wall clock dates the certificate.
    QUICIdentity(Keychain& keychain, const Clock& clock) : keychain_(keychain), clock_(clock) {}

    // Absent when there is no identity or any piece of it is missing, damaged or mismatched;
    // fails only when the keychain did not answer, so nothing is known about the stored pair.
    Result<std::optional<Loaded>, KeychainError> read() const;
    // The same, absent on a failure too.
    std::optional<Loaded> load() const;
    // A fresh key and certificate replace the stored pair in one step; the old pair stays when
    // this fails. True once the new pair is stored.
    [[nodiscard]] bool create();
    // What the server does once at start: load, else create and load again. Never creates after
    // a read the keychain did not answer: a new certificate would break every device's pin.
    std::optional<Loaded> loadOrCreate();

    // ---- DER ----
    static Bytes derElement(std::uint8_t tag, ByteView content);
    // Absent for fewer than two arcs or a first pair X.660 does not allow.
    static std::optional<Bytes> derObjectIdentifier(const std::vector<std::uint64_t>& arcs);
    static Bytes derUTF8String(std::string_view text);
    static Bytes derConstructed(const std::vector<Bytes>& elements, std::uint8_t tag);
    // UTCTime for the years 1950 to 2049 and GeneralizedTime outside them, as X.509 requires
    // (UTCTime's two-digit year cannot say 2050). Whole seconds, UTC. Absent past year 9999.
    static std::optional<Bytes> derUTCTime(Date date);

    // A positive serial whose first byte is never 0: top bit cleared, lowest bit set.
    static Bytes serialNumber(ByteView random16);
    // A raw r || s signature (64 bytes) as the X9.62 DER SEQUENCE of two INTEGERs.
    static std::optional<Bytes> ecdsaSignatureDer(ByteView rawSignature);
    // The private key as PKCS#8 (RFC 5208) holding an RFC 5915 EC private key with its public key.
    static Bytes pkcs8PrivateKey(const crypto::P256PrivateKey& key);
    // Absent when the public key is not the 65-byte X9.63 form of `privateKey`'s public key, or
    // signing fails.
    static std::optional<Bytes> selfSignedCertificate(ByteView publicKey,
                                                      const crypto::P256PrivateKey& privateKey,
                                                      Date now);

private:
  static std::optional<Loaded> load(const std::string& text);

  Keychain& keychain_;
  const Clock& clock_;
};

}  // namespace kv
