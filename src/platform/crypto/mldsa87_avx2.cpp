// ML-DSA's number-theoretic transform over Z_q, q = 8380417, eight coefficients at a time. The
// butterflies and Montgomery reductions are the portable code's, operation for operation, so the
// results match it bit for bit (no extra reductions, the same ranges).

#include <immintrin.h>

#include <array>

#include "platform/crypto/pq_simd.h"

#define KV_AVX2 __attribute__((target("avx2")))

namespace kv::crypto::pq::avx2 {
namespace {

constexpr std::int64_t kQ = 8380417;
constexpr std::uint32_t kQinv = 58728449;  // q^-1 mod 2^32
constexpr std::int32_t kRoot = 1753;       // a primitive 512th root of unity mod q
constexpr std::int32_t kInvScale = 41978;  // 2^64 / 256 mod q: undoes the 256 and the last 2^-32

constexpr std::int32_t centered(std::int64_t x) {
    x %= kQ;
    if (x < 0) x += kQ;
    return static_cast<std::int32_t>(x > kQ / 2 ? x - kQ : x);
}

// zeta[k] = 2^32 * root^bitreverse8(k) mod q, centred; zeta[0] is never used.
constexpr std::array<std::int32_t, 256> makeZetas() {
    std::array<std::int32_t, 256> z{};
    for (unsigned k = 1; k < 256; ++k) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit) r |= ((k >> bit) & 1U) << (7 - bit);
        std::int64_t p = (std::int64_t{1} << 32) % kQ;
        for (unsigned e = 0; e < r; ++e) p = p * kRoot % kQ;
        z[k] = centered(p);
    }
    return z;
}
constexpr auto kZetas = makeZetas();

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

KV_AVX2 inline Twiddle lanes(const std::int32_t* z, const std::int32_t* zq) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z));
    const __m256i vq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zq));
    return {v, _mm256_srli_epi64(v, 32), vq, _mm256_srli_epi64(vq, 32)};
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

KV_AVX2 inline __m256i load(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KV_AVX2 inline void store(std::int32_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Rows become columns: r[i][j] <-> r[j][i].
KV_AVX2 inline void transpose8(__m256i r[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

// The last three layers (butterfly distances 4, 2, 1) work inside one block of 64 coefficients,
// transposed so that w[j] holds coefficients 8i + j of the block, i = 0..7. Distance 4 pairs
// w[j] with w[j+4] (row 0 of twiddles), distance 2 pairs w[j] with w[j+2] (rows 1, 2 for
// j < 4 and j >= 4), distance 1 pairs w[j] with w[j+1] (rows 3..6 for j = 0, 2, 4, 6). A row
// holds the twiddle of each lane i.
constexpr int kRows = 7;
constexpr std::array<int, kRows> kRowLength = {4, 2, 2, 1, 1, 1, 1};
constexpr std::array<int, kRows> kRowFirst = {0, 0, 4, 0, 2, 4, 6};
using RowTable = std::array<std::array<std::array<std::int32_t, 8>, kRows>, 4>;

// Forward: the butterfly group g of a layer with distance len uses zeta[128/len + g]; inverse:
// -zeta[256/len - 1 - g].
constexpr RowTable makeRows(bool inverse, bool qinv) {
    RowTable t{};
    for (int b = 0; b < 4; ++b) {
        for (int row = 0; row < kRows; ++row) {
            for (int i = 0; i < 8; ++i) {
                const int len = kRowLength[row];
                const int g = (64 * b + 8 * i + kRowFirst[row]) / (2 * len);
                const std::int32_t z = inverse ? -kZetas[256 / len - 1 - g] : kZetas[128 / len + g];
                t[b][row][i] = qinv ? timesQinv(z) : z;
            }
        }
    }
    return t;
}
constexpr RowTable kForwardRows = makeRows(false, false);
constexpr RowTable kForwardRowsQinv = makeRows(false, true);
constexpr RowTable kInverseRows = makeRows(true, false);
constexpr RowTable kInverseRowsQinv = makeRows(true, true);

KV_AVX2 inline Twiddle forwardRow(int b, int r) {
    return lanes(kForwardRows[b][r].data(), kForwardRowsQinv[b][r].data());
}
KV_AVX2 inline Twiddle inverseRow(int b, int r) {
    return lanes(kInverseRows[b][r].data(), kInverseRowsQinv[b][r].data());
}

KV_AVX2 inline void forwardButterfly(__m256i& x, __m256i& y, const Twiddle& z) {
    const __m256i t = mulTwiddle(y, z);
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

KV_AVX2 inline void inverseButterfly(__m256i& x, __m256i& y, const Twiddle& z) {
    const __m256i t = x;
    x = _mm256_add_epi32(t, y);
    y = mulTwiddle(_mm256_sub_epi32(t, y), z);
}

}  // namespace

KV_AVX2 void mldsaNtt(std::int32_t a[256]) {
    int k = 0;
    for (int len = 128; len >= 8; len >>= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const Twiddle z = broadcast(kZetas[++k]);
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                forwardButterfly(x, y, z);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    for (int b = 0; b < 4; ++b) {
        std::int32_t* p = a + 64 * b;
        __m256i w[8];
        for (int i = 0; i < 8; ++i) w[i] = load(p + 8 * i);
        transpose8(w);
        const Twiddle z4 = forwardRow(b, 0);
        for (int j = 0; j < 4; ++j) forwardButterfly(w[j], w[j + 4], z4);
        for (int h = 0; h < 2; ++h) {
            const Twiddle z2 = forwardRow(b, 1 + h);
            forwardButterfly(w[4 * h], w[4 * h + 2], z2);
            forwardButterfly(w[4 * h + 1], w[4 * h + 3], z2);
        }
        for (int m = 0; m < 4; ++m) forwardButterfly(w[2 * m], w[2 * m + 1], forwardRow(b, 3 + m));
        transpose8(w);
        for (int i = 0; i < 8; ++i) store(p + 8 * i, w[i]);
    }
}

KV_AVX2 void mldsaInvNttToMont(std::int32_t a[256]) {
    for (int b = 0; b < 4; ++b) {
        std::int32_t* p = a + 64 * b;
        __m256i w[8];
        for (int i = 0; i < 8; ++i) w[i] = load(p + 8 * i);
        transpose8(w);
        for (int m = 0; m < 4; ++m) inverseButterfly(w[2 * m], w[2 * m + 1], inverseRow(b, 3 + m));
        for (int h = 0; h < 2; ++h) {
            const Twiddle z2 = inverseRow(b, 1 + h);
            inverseButterfly(w[4 * h], w[4 * h + 2], z2);
            inverseButterfly(w[4 * h + 1], w[4 * h + 3], z2);
        }
        const Twiddle z4 = inverseRow(b, 0);
        for (int j = 0; j < 4; ++j) inverseButterfly(w[j], w[j + 4], z4);
        transpose8(w);
        for (int i = 0; i < 8; ++i) store(p + 8 * i, w[i]);
    }
    int k = 32;
    for (int len = 8; len < 128; len <<= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const Twiddle z = broadcast(-kZetas[--k]);
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                inverseButterfly(x, y, z);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    // The last layer touches every coefficient once, so the final scaling rides along with it.
    const Twiddle z = broadcast(-kZetas[1]), scale = broadcast(kInvScale);
    for (int j = 0; j < 128; j += 8) {
        __m256i x = load(a + j), y = load(a + j + 128);
        inverseButterfly(x, y, z);
        store(a + j, mulTwiddle(x, scale));
        store(a + j + 128, mulTwiddle(y, scale));
    }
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
