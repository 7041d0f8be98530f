#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {

namespace detail {

void fillRandom(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // getrandom may return short counts for large requests or when a signal arrives.
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("korvaline: getrandom failed; refusing to continue without randomness\n",
                       stderr);
            std::abort();
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

void wipe(void* p, std::size_t n) {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace detail

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    detail::fillRandom(out.data(), n);
    return out;
}

}  // namespace kv::crypto

// PQClean draws its key-generation and signing randomness through this hook.
extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
    kv::crypto::detail::fillRandom(output, n);
    return 0;
}
