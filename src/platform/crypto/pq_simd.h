#pragma once

// The post-quantum arithmetic PQClean spends its time in, vectorised with AVX2. PQClean's portable
// functions keep their names with a _portable suffix (cmake/PQClean.cmake renames them); the
// original names are defined in pq_simd.cpp and pick one of the two at run time.

#include <cstdint>

namespace kv::crypto::pq {

// True when the CPU has AVX2 and the environment does not set KV_PQ_PORTABLE (which lets the
// tests run the known-answer vectors through the portable code too). Decided once.
bool useAvx2();
// Whether the CPU could run the AVX2 code at all, whatever the environment says.
bool cpuHasAvx2();

// Callable only when cpuHasAvx2(). Same results, bit for bit, as the portable functions.
namespace avx2 {
void mldsaNtt(std::int32_t a[256]);
void mldsaInvNttToMont(std::int32_t a[256]);
void mldsaPointwiseMontgomery(std::int32_t c[256], const std::int32_t a[256],
                              const std::int32_t b[256]);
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
struct KvMlKemPoly {
    std::int16_t coeffs[256];
};

extern "C" {
void PQCLEAN_MLDSA87_CLEAN_ntt_portable(std::int32_t a[256]);
void PQCLEAN_MLDSA87_CLEAN_invntt_tomont_portable(std::int32_t a[256]);
void PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery_portable(KvMlDsaPoly* c, const KvMlDsaPoly* a,
                                                              const KvMlDsaPoly* b);
void PQCLEAN_MLKEM768_CLEAN_ntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM768_CLEAN_invntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM768_CLEAN_poly_basemul_montgomery_portable(KvMlKemPoly* r, const KvMlKemPoly* a,
                                                             const KvMlKemPoly* b);
void PQCLEAN_MLKEM1024_CLEAN_ntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM1024_CLEAN_invntt_portable(std::int16_t r[256]);
void PQCLEAN_MLKEM1024_CLEAN_poly_basemul_montgomery_portable(KvMlKemPoly* r, const KvMlKemPoly* a,
                                                              const KvMlKemPoly* b);
}
