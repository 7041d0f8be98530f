/*
 * Defines PQClean's original function names for ML-DSA-87 and ML-KEM arithmetic as thin
 * dispatchers: a call goes either to the AVX2 routine or to the renamed portable function, with
 * the same arguments. The choice comes from useAvx2() and holds for the life of the process. Small
 * adapters sit between the two where PQClean passes polynomial structs and the AVX2 side takes
 * bare coefficient arrays. Because the definitions have C linkage and the old names, PQClean's own
 * callers reach them unchanged.
 */
#include "platform/crypto/pq_simd.h"

#include <cstdlib>

#include "platform/runtime/cpus.h"

namespace kv::crypto::pq {

bool useAvx2() {
    // A function-local static is initialised once, even with several threads arriving together, so
    // changing the variable after the first call has no effect. Only its presence is tested: an
    // empty KV_PQ_PORTABLE also selects the portable code.
    static const bool use = cpuHasAvx2() && std::getenv("KV_PQ_PORTABLE") == nullptr;
    return use;
}

}  // namespace kv::crypto::pq

using kv::crypto::pq::useAvx2;
namespace avx2 = kv::crypto::pq::avx2;

namespace {

// The vectorised function when the CPU has it, else PQClean's own.
template <typename... Args>
void pick(void (*fast)(Args...), void (*portable)(Args...), Args... args) {
    // Args is deduced from both function pointers and from the arguments, and all three must agree
    // exactly. That is why the adapters below repeat the portable signatures.
    if (useAvx2()) {
        fast(args...);
    } else {
        portable(args...);
    }
}

void mldsaPointwise(KvMlDsaPoly* c, const KvMlDsaPoly* a, const KvMlDsaPoly* b) {
    avx2::mldsaPointwiseMontgomery(c->coeffs, a->coeffs, b->coeffs);
}

void mldsaExpand(KvMlDsaPolyVecL mat[8], const std::uint8_t rho[32]) {
    // The structs hold nothing but their arrays, so the matrix is one run of 8 * 7 * 256 = 14336
    // coefficients. mat[r].vec[c] starts at (7r + c) * 256, so mat[1].vec[0] starts at 1792.
    avx2::mldsaExpandMatrix(mat[0].vec[0].coeffs, rho);
}

void mldsaGamma1(KvMlDsaPolyVecL* v, const std::uint8_t seed[64], std::uint16_t nonce) {
    // Passes the start of the vector's 7 * 256 = 1792 consecutive coefficients, not just the first
    // polynomial.
    avx2::mldsaUniformGamma1(v->vec[0].coeffs, seed, nonce);
}

void mlkemBasemul(KvMlKemPoly* r, const KvMlKemPoly* a, const KvMlKemPoly* b) {
    avx2::mlkemBasemulMontgomery(r->coeffs, a->coeffs, b->coeffs);
}

}  // namespace

extern "C" {

void PQCLEAN_MLDSA87_CLEAN_ntt(std::int32_t a[256]) {
    pick(avx2::mldsaNtt, PQCLEAN_MLDSA87_CLEAN_ntt_portable, a);
}
void PQCLEAN_MLDSA87_CLEAN_invntt_tomont(std::int32_t a[256]) {
    pick(avx2::mldsaInvNttToMont, PQCLEAN_MLDSA87_CLEAN_invntt_tomont_portable, a);
}
void PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery(KvMlDsaPoly* c, const KvMlDsaPoly* a,
                                                     const KvMlDsaPoly* b) {
    pick(mldsaPointwise, PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery_portable, c, a, b);
}

void PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_expand(KvMlDsaPolyVecL mat[8],
                                                 const std::uint8_t rho[32]) {
    pick(mldsaExpand, PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_expand_portable, mat, rho);
}

void PQCLEAN_MLDSA87_CLEAN_polyvecl_uniform_gamma1(KvMlDsaPolyVecL* v, const std::uint8_t seed[64],
                                                   std::uint16_t nonce) {
    pick(mldsaGamma1, PQCLEAN_MLDSA87_CLEAN_polyvecl_uniform_gamma1_portable, v, seed, nonce);
}

// The two ML-KEM sets share their arithmetic; only PQClean's names differ.
#define KV_MLKEM_DISPATCH(set)                                                                    \
    void PQCLEAN_MLKEM##set##_CLEAN_ntt(std::int16_t r[256]) {                                    \
        pick(avx2::mlkemNtt, PQCLEAN_MLKEM##set##_CLEAN_ntt_portable, r);                         \
    }                                                                                             \
    void PQCLEAN_MLKEM##set##_CLEAN_invntt(std::int16_t r[256]) {                                 \
        pick(avx2::mlkemInvNtt, PQCLEAN_MLKEM##set##_CLEAN_invntt_portable, r);                   \
    }                                                                                             \
    void PQCLEAN_MLKEM##set##_CLEAN_poly_basemul_montgomery(KvMlKemPoly* r, const KvMlKemPoly* a, \
                                                            const KvMlKemPoly* b) {               \
        pick(mlkemBasemul, PQCLEAN_MLKEM##set##_CLEAN_poly_basemul_montgomery_portable, r, a, b); \
    }
// Both expansions call the same AVX2 routines; the set number only selects the exported names and
// the portable fallback.
KV_MLKEM_DISPATCH(768)
KV_MLKEM_DISPATCH(1024)
#undef KV_MLKEM_DISPATCH

}  // extern "C"
