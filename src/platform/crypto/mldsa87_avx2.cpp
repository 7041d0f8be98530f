// ML-DSA's number-theoretic transform over Z_q, q = 8380417, eight coefficients at a time. The
// butterflies and Montgomery reductions are the portable code's, operation for operation, so the
// results match it bit for bit (no extra reductions, the same ranges).

#include "platform/crypto/pq_avx2.h"
#include "platform/crypto/pq_simd.h"

namespace kv::crypto::pq::avx2 {
namespace {

constexpr std::int64_t kQ = 8380417;
constexpr std::uint32_t kQinv = 58728449;  // q^-1 mod 2^32
constexpr std::int32_t kRoot = 1753;       // a primitive 512th root of unity mod q
constexpr std::int32_t kInvScale = 41978;  // 2^64 / 256 mod q: undoes the 256 and the last 2^-32

// zeta[0] is never used.
constexpr auto kZetas = makeZetas<std::int32_t, 8>(kQ, kRoot, std::int64_t{1} << 32);

constexpr std::int32_t timesQinv(std::int32_t z) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * kQinv);
}

// A twiddle factor in each 32-bit lane, with its product by q^-1 (the Montgomery shortcut), both
// also moved to the even lanes where _mm256_mul_epi32 reads them.
struct Twiddle {
    __m256i even, odd, evenQinv, oddQinv;
};

KV_AVX2 inline Twiddle broadcast(std::int32_t z) {
    const __m256i v = _mm256_set1_epi32(z), vq = _mm256_set1_epi32(timesQinv(z));
    return {v, v, vq, vq};
}

// The 64-bit products p of the even and odd lanes reduced to (p - t*q) / 2^32, t = p * q^-1 mod
// 2^32 taken from tEven/tOdd's low halves. The difference is a multiple of 2^32, so its high half
// is the exact quotient.
KV_AVX2 inline __m256i reduce(__m256i pEven, __m256i pOdd, __m256i tEven, __m256i tOdd) {
    const __m256i q = _mm256_set1_epi32(static_cast<std::int32_t>(kQ));
    const __m256i rEven = _mm256_sub_epi64(pEven, _mm256_mul_epi32(tEven, q));
    const __m256i rOdd = _mm256_sub_epi64(pOdd, _mm256_mul_epi32(tOdd, q));
    return _mm256_blend_epi32(_mm256_srli_epi64(rEven, 32), rOdd, 0xAA);
}

// montgomery_reduce(z * b) in each lane.
KV_AVX2 inline __m256i mulTwiddle(__m256i b, const Twiddle& z) {
    const __m256i bOdd = _mm256_srli_epi64(b, 32);
    return reduce(_mm256_mul_epi32(b, z.even), _mm256_mul_epi32(bOdd, z.odd),
                  _mm256_mul_epi32(b, z.evenQinv), _mm256_mul_epi32(bOdd, z.oddQinv));
}

// Twiddle rows of the transposed blocks (pq_avx2.h), lane i = word i; the inverse negates its
// twiddles.
using Rows = RowTable<std::int32_t, 1>;
constexpr Rows kForwardRows =
    makeRows<std::int32_t, 1>(kZetas, false, [](std::int32_t z) { return z; });
constexpr Rows kForwardRowsQinv = makeRows<std::int32_t, 1>(kZetas, false, timesQinv);
constexpr Rows kInverseRows =
    makeRows<std::int32_t, 1>(kZetas, true, [](std::int32_t z) { return -z; });
constexpr Rows kInverseRowsQinv =
    makeRows<std::int32_t, 1>(kZetas, true, [](std::int32_t z) { return timesQinv(-z); });

KV_AVX2 inline Twiddle rowTwiddle(const Rows& z, const Rows& zq, int b, int r) {
    const __m256i v = load(z[b][r].data()), vq = load(zq[b][r].data());
    return {v, _mm256_srli_epi64(v, 32), vq, _mm256_srli_epi64(vq, 32)};
}

struct Forward {
    KV_AVX2 Twiddle wide(int k) const { return broadcast(kZetas[k]); }
    KV_AVX2 Twiddle row(int b, int r) const {
        return rowTwiddle(kForwardRows, kForwardRowsQinv, b, r);
    }
    KV_AVX2 void butterfly(__m256i& x, __m256i& y, const Twiddle& z) const {
        const __m256i t = mulTwiddle(y, z);
        y = _mm256_sub_epi32(x, t);
        x = _mm256_add_epi32(x, t);
    }
};

