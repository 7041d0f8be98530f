#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

// DES lives only in the legacy provider. Loading that into the default context would hand every
// other fetch in the process the legacy algorithms too, so it gets a library context of its own.
// Fetched once; the objects stay reachable from this static for the life of the process.
struct Ciphers {
    EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    OSSL_LIB_CTX* legacyContext = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = legacyContext ? OSSL_PROVIDER_load(legacyContext, "legacy") : nullptr;
    EVP_CIPHER* des = legacy ? EVP_CIPHER_fetch(legacyContext, "DES-ECB", nullptr) : nullptr;
};

const Ciphers& ciphers() {
    static const Ciphers* c = new Ciphers;
    return *c;
}

}  // namespace

std::optional<Bytes> ecbEncrypt(EcbAlgorithm algorithm, ByteView key, ByteView data) {
    const EVP_CIPHER* cipher = algorithm == EcbAlgorithm::aes128 ? ciphers().aes128 : ciphers().des;
    if (cipher == nullptr) return std::nullopt;
    auto keyLength = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
    auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    if (key.size() != keyLength || data.size() % block != 0 || data.size() > INT_MAX - block) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(data.size() + block);
    int written = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        (!data.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, data.data(),
                                            static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        detail::wipe(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return out;
}

}  // namespace kv::crypto
