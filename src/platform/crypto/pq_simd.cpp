#include "platform/crypto/pq_simd.h"

#include <cstdlib>

namespace kv::crypto::pq {

bool cpuHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool useAvx2() {
    static const bool use = cpuHasAvx2() && std::getenv("KV_PQ_PORTABLE") == nullptr;
    return use;
}

}  // namespace kv::crypto::pq

using kv::crypto::pq::useAvx2;
namespace avx2 = kv::crypto::pq::avx2;

extern "C" {

void PQCLEAN_MLDSA87_CLEAN_ntt(std::int32_t a[256]) {
    if (useAvx2()) {
        avx2::mldsaNtt(a);
    } else {
        PQCLEAN_MLDSA87_CLEAN_ntt_portable(a);
    }
}

void PQCLEAN_MLDSA87_CLEAN_invntt_tomont(std::int32_t a[256]) {
    if (useAvx2()) {
        avx2::mldsaInvNttToMont(a);
    } else {
        PQCLEAN_MLDSA87_CLEAN_invntt_tomont_portable(a);
    }
}

void PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery(KvMlDsaPoly* c, const KvMlDsaPoly* a,
                                                     const KvMlDsaPoly* b) {
    if (useAvx2()) {
        avx2::mldsaPointwiseMontgomery(c->coeffs, a->coeffs, b->coeffs);
    } else {
        PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery_portable(c, a, b);
    }
}

}  // extern "C"
