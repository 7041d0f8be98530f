/*
 * Holds a device's long-term keys and makes and checks signatures that combine P-256 with
 * ML-DSA-87. DeviceIdentity never touches private keys itself: fromStored puts them in a
 * SoftwareKeys object that its two signing callbacks share, and generate goes through fromStored
 * as well. HybridSignature::sign calls those callbacks, while verify needs only an IdentityPublic.
 * The rest gives public keys a hash and converts keys and signatures to JSON.
 */
#include "protocol/identity.h"

#include <string.h>  // explicit_bzero

#include "platform/crypto/crypto.h"

namespace kv {
namespace {

void wipe(Bytes& b) {
    if (!b.empty()) explicit_bzero(b.data(), b.size());
}

// The private halves of a software identity, held only by the signing callbacks.
struct SoftwareKeys {
    // Spelled out: clang builds (fuzzing) lack aggregate initialisation through make_shared.
    SoftwareKeys(crypto::P256PrivateKey key, Bytes secret)
        : p256(std::move(key)), mldsaSecret(std::move(secret)) {}
    crypto::P256PrivateKey p256;
    Bytes mldsaSecret;
    // Runs when the last copy of the signing callbacks is gone, because they share ownership of
    // this object.
    ~SoftwareKeys() { wipe(mldsaSecret); }
};

}  // namespace

// The order of the halves is part of the value: swapping them would change every fingerprint and
// break comparison with pinned ones.
Bytes IdentityPublic::fingerprint() const { return crypto::sha256(concat({p256, mldsa})); }

DeviceIdentity::DeviceIdentity(IdentityPublic publicKey, bool isHardwareBacked, SignP256 signP256,
                               SignMLDSA signMLDSA)
    : publicKey_(std::move(publicKey)),
      isHardwareBacked_(isHardwareBacked),
      signP256_(std::move(signP256)),
      signMLDSA_(std::move(signMLDSA)) {}

std::optional<Bytes> DeviceIdentity::signP256(ByteView message) const {
    // An identity built without this callback reports failure, which sign() turns into
    // signingFailed.
    if (!signP256_) return std::nullopt;
    return signP256_(message);
}

std::optional<Bytes> DeviceIdentity::signMLDSA(ByteView message, ByteView context) const {
    if (!signMLDSA_) return std::nullopt;
    return signMLDSA_(message, context);
}

Result<std::shared_ptr<const DeviceIdentity>, IdentityError> DeviceIdentity::fromStored(
    const Stored& stored) {
    // Hardware keys exist only on machines with a Secure Enclave; a blob made by one cannot be
    // used here.
    if (stored.secureEnclave) return fail(IdentityError::hardwareKeyUnavailable);
    auto p256 = crypto::P256PrivateKey::fromRaw(stored.p256);
    // Both imports are tried before either is checked, so one damaged half gives the same error as
    // two.
    auto mldsa = crypto::MlDsa87::importPrivate(stored.mldsa);
    if (!p256 || !mldsa) return fail(IdentityError::invalidStoredKey);

    // Stored has no public fields; the public half is worked out again from the private keys, so
    // the two cannot disagree.
    IdentityPublic pub{p256->publicKeyX963(), std::move(mldsa->publicKey)};
    // Shared because both callbacks need it and it must live as long as either of them.
    auto keys = std::make_shared<SoftwareKeys>(std::move(*p256), std::move(mldsa->secretKey));
    return std::make_shared<const DeviceIdentity>(
        std::move(pub), false, [keys](ByteView m) { return keys->p256.sign(m); },
        [keys](ByteView m, ByteView context) {
            return crypto::MlDsa87::sign(keys->mldsaSecret, m, context);
        });
}

Result<std::pair<std::shared_ptr<const DeviceIdentity>, DeviceIdentity::Stored>, IdentityError>
DeviceIdentity::generate() {
    auto p256 = crypto::P256PrivateKey::generate();
    auto mldsa = crypto::MlDsa87::generate();
    if (!p256 || !mldsa) return fail(IdentityError::keyGenerationFailed);
    // The export reads the secret key, so it has to come before the wipe below.
    Stored stored{false, p256->rawScalar(), crypto::MlDsa87::exportPrivate(*mldsa)};
    wipe(mldsa->secretKey);
    // Restoring what was just made proves the stored form works before anyone persists it.
    auto identity = fromStored(stored);
    if (!identity) return fail(identity.error());
    // The second value holds the private keys in exportable form; storing it and clearing it are
    // up to the caller.
    return std::pair{std::move(*identity), std::move(stored)};
}

Result<HybridSignature, IdentityError> HybridSignature::sign(ByteView data, std::string_view label,
                                                             const DeviceIdentity& identity) {
    // The label keeps a signature made for one purpose from passing for another: a server-auth
    // signature does not verify under the client-auth label. P-256 signing takes no context, so
    // the label goes in front of the data; ML-DSA takes it as its context and signs the data
    // alone.
    ByteView l = asBytes(label);
    auto p256 = identity.signP256(concat({l, data}));
    if (!p256) return fail(IdentityError::signingFailed);
    auto mldsa = identity.signMLDSA(data, l);
    if (!mldsa) return fail(IdentityError::signingFailed);
    return HybridSignature{std::move(*p256), std::move(*mldsa)};
}

bool HybridSignature::verify(const HybridSignature& signature, ByteView data,
                             std::string_view label, const IdentityPublic& key) {
    // Keys and signatures may come straight from a peer's JSON, whose decoders do not check
    // lengths, so wrong sizes are turned away before the crypto calls.
    if (key.p256.size() != IdentityPublic::kP256Size || signature.p256.size() != 64 ||
        key.mldsa.size() != IdentityPublic::kMlDsaSize) {
        return false;
    }
    ByteView l = asBytes(label);
    // Both must hold, so a forger would have to break both schemes. ML-DSA is not run when P-256
    // has already failed. The label is placed exactly as in sign().
    return crypto::p256Verify(key.p256, signature.p256, concat({l, data})) &&
           crypto::MlDsa87::verify(key.mldsa, data, signature.mldsa, l);
}

Bytes randomBytes(std::size_t n) { return crypto::randomBytes(n); }

}  // namespace kv

