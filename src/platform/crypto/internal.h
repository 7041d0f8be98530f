#pragma once

// Shared by the crypto layer's own sources only; nothing outside src/platform/crypto includes it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/runtime/bytes.h"

namespace kv::crypto::detail {

// Fills out from getrandom; aborts when the kernel cannot deliver.
void fillRandom(std::uint8_t* out, std::size_t n);

// Erases key material the compiler may not optimise away.
void wipe(void* p, std::size_t n);

// Big numbers as 32-bit limbs, least significant first (modpow.cpp).
using Limbs = std::vector<std::uint32_t>;
// The last bytes of a big-endian string into `count` limbs; more significant bytes are dropped.
Limbs limbsFromBytes(ByteView bytes, std::size_t count);
// A big-endian string of `length` bytes; limbs beyond it are dropped, missing ones read as 0.
Bytes bytesFromLimbs(const Limbs& limbs, std::size_t length);
// a >= b over n limbs.
bool limbsAtLeast(const std::uint32_t* a, const std::uint32_t* b, std::size_t n);

// One ML-KEM parameter set over its PQClean implementation. The two sets live in separate
// translation units because PQClean's headers for them define the same macro names.
struct MlKemScheme {
    const char* name;
    std::size_t rank;  // k: 3 for ML-KEM-768, 4 for ML-KEM-1024
    std::size_t publicKeySize, secretKeySize, ciphertextSize;
    int (*keypairDerand)(std::uint8_t* pk, std::uint8_t* sk, const std::uint8_t* coins);
    int (*encapsDerand)(std::uint8_t* ct, std::uint8_t* ss, const std::uint8_t* pk,
                        const std::uint8_t* coins);
    int (*decaps)(std::uint8_t* ss, const std::uint8_t* ct, const std::uint8_t* sk);
};
extern const MlKemScheme kMlKem768;
extern const MlKemScheme kMlKem1024;

}  // namespace kv::crypto::detail