struct Inverse {
    Twiddle scaleBy;
    KV_AVX2 Twiddle wide(int k) const { return broadcast(-kZetas[k]); }
    KV_AVX2 Twiddle row(int b, int r) const {
        return rowTwiddle(kInverseRows, kInverseRowsQinv, b, r);
    }
    KV_AVX2 void butterfly(__m256i& x, __m256i& y, const Twiddle& z) const {
        const __m256i t = x;
        x = _mm256_add_epi32(t, y);
        y = mulTwiddle(_mm256_sub_epi32(t, y), z);
    }
    KV_AVX2 __m256i scale(__m256i x) const { return mulTwiddle(x, scaleBy); }
};

// Coefficients from 23-bit little-endian groups of three bytes, those below q kept.
unsigned takeBelowQ(void* poly, unsigned done, const std::uint8_t* bytes, std::size_t length) {
    auto* r = static_cast<std::int32_t*>(poly);
    for (std::size_t pos = 0; done < 256 && pos + 3 <= length; pos += 3) {
        const std::uint32_t t =
            (bytes[pos] | (bytes[pos + 1] << 8) | (bytes[pos + 2] << 16)) & 0x7FFFFFU;
        if (t < kQ) r[done++] = static_cast<std::int32_t>(t);
    }
    return done;
}

}  // namespace

void mldsaExpandMatrix(std::int32_t* matrix, const std::uint8_t rho[32]) {
    constexpr int kRowsOfA = 8, kColumnsOfA = 7;
    std::uint16_t nonces[kRowsOfA * kColumnsOfA];
    void* polys[kRowsOfA * kColumnsOfA];
    for (int i = 0; i < kRowsOfA; ++i) {
        for (int j = 0; j < kColumnsOfA; ++j) {
            nonces[i * kColumnsOfA + j] = static_cast<std::uint16_t>((i << 8) + j);
            polys[i * kColumnsOfA + j] = matrix + 256 * (i * kColumnsOfA + j);
        }
    }
    sampleUniform({rho, nonces, polys, kRowsOfA * kColumnsOfA, takeBelowQ});
}

void mldsaUniformGamma1(std::int32_t* polys, const std::uint8_t rhoprime[64], std::uint16_t nonce) {
    constexpr int kPolys = 7, kBlocks = 5;  // 5 blocks of 136 bytes hold a packed z (640)
    std::uint8_t buf[4][kBlocks * 136];
    std::uint8_t* const out[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (int first = 0; first < kPolys; first += 4) {
        std::uint16_t nonces[4] = {};
        for (int s = 0; s < 4; ++s)
            nonces[s] = static_cast<std::uint16_t>(kPolys * nonce + first + s);
        shakeX4(Shake::k256, rhoprime, 64, nonces, out, kBlocks);
        for (int s = 0; s < 4 && first + s < kPolys; ++s) {
            PQCLEAN_MLDSA87_CLEAN_polyz_unpack(
                reinterpret_cast<KvMlDsaPoly*>(polys + 256 * (first + s)), buf[s]);
        }
    }
}

KV_AVX2 void mldsaNtt(std::int32_t a[256]) {
    forwardTransform(reinterpret_cast<std::uint32_t*>(a), 256, Forward{});
}

KV_AVX2 void mldsaInvNttToMont(std::int32_t a[256]) {
    inverseTransform(reinterpret_cast<std::uint32_t*>(a), 256, Inverse{broadcast(kInvScale)});
}

KV_AVX2 void mldsaPointwiseMontgomery(std::int32_t c[256], const std::int32_t a[256],
                                      const std::int32_t b[256]) {
    const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQinv));
    for (int i = 0; i < 256; i += 8) {
        const __m256i x = load(a + i), y = load(b + i);
        const __m256i pEven = _mm256_mul_epi32(x, y);
        const __m256i pOdd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32));
        store(c + i,
              reduce(pEven, pOdd, _mm256_mul_epu32(pEven, qinv), _mm256_mul_epu32(pOdd, qinv)));
    }
}

}  // namespace kv::crypto::pq::avx2
