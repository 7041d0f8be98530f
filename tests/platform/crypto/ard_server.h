#pragma once

// A type-30 (Apple Remote Desktop) server side for tests, on OpenSSL's own big numbers: it offers
// a group, then opens the credentials a client sealed for it.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/runtime/bytes.h"

namespace kv::test {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
inline Bn bn(ByteView b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
inline Bytes bytes(const BIGNUM* b, std::size_t length) {
    Bytes out(length);
    EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(length)), static_cast<int>(length));
    return out;
}

inline Bytes referenceModPow(ByteView base, ByteView exponent, ByteView modulus) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    Bn r(BN_new());
    EXPECT_EQ(BN_mod_exp(r.get(), bn(base).get(), bn(exponent).get(), bn(modulus).get(), ctx.get()),
              1);
    return bytes(r.get(), modulus.size());
}

// A type-30 server: the 1024-bit safe prime of RFC 2409's second group, generator 2.
struct ArdServer {
    Bn p{BN_get_rfc2409_prime_1024(nullptr)};
    Bn y{BN_new()};
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
    Bytes prime = bytes(p.get(), 128);
    Bytes generator = Bytes{0, 2};
    Bytes serverKey;

    ArdServer() {
        BN_rand_range(y.get(), p.get());
        serverKey = referenceModPow(generator, bytes(y.get(), 128), prime);
    }

    // The 128-byte credential block the client sealed.
    Bytes open(ByteView response) {
        Bytes clientKey(response.begin() + 128, response.end());
        Bytes shared = referenceModPow(clientKey, bytes(y.get(), 128), prime);
        Bytes key = crypto::md5(shared);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
        Bytes out(128 + 16);
        int n = 0, tail = 0;
        EVP_DecryptInit_ex2(c.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(c.get(), 0);
        EVP_DecryptUpdate(c.get(), out.data(), &n, response.data(), 128);
        EVP_DecryptFinal_ex(c.get(), out.data() + n, &tail);
        out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
        return out;
    }
};

// The zero-terminated text at an offset of an opened credential block.
inline std::string credentialField(const Bytes& block, std::size_t offset) {
    return std::string(reinterpret_cast<const char*>(block.data() + offset));
}

}  // namespace kv::test
