/*
 * Signs and verifies ECDSA over P-256 with SHA-256 through OpenSSL's EVP interface, using
 * fixed-width byte strings outside and OpenSSL objects inside. A private key enters through
 * fromRaw, which generate also uses: it checks the scalar, derives the public point and imports
 * both as one key. sign turns OpenSSL's DER signature into raw r || s, and p256Verify goes the
 * other way before it checks. Failures come back as nullopt, an empty result or false; the one
 * exception is a missing curve, which aborts. The curve group is the only shared state.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

// A point is the tag byte 0x04 and two 32-byte coordinates, 1 + 32 + 32 = 65; a signature is two
// 32-byte halves.
constexpr std::size_t kScalarSize = 32, kPointSize = 65, kSignatureSize = 64;

// The free function is a template argument, so the deleter holds no state. BIGNUMs go through
// BN_clear_free, which wipes the value before releasing it, because some of them hold private
// scalars.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Read-only after creation, so every thread may share it.
const EC_GROUP* curve() {
    // A local static is initialised once even when several threads arrive together. The group is
    // never freed, so the pointer stays valid until the process ends.
    static const EC_GROUP* group = [] {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (g == nullptr) std::abort();
        return g;
    }();
    return group;
}

// 0 < v < n, the range both private scalars and signature halves must be in.
bool inScalarRange(const BIGNUM* v) {
    return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, EC_GROUP_get0_order(curve())) < 0;
}

// Builds an EC key from the collected parameters. The builder keeps pointers to pushed BIGNUMs and
// strings until OSSL_PARAM_BLD_to_param copies them, so the caller's values must still be alive
// here. selection says which parts are imported: the public key alone or the pair.
PkeyPtr keyFromParams(OSSL_PARAM_BLD* bld, int selection) {
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

PkeyPtr publicKeyFromX963(ByteView point) {
    // Only the uncompressed form passes; a compressed point, 33 bytes starting with 0x02 or 0x03,
    // is refused here.
    if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return nullptr;
    }
    PkeyPtr key = keyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!key) return nullptr;
    // The import already decodes the point; the explicit check keeps "on the curve, not at
    // infinity" from depending on that detail.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    return key;
}

// Raw r || s to the DER form OpenSSL verifies; nullopt when either half is out of range.
std::optional<Bytes> p1363ToDer(ByteView signature) {
    if (signature.size() != kSignatureSize) return std::nullopt;
    BnPtr r(BN_bin2bn(signature.data(), 32, nullptr));
    BnPtr s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    if (!r || !s || !inScalarRange(r.get()) || !inScalarRange(s.get())) return std::nullopt;
    SigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership only when it succeeds, so r and s are released after it; on
    // failure the BnPtrs still free them.
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
    // sig owns both halves now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    // The first call only measures. The second writes and moves p past the end, which is why it
    // gets a copy of the pointer and not der's own.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(len));
    std::uint8_t* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) return std::nullopt;
    return der;
}

}  // namespace

// fromRaw sets both fields together. The encoded point is kept so that publicKeyX963 needs no
// OpenSSL call.
struct P256PrivateKey::Impl {
    PkeyPtr key;
    Bytes publicX963;
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from key has a null impl_, which the accessors and sign check for.
P256PrivateKey::P256PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

// fromRaw also returns nullopt when an OpenSSL call fails, so the attempts are bounded: a lasting
// failure ends in nullopt instead of an endless loop.
std::optional<P256PrivateKey> P256PrivateKey::generate() {
    // Drawing the scalar ourselves keeps one construction path: fromRaw checks its range, and a
    // draw outside [1, n-1] (probability about 2^-32) is simply repeated.
    for (int attempt = 0; attempt < 64; ++attempt) {
        Bytes scalar = randomBytes(kScalarSize);
        auto key = fromRaw(scalar);
        detail::wipe(scalar.data(), scalar.size());
        if (key) return key;
    }
    return std::nullopt;
}

std::optional<P256PrivateKey> P256PrivateKey::fromRaw(ByteView scalar) {
    if (scalar.size() != kScalarSize) return std::nullopt;
    BnPtr priv(BN_secure_new());
    if (!priv || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), priv.get()) == nullptr) {
        return std::nullopt;
    }
    // Asks OpenSSL for its constant-time code paths wherever this BIGNUM is used, so the flag is
    // set before the scalar is compared or multiplied.
    BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
    if (!inScalarRange(priv.get())) return std::nullopt;

    PointPtr pub(EC_POINT_new(curve()));
    std::uint8_t point[kPointSize];
    // With no second point given, this computes priv * G. The range check above rules out 0 and n,
    // whose product is the point at infinity and would not encode to 65 bytes.
    if (!pub || EC_POINT_mul(curve(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(curve(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                           nullptr) != kPointSize) {
        return std::nullopt;
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) !=
            1) {
        return std::nullopt;
    }
    PkeyPtr key = keyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
    if (!key) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->key = std::move(key);
    impl->publicX963.assign(point, point + kPointSize);
    return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::rawScalar() const {
    if (!impl_) return {};
    // Starting from null makes OpenSSL allocate the BIGNUM; the caller owns it, and BnPtr wipes it
    // on return.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
    BnPtr priv(raw);
    Bytes out(kScalarSize);
    // Pads with leading zeros to the full width, so a scalar of 1 gives 31 zero bytes and then
    // 0x01, which fromRaw accepts again.
    if (BN_bn2binpad(priv.get(), out.data(), static_cast<int>(out.size())) !=
        static_cast<int>(kScalarSize)) {
        return {};
    }
    return out;
}

Bytes P256PrivateKey::publicKeyX963() const { return impl_ ? impl_->publicX963 : Bytes{}; }

std::optional<Bytes> P256PrivateKey::sign(ByteView message) const {
    if (!impl_) return std::nullopt;
    MdCtxPtr md(EVP_MD_CTX_new());
    std::uint8_t der[80];  // a P-256 ECDSA signature in DER is at most 72 bytes
    // Capacity on the way in, actual length on the way out. The 72 bytes are a 2-byte header and
    // two integers of at most 2 + 33, the 33rd byte being a zero put before a set top bit.
    std::size_t derLen = sizeof der;
    // An empty view may have a null data pointer; this gives OpenSSL a valid address to go with
    // the length 0.
    static const std::uint8_t kNothing = 0;
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA2-256", nullptr, nullptr, impl_->key.get(),
                              nullptr) != 1 ||
        EVP_DigestSign(md.get(), der, &derLen, message.empty() ? &kNothing : message.data(),
                       message.size()) != 1) {
        return std::nullopt;
    }
    const std::uint8_t* p = der;
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return std::nullopt;
    Bytes out(kSignatureSize);
    // DER drops leading zeros, so each half is padded back to 32 bytes to keep s at offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return out;
}

bool p256Verify(ByteView publicKeyX963, ByteView signature, ByteView message) {
    // Malformed signatures are turned away before the costlier key import.
    auto der = p1363ToDer(signature);
    if (!der) return false;
    PkeyPtr key = publicKeyFromX963(publicKeyX963);
    if (!key) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    static const std::uint8_t kNothing = 0;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
    // exactly 1 counts as verified.
    return md &&
           EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(),
                                   nullptr) == 1 &&
           EVP_DigestVerify(md.get(), der->data(), der->size(),
                            message.empty() ? &kNothing : message.data(), message.size()) == 1;
}

}  // namespace kv::crypto
