#pragma once

// The post-quantum arithmetic PQClean spends its time in, vectorised with AVX2. PQClean's portable
// functions keep their names with a _portable suffix (cmake/PQClean.cmake renames them); the
// original names are defined in pq_simd.cpp and pick one of the two at run time.

#include <cstddef>
#include <cstdint>

namespace kv::crypto::pq {

// True when the CPU has AVX2 and the environment does not set KV_PQ_PORTABLE (which lets the
// tests run the known-answer vectors through the portable code too). Decided once.
bool useAvx2();
// Callable only when kv::cpuHasAvx2(). Same results, bit for bit, as the portable functions.
namespace avx2 {
void mldsaNtt(std::int32_t a[256]);
void mldsaInvNttToMont(std::int32_t a[256]);
void mldsaPointwiseMontgomery(std::int32_t c[256], const std::int32_t a[256],
                              const std::int32_t b[256]);
// The matrix A of ML-DSA-87 from rho: 8 x 7 polynomials, row by row.
void mldsaExpandMatrix(std::int32_t* matrix, const std::uint8_t rho[32]);

// y of ML-DSA-87's signing, the 7 polynomials for `nonce` from rhoprime (64 bytes), in a row.
void mldsaUniformGamma1(std::int32_t* polys, const std::uint8_t rhoprime[64], std::uint16_t nonce);

// The values are the rates in bytes.
enum class Shake { k128 = 168, k256 = 136 };
// SHAKE(seed || nonces[i]), nonce little-endian, into out[i], for i < 4; seedBytes is a multiple
// of 8 below the rate.
void shakeX4(Shake shake, const std::uint8_t* seed, std::size_t seedBytes,
             const std::uint16_t nonces[4], std::uint8_t* const out[4], std::size_t blocks);
// Polynomials sampled by rejection from SHAKE128(seed || nonce), four streams at a time.
struct UniformSampling {
    const std::uint8_t* seed;  // 32 bytes
    const std::uint16_t* nonces;
    void* const* polys;
    int count;
    // Fills poly from coefficient `done` on with what the next stream bytes give; returns the new
    // count of coefficients, at most 256.
    unsigned (*take)(void* poly, unsigned done, const std::uint8_t* bytes, std::size_t length);
};
void sampleUniform(const UniformSampling& job);

// Both ML-KEM parameter sets.
void mlkemNtt(std::int16_t r[256]);
void mlkemInvNtt(std::int16_t r[256]);
void mlkemBasemulMontgomery(std::int16_t r[256], const std::int16_t a[256],
                            const std::int16_t b[256]);
}  // namespace avx2

}  // namespace kv::crypto::pq

// PQClean's polynomials are a struct holding the coefficient array alone.
struct KvMlDsaPoly {
    std::int32_t coeffs[256];
};
struct KvMlDsaPolyVecL {
    KvMlDsaPoly vec[7];
};
struct KvMlKemPoly {
    std::int16_t coeffs[256];
};

extern "C" {
void PQCLEAN_MLDSA87_CLEAN_ntt_portable(std::int32_t a[256]);
void PQCLEAN_MLDSA87_CLEAN_invntt_tomont_portable(std::int32_t a[256]);
void PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery_portable(KvMlDsaPoly* c, const KvMlDsaPoly* a,
                                                              const KvMlDsaPoly* b);
void PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_expand_portable(KvMlDsaPolyVecL mat[8],
                                                          const std::uint8_t rho[32]);
void PQCLEAN_MLDSA87_CLEAN_polyvecl_uniform_gamma1_portable(KvMlDsaPolyVecL* v,
                                                            const std::uint8_t seed[64],
                                                            std::uint16_t nonce);
void PQCLEAN_MLDSA87_CLEAN_polyz_unpack(KvMlDsaPoly* r, const std::uint8_t* a);
void PQCLEAN_MLKEM768_CLEAN_ntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM768_CLEAN_invntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM768_CLEAN_poly_basemul_montgomery_portable(KvMlKemPoly* r, const KvMlKemPoly* a,
                                                             const KvMlKemPoly* b);
void PQCLEAN_MLKEM1024_CLEAN_ntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM1024_CLEAN_invntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM1024_CLEAN_poly_basemul_montgomery_portable(KvMlKemPoly* r, const KvMlKemPoly* a,
                                                              const KvMlKemPoly* b);
}
