/*
 * Turns a passphrase and a salt into a 32-byte key with scrypt. derivePassphraseKey first refuses
 * input it will not work with, asking acceptableScrypt about the cost parameters, so no costly
 * work starts on a bad set. It then gives OpenSSL a parameter list that points into the caller's
 * buffers and its own locals, and returns either the whole key or an error.
 */
#include "platform/cloud/account_passphrase.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace kv::cloud {

bool acceptableScrypt(const ScryptParams& p) {
    // A power of two has a single bit set, so n & (n - 1) is 0: 131072 & 131071 gives 0, while
    // 131073 & 131072 leaves 131072. Zero would pass that test as well, hence the separate check.
    const bool powerOfTwo = p.n != 0 && (p.n & (p.n - 1)) == 0;
    return powerOfTwo && p.n >= (std::uint64_t{1} << 17) && p.n <= (std::uint64_t{1} << 22) &&
           p.r >= 8 && p.r <= 32 && p.p >= 1 && p.p <= 16;
}

Result<Bytes, Error> derivePassphraseKey(std::string_view passphrase, ByteView salt,
                                         const ScryptParams& params) {
    // A salt shorter than 16 bytes is refused here too, with the same error as bad parameters.
    if (passphrase.empty() || salt.size() < 16 || !acceptableScrypt(params)) {
        return fail(makeError(ErrorCode::invalidArguments, "passphrase or key parameters"));
    }
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) return fail(makeError(ErrorCode::internalError, "no scrypt"));
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  &EVP_KDF_CTX_free);
    if (!ctx) return fail(makeError(ErrorCode::internalError, "no scrypt context"));
    // The parameter list stores addresses, not values, so these copies must stay alive and unmoved
    // until EVP_KDF_derive returns.
    std::uint64_t n = params.n;
    std::uint32_t r = params.r, p = params.p;
    // scrypt needs 128·r·N bytes (and a little for p); allow exactly that much more than enough.
    std::uint64_t maxmem = 128 * static_cast<std::uint64_t>(r) * n * 2 + (1u << 20);
    // With n = 2^17 and r = 8 maxmem is 2 · 128 MiB + 1 MiB = 257 MiB; scrypt fails rather than
    // use more than that.
    OSSL_PARAM list[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(passphrase.data()), passphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    Bytes key(32);
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), list) != 1) {
        return fail(makeError(ErrorCode::internalError, "scrypt failed"));
    }
    return key;
}

}  // namespace kv::cloud