std::size_t std::hash<kv::IdentityPublic>::operator()(const kv::IdentityPublic& k) const noexcept {
    // Hashes the key bytes through views, without copying them. Mixing in shifted copies of h
    // makes the result depend on which half is which, and unsigned overflow simply wraps.
    std::size_t h = std::hash<std::string_view>{}(kv::asString(k.p256));
    return h ^ (std::hash<std::string_view>{}(kv::asString(k.mldsa)) + 0x9e3779b97f4a7c15ull +
                (h << 6) + (h >> 2));
}

namespace kv::json {

Json Codec<IdentityPublic>::encode(const IdentityPublic& v) {
    return ObjectWriter().set("p256", v.p256).set("mldsa", v.mldsa).take();
}
IdentityPublic Codec<IdentityPublic>::decode(const Json& j) {
    ObjectReader r(j);
    // Filled by position, and both members are Bytes, so the order must follow the struct. Lengths
    // are not checked here; verify() does that for the keys.
    return {r.get<Bytes>("p256"), r.get<Bytes>("mldsa")};
}

Json Codec<HybridSignature>::encode(const HybridSignature& v) {
    return ObjectWriter().set("p256", v.p256).set("mldsa", v.mldsa).take();
}
HybridSignature Codec<HybridSignature>::decode(const Json& j) {
    ObjectReader r(j);
    return {r.get<Bytes>("p256"), r.get<Bytes>("mldsa")};
}

// This JSON contains private keys, unlike the two codecs above.
Json Codec<DeviceIdentity::Stored>::encode(const DeviceIdentity::Stored& v) {
    return ObjectWriter()
        .set("secureEnclave", v.secureEnclave)
        .set("p256", v.p256)
        .set("mldsa", v.mldsa)
        .take();
}
DeviceIdentity::Stored Codec<DeviceIdentity::Stored>::decode(const Json& j) {
    ObjectReader r(j);
    // A true secureEnclave decodes normally and is refused later, by fromStored.
    return {r.get<bool>("secureEnclave"), r.get<Bytes>("p256"), r.get<Bytes>("mldsa")};
}

}  // namespace kv::json
