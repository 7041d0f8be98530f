#pragma once

// Helpers of the AVX2 arithmetic files. Everything here is compiled for AVX2 whatever the build's
// baseline, so it may only be reached from code pq_simd.cpp runs after checking the CPU.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#define KV_AVX2 __attribute__((target("avx2")))

namespace kv::crypto::pq::avx2 {

// The twiddle factors of a negacyclic transform mod q: zeta[k] = m * root^bitreverse(k) mod q,
// k of `Bits` bits, centred in (-q/2, q/2], m the Montgomery factor.
template <typename T, int Bits>
constexpr std::array<T, (1 << Bits)> makeZetas(std::int64_t q, std::int64_t root, std::int64_t m) {
    std::array<T, (1 << Bits)> z{};
    for (unsigned k = 0; k < z.size(); ++k) {
        unsigned r = 0;
        for (int bit = 0; bit < Bits; ++bit) r |= ((k >> bit) & 1U) << (Bits - 1 - bit);
        std::int64_t p = m % q;
        for (unsigned e = 0; e < r; ++e) p = p * root % q;
        z[k] = static_cast<T>(p > q / 2 ? p - q : p);
    }
    return z;
}

KV_AVX2 inline __m256i load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
KV_AVX2 inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// Eight rows of eight 32-bit words become columns: r[i] word j <-> r[j] word i.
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

// The forward and inverse transforms of both schemes, over a polynomial of `words` 32-bit words
// (one ML-DSA coefficient or two ML-KEM ones each). The wide layers pair whole registers; the last
// three (butterfly distances 4, 2 and 1 words) work inside blocks of eight registers transposed
// with transpose8, so that w[j] holds words 8i + j of the block in its word i. There distance 4
// pairs w[j] with w[j+4] (twiddle row 0), distance 2 pairs w[j] with w[j+2] (rows 1 and 2 for
// j < 4 and j >= 4), distance 1 pairs w[j] with w[j+1] (rows 3..6 for j = 0, 2, 4, 6); a row
// holds each lane's twiddle. The layers run in the portable code's order.
//
// Ops gives the scheme's arithmetic: wide(k), the twiddle of the k-th butterfly group of the wide
// layers (numbered as in the portable code); row(block, r); butterfly(x, y, twiddle); and for the
// inverse, scale(x), the final multiplication, applied during the last layer, which touches every
// coefficient once.
constexpr int kRows = 7;
constexpr std::array<int, kRows> kRowDistance = {4, 2, 2, 1, 1, 1, 1};
constexpr std::array<int, kRows> kRowFirst = {0, 0, 4, 0, 2, 4, 6};

template <typename T, int PerWord>
using RowTable = std::array<std::array<std::array<T, 8 * PerWord>, kRows>, 4 / PerWord>;

// The rows of a 256-coefficient polynomial with PerWord coefficients in a 32-bit word. The
// butterfly group g of a layer with distance len (in coefficients) uses zeta[128/len + g]
// forward and zeta[256/len - 1 - g] inverse; map gives what is stored of it.
template <typename T, int PerWord, std::size_t Count>
constexpr RowTable<T, PerWord> makeRows(const std::array<T, Count>& zetas, bool inverse,
                                        T (*map)(T)) {
    RowTable<T, PerWord> t{};
    for (int b = 0; b < 4 / PerWord; ++b) {
        for (int row = 0; row < kRows; ++row) {
            for (int l = 0; l < 8 * PerWord; ++l) {
                const int len = PerWord * kRowDistance[row];
                const int c = PerWord * (64 * b + 8 * (l / PerWord) + kRowFirst[row]) + l % PerWord;
                const int g = c / (2 * len);
                t[b][row][l] = map(inverse ? zetas[256 / len - 1 - g] : zetas[128 / len + g]);
            }
        }
    }
    return t;
}

template <typename Ops>
KV_AVX2 inline void wideLayer(std::uint32_t* a, int words, int len, int& k, int step,
                              const Ops& ops) {
    for (int start = 0; start < words; start += 2 * len) {
        k += step;
        const auto z = ops.wide(k);
        for (int j = start; j < start + len; j += 8) {
            __m256i x = load(a + j), y = load(a + j + len);
            ops.butterfly(x, y, z);
            store(a + j, x);
            store(a + j + len, y);
        }
    }
}

template <typename Ops>
KV_AVX2 inline void forwardTransform(std::uint32_t* a, int words, const Ops& ops) {
    int k = 0;
    for (int len = words / 2; len >= 8; len >>= 1) wideLayer(a, words, len, k, 1, ops);
    for (int b = 0; b < words / 64; ++b) {
        __m256i w[8];
        for (int i = 0; i < 8; ++i) w[i] = load(a + 64 * b + 8 * i);
        transpose8(w);
        const auto z4 = ops.row(b, 0);
        for (int j = 0; j < 4; ++j) ops.butterfly(w[j], w[j + 4], z4);
        for (int h = 0; h < 2; ++h) {
            const auto z2 = ops.row(b, 1 + h);
            ops.butterfly(w[4 * h], w[4 * h + 2], z2);
            ops.butterfly(w[4 * h + 1], w[4 * h + 3], z2);
        }
        for (int m = 0; m < 4; ++m) ops.butterfly(w[2 * m], w[2 * m + 1], ops.row(b, 3 + m));
        transpose8(w);
        for (int i = 0; i < 8; ++i) store(a + 64 * b + 8 * i, w[i]);
    }
}

template <typename Ops>
KV_AVX2 inline void inverseTransform(std::uint32_t* a, int words, const Ops& ops) {
    for (int b = 0; b < words / 64; ++b) {
        __m256i w[8];
        for (int i = 0; i < 8; ++i) w[i] = load(a + 64 * b + 8 * i);
        transpose8(w);
        for (int m = 0; m < 4; ++m) ops.butterfly(w[2 * m], w[2 * m + 1], ops.row(b, 3 + m));
        for (int h = 0; h < 2; ++h) {
            const auto z2 = ops.row(b, 1 + h);
            ops.butterfly(w[4 * h], w[4 * h + 2], z2);
            ops.butterfly(w[4 * h + 1], w[4 * h + 3], z2);
        }
        const auto z4 = ops.row(b, 0);
        for (int j = 0; j < 4; ++j) ops.butterfly(w[j], w[j + 4], z4);
        transpose8(w);
        for (int i = 0; i < 8; ++i) store(a + 64 * b + 8 * i, w[i]);
    }
    int k = words / 8;
    for (int len = 8; len < words / 2; len <<= 1) wideLayer(a, words, len, k, -1, ops);
    const auto z = ops.wide(--k);
    for (int j = 0; j < words / 2; j += 8) {
        __m256i x = load(a + j), y = load(a + j + words / 2);
        ops.butterfly(x, y, z);
        store(a + j, ops.scale(x));
        store(a + j + words / 2, ops.scale(y));
    }
}

}  // namespace kv::crypto::pq::avx2
