// ML-KEM's number-theoretic transform and base multiplication over Z_q, q = 3329, sixteen
// coefficients at a time, for both parameter sets (their arithmetic is the same). Operation for
// operation the portable code's, 16-bit wrap-around included, so the results match it bit for bit.

#include "platform/crypto/pq_avx2.h"
#include "platform/crypto/pq_simd.h"

namespace kv::crypto::pq::avx2 {
namespace {

constexpr std::int32_t kQ = 3329;
constexpr std::int16_t kQinv = -3327;     // q^-1 mod 2^16
constexpr std::int32_t kRoot = 17;        // a primitive 256th root of unity mod q
constexpr std::int16_t kInvScale = 1441;  // 2^32 / 128 mod q
constexpr std::int16_t kBarrett = ((1 << 26) + kQ / 2) / kQ;

constexpr auto kZetas = makeZetas<std::int16_t, 7>(kQ, kRoot, 1 << 16);

constexpr std::int16_t timesQinv(std::int16_t z) { return static_cast<std::int16_t>(z * kQinv); }

// A twiddle factor in each 16-bit lane and its product by q^-1.
struct Twiddle {
    __m256i z, zQinv;
};

KV_AVX2 inline Twiddle broadcast(std::int16_t z) {
    return {_mm256_set1_epi16(z), _mm256_set1_epi16(timesQinv(z))};
}

// montgomery_reduce of the 32-bit products, given their low halves times q^-1 (t): the difference
// p - t*q is a multiple of 2^16, so it is the difference of the high halves.
KV_AVX2 inline __m256i reduce(__m256i productHigh, __m256i t) {
    return _mm256_sub_epi16(productHigh, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

KV_AVX2 inline __m256i mulTwiddle(__m256i b, const Twiddle& z) {
    return reduce(_mm256_mulhi_epi16(b, z.z), _mm256_mullo_epi16(b, z.zQinv));
}

KV_AVX2 inline __m256i fqmul(__m256i a, __m256i b) {
    return reduce(_mm256_mulhi_epi16(a, b),
                  _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQinv)));
}

// a - round(a * v / 2^26) * q; the rounding shift splits into the high half and 10 more bits.
KV_AVX2 inline __m256i barrett(__m256i a) {
    const __m256i high = _mm256_mulhi_epi16(a, _mm256_set1_epi16(kBarrett));
    const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(high, _mm256_set1_epi16(1 << 9)), 10);
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Twiddle rows of the transposed blocks (pq_avx2.h): a word holds two neighbouring coefficients.
using Rows = RowTable<std::int16_t, 2>;
constexpr Rows kForwardRows =
    makeRows<std::int16_t, 2>(kZetas, false, [](std::int16_t z) { return z; });
constexpr Rows kForwardRowsQinv = makeRows<std::int16_t, 2>(kZetas, false, timesQinv);
constexpr Rows kInverseRows =
    makeRows<std::int16_t, 2>(kZetas, true, [](std::int16_t z) { return z; });
constexpr Rows kInverseRowsQinv = makeRows<std::int16_t, 2>(kZetas, true, timesQinv);

struct Forward {
    KV_AVX2 Twiddle wide(int k) const { return broadcast(kZetas[k]); }
    KV_AVX2 Twiddle row(int b, int r) const {
        return {load(kForwardRows[b][r].data()), load(kForwardRowsQinv[b][r].data())};
    }
    KV_AVX2 void butterfly(__m256i& x, __m256i& y, const Twiddle& z) const {
        const __m256i t = mulTwiddle(y, z);
        y = _mm256_sub_epi16(x, t);
        x = _mm256_add_epi16(x, t);
    }
};

struct Inverse {
    KV_AVX2 Twiddle wide(int k) const { return broadcast(kZetas[k]); }
    KV_AVX2 Twiddle row(int b, int r) const {
        return {load(kInverseRows[b][r].data()), load(kInverseRowsQinv[b][r].data())};
    }
    KV_AVX2 void butterfly(__m256i& x, __m256i& y, const Twiddle& z) const {
        const __m256i t = x;
        x = barrett(_mm256_add_epi16(t, y));
        y = mulTwiddle(_mm256_sub_epi16(y, t), z);
    }
    KV_AVX2 __m256i scale(__m256i x) const { return mulTwiddle(x, broadcast(kInvScale)); }
};

// The base multiplication's twiddles: coefficient pair 2m uses zeta[64 + m/2], negated for odd m;
// only the even lanes are read.
constexpr std::array<std::int16_t, 256> makeBaseTwiddles(bool qinv) {
    std::array<std::int16_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const std::int16_t z = kZetas[64 + c / 4];
        const std::int16_t signedZ = static_cast<std::int16_t>(c % 4 < 2 ? z : -z);
        t[c] = qinv ? timesQinv(signedZ) : signedZ;
    }
    return t;
}
constexpr auto kBaseTwiddles = makeBaseTwiddles(false);
constexpr auto kBaseTwiddlesQinv = makeBaseTwiddles(true);

// Swaps the two coefficients of each pair.
KV_AVX2 inline __m256i swapPairs(__m256i v) {
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1);
}

}  // namespace

KV_AVX2 void mlkemNtt(std::int16_t r[256]) {
    forwardTransform(reinterpret_cast<std::uint32_t*>(r), 128, Forward{});
}

KV_AVX2 void mlkemInvNtt(std::int16_t r[256]) {
    inverseTransform(reinterpret_cast<std::uint32_t*>(r), 128, Inverse{});
}

// Per pair (a0, a1), (b0, b1) and twiddle z:
//   r0 = fqmul(fqmul(a1, b1), z) + fqmul(a0, b0),  r1 = fqmul(a0, b1) + fqmul(a1, b0).
KV_AVX2 void mlkemBasemulMontgomery(std::int16_t r[256], const std::int16_t a[256],
                                    const std::int16_t b[256]) {
    for (int i = 0; i < 256; i += 16) {
        const __m256i x = load(a + i), y = load(b + i);
        const __m256i straight = fqmul(x, y);            // a0 b0, a1 b1
        const __m256i crossed = fqmul(swapPairs(x), y);  // a1 b0, a0 b1
        const Twiddle z{load(kBaseTwiddles.data() + i), load(kBaseTwiddlesQinv.data() + i)};
        const __m256i even = _mm256_add_epi16(mulTwiddle(swapPairs(straight), z), straight);
        const __m256i odd = _mm256_add_epi16(crossed, swapPairs(crossed));
        store(r + i, _mm256_blend_epi16(even, odd, 0xAA));
    }
}

}  // namespace kv::crypto::pq::avx2
