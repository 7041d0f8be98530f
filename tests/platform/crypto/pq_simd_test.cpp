/*
 * Each AVX2 routine runs on the same input as its portable C counterpart, and the two outputs must
 * match exactly, not merely be congruent modulo q. Inputs come from generators with fixed seeds,
 * mostly through a helper that puts extreme coefficients before random ones. A second helper
 * drives the transforms that overwrite their argument, while the routines with a separate output
 * have their own loops. Every test first asserts that the CPU has AVX2, so a machine without it
 * fails instead of passing with nothing compared.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "platform/crypto/pq_simd.h"
#include "platform/runtime/cpus.h"

namespace {

using kv::cpuHasAvx2;
namespace avx2 = kv::crypto::pq::avx2;

// The ML-DSA modulus q = 2^23 - 2^13 + 1. Even 9q = 75423753 fits easily in an int32_t, so the
// bounds built from it below cannot overflow.
constexpr std::int32_t kMlDsaQ = 8380417;
// ML-KEM's arithmetic wraps around in 16 bits where the C code converts back to int16_t, and is
// defined for every input, so the whole range is fair.
constexpr std::int16_t kInt16Max = 32767;

// Coefficient arrays to feed a transform whose inputs lie in [-bound, bound]: every coefficient at
// one end, the two ends alternating, and random ones.
template <typename T, std::size_t N>
std::vector<std::array<T, N>> inputsWithin(T bound, std::mt19937& rng) {
    // The order is fixed and callers rely on it: index 0 is all +bound, 1 all -bound, 2
    // alternating, and 3 to 202 random, 203 arrays in total.
    std::vector<std::array<T, N>> out;
    std::array<T, N> a{};
    // Negating an int16_t gives an int, so the cast is needed for both list elements to have type
    // T. With a bound of 32767 the low end is -32767; -32768 is not produced.
    for (T v : {bound, static_cast<T>(-bound)}) {
        a.fill(v);
        out.push_back(a);
    }
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<T>(i % 2 ? bound : -bound);
    out.push_back(a);
    std::uniform_int_distribution<std::int32_t> pick(-bound, bound);
    for (int round = 0; round < 200; ++round) {
        for (auto& c : a) c = static_cast<T>(pick(rng));
        out.push_back(a);
    }
    return out;
}

using MlDsaPoly = std::array<std::int32_t, 256>;

// T is deduced from both function pointers and from the bound, so all three must agree on the
// coefficient type. A failed ASSERT leaves only this helper; the calling test goes on to its next
// comparison.
template <typename T>
void expectInPlaceSame(void (*fast)(T*), void (*portable)(T*), T bound) {
    // Seeding anew in each call gives every transform with the same bound the same inputs, so the
    // index in a failure message identifies the array.
    std::mt19937 rng(37);
    int index = 0;
    for (const auto& input : inputsWithin<T, 256>(bound, rng)) {
        // Both transforms work in place, so each needs its own copy of the input.
        auto expected = input, got = input;
        portable(expected.data());
        fast(got.data());
        ASSERT_EQ(got, expected) << "input " << index;
        ++index;
    }
}

}  // namespace

TEST(PqSimd, MlDsaNttAndInverseMatchThePortableCode) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    // Both transforms take coefficients below q in magnitude.
    expectInPlaceSame(avx2::mldsaNtt, PQCLEAN_MLDSA87_CLEAN_ntt_portable, kMlDsaQ - 1);
    expectInPlaceSame(avx2::mldsaInvNttToMont, PQCLEAN_MLDSA87_CLEAN_invntt_tomont_portable,
                      kMlDsaQ - 1);
}

TEST(PqSimd, MlDsaPointwiseProductMatchesThePortableCode) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    // One factor reduced, the other straight out of a forward transform (below 9q).
    std::mt19937 rng(87);
    // Both lists draw from one generator in turn, so their random parts differ, while indexes 0 to
    // 2 pair the same pattern at each one's own bound. Index 0 gives the largest products, (q - 1)
    // * 9q, about 6.3e14, which need 64-bit intermediates.
    auto reduced = inputsWithin<std::int32_t, 256>(kMlDsaQ - 1, rng);
    auto transformed = inputsWithin<std::int32_t, 256>(9 * kMlDsaQ, rng);
    for (std::size_t i = 0; i < reduced.size(); ++i) {
        KvMlDsaPoly a{}, b{}, expected{};
        std::copy(reduced[i].begin(), reduced[i].end(), a.coeffs);
        std::copy(transformed[i].begin(), transformed[i].end(), b.coeffs);
        MlDsaPoly got{};
        PQCLEAN_MLDSA87_CLEAN_poly_pointwise_montgomery_portable(&expected, &a, &b);
        avx2::mldsaPointwiseMontgomery(got.data(), a.coeffs, b.coeffs);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.coeffs)) << "input " << i;
    }
}

TEST(PqSimd, MlKemNttAndInverseMatchThePortableCodeOfBothSets) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    // The bound must be an int16_t constant here: a plain 32767 would deduce T as int and clash
    // with the function pointers.
    expectInPlaceSame(avx2::mlkemNtt, PQCLEAN_MLKEM768_CLEAN_ntt_portable, kInt16Max);
    expectInPlaceSame(avx2::mlkemInvNtt, PQCLEAN_MLKEM768_CLEAN_invntt_portable, kInt16Max);
    expectInPlaceSame(avx2::mlkemNtt, PQCLEAN_MLKEM1024_CLEAN_ntt_portable, kInt16Max);
    expectInPlaceSame(avx2::mlkemInvNtt, PQCLEAN_MLKEM1024_CLEAN_invntt_portable, kInt16Max);
}

TEST(PqSimd, MlKemBaseMultiplicationMatchesThePortableCodeOfBothSets) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    std::mt19937 rng(1024);
    auto left = inputsWithin<std::int16_t, 256>(kInt16Max, rng);
    auto right = inputsWithin<std::int16_t, 256>(kInt16Max, rng);
    // The first inputs pair each end with itself (the largest products); add one end against the
    // other (the most negative).
    left.push_back(left[1]);
    right.push_back(left[0]);
    for (auto portable : {PQCLEAN_MLKEM768_CLEAN_poly_basemul_montgomery_portable,
                          PQCLEAN_MLKEM1024_CLEAN_poly_basemul_montgomery_portable}) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            KvMlKemPoly a{}, b{}, expected{};
            std::copy(left[i].begin(), left[i].end(), a.coeffs);
            std::copy(right[i].begin(), right[i].end(), b.coeffs);
            std::array<std::int16_t, 256> got{};
            portable(&expected, &a, &b);
            avx2::mlkemBasemulMontgomery(got.data(), a.coeffs, b.coeffs);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.coeffs)) << "input " << i;
        }
    }
}

extern "C" void shake128(std::uint8_t* output, std::size_t outlen, const std::uint8_t* input,
                         std::size_t inlen);
extern "C" void shake256(std::uint8_t* output, std::size_t outlen, const std::uint8_t* input,
                         std::size_t inlen);

TEST(PqSimd, FourShakeStreamsMatchOneAtATime) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    using avx2::Shake;
    struct Case {
        Shake shake;
        std::size_t seedBytes;
        void (*one)(std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t);
    };
    std::mt19937 rng(128);
    for (const Case& c : {Case{Shake::k128, 32, shake128}, Case{Shake::k256, 64, shake256}}) {
        // The enumerator's value serves as the block size in bytes, and 7 is the block count
        // passed to shakeX4. At the standard rates of 168 and 136 bytes, that makes 1176 and 952
        // bytes per stream.
        const std::size_t length = 7 * static_cast<std::size_t>(c.shake);
        for (int round = 0; round < 8; ++round) {
            // The two spare bytes hold the nonce for the one-at-a-time call. shakeX4 is told only
            // seedBytes and receives the nonces separately.
            std::vector<std::uint8_t> input(c.seedBytes + 2);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            // Nonces at the ends of their range and in between.
            const std::uint16_t nonces[4] = {0, 0xFFFF, static_cast<std::uint16_t>(rng()),
                                             static_cast<std::uint16_t>(0x0100 * round + 6)};
            std::vector<std::uint8_t> got(4 * length);
            std::uint8_t* const out[4] = {&got[0], &got[length], &got[2 * length],
                                          &got[3 * length]};
            avx2::shakeX4(c.shake, input.data(), c.seedBytes, nonces, out, 7);
            for (int s = 0; s < 4; ++s) {
                // The nonce follows the seed with its low byte first: in round 3 the last nonce is
                // 0x0306, appended as 06 03.
                input[c.seedBytes] = static_cast<std::uint8_t>(nonces[s]);
                input[c.seedBytes + 1] = static_cast<std::uint8_t>(nonces[s] >> 8);
                std::vector<std::uint8_t> expected(length);
                c.one(expected.data(), length, input.data(), input.size());
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out[s]))
                    << c.seedBytes << "/" << round << "/" << s;
            }
        }
    }
}

TEST(PqSimd, MlDsaMatrixExpansionMatchesThePortableCode) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    std::mt19937 rng(56);
    for (int round = 0; round < 4; ++round) {
        std::uint8_t rho[32];
        for (auto& b : rho) b = static_cast<std::uint8_t>(round == 0 ? 0xFF : rng());
        // The fast routine fills all 8 rows through one coefficient pointer, so the rows must lie
        // contiguously, as the vector keeps them. The memcmp then covers the whole matrix at once.
        std::vector<KvMlDsaPolyVecL> expected(8), got(8);
        PQCLEAN_MLDSA87_CLEAN_polyvec_matrix_expand_portable(expected.data(), rho);
        avx2::mldsaExpandMatrix(got[0].vec[0].coeffs, rho);
        ASSERT_EQ(0, std::memcmp(got.data(), expected.data(), 8 * sizeof(KvMlDsaPolyVecL)))
            << "round " << round;
    }
}

TEST(PqSimd, MlDsaMaskSamplingMatchesThePortableCode) {
    ASSERT_TRUE(cpuHasAvx2()) << "no AVX2 on this CPU: its code cannot be checked here";
    std::mt19937 rng(64);
    std::uint8_t seed[64];
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    // The nonce counts up from 0 per signing attempt and is multiplied by 7 in 16 bits.
    for (std::uint16_t nonce : {0, 1, 9362, 0xFFFF}) {
        KvMlDsaPolyVecL expected{}, got{};
        PQCLEAN_MLDSA87_CLEAN_polyvecl_uniform_gamma1_portable(&expected, seed, nonce);
        avx2::mldsaUniformGamma1(got.vec[0].coeffs, seed, nonce);
        ASSERT_EQ(0, std::memcmp(&got, &expected, sizeof got)) << "nonce " << nonce;
    }
}
