// Four SHAKE streams at once, one per 64-bit lane of each AVX2 register: ML-DSA draws tens of
// independent streams from one seed and spends most of its time in Keccak-f[1600].

#include <algorithm>
#include <cstring>

#include "platform/crypto/pq_avx2.h"
#include "platform/crypto/pq_simd.h"

namespace kv::crypto::pq::avx2 {
namespace {

constexpr std::size_t kRate128 = 168;  // SHAKE128's rate in bytes

// Rotation offsets of step rho, lane x + 5y, from the walk (x, y) -> (y, 2x + 3y) of FIPS 202.
constexpr std::array<int, 25> makeRotations() {
    std::array<int, 25> r{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const int nextY = (2 * x + 3 * y) % 5;
        x = y;
        y = nextY;
    }
    return r;
}
constexpr auto kRotations = makeRotations();

// Round constants of step iota from the degree-8 LFSR of FIPS 202.
constexpr std::array<std::uint64_t, 24> makeRoundConstants() {
    std::array<std::uint64_t, 24> rc{};
    unsigned lfsr = 1;
    for (int round = 0; round < 24; ++round) {
        for (int j = 0; j < 7; ++j) {
            if (lfsr & 1U) rc[round] |= std::uint64_t{1} << ((1 << j) - 1);
            lfsr <<= 1;
            if (lfsr & 0x100U) lfsr ^= 0x171U;
        }
    }
    return rc;
}
constexpr auto kRoundConstants = makeRoundConstants();

KV_AVX2 inline __m256i rotate(__m256i v, int n) {
    return n == 0 ? v : _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
}

KV_AVX2 void permute(__m256i a[25]) {
    for (int round = 0; round < 24; ++round) {
        __m256i c[5], b[25];
        for (int x = 0; x < 5; ++x) {
            c[x] = _mm256_xor_si256(
                _mm256_xor_si256(a[x], a[x + 5]),
                _mm256_xor_si256(_mm256_xor_si256(a[x + 10], a[x + 15]), a[x + 20]));
        }
        for (int x = 0; x < 5; ++x) {
            const __m256i d = _mm256_xor_si256(c[(x + 4) % 5], rotate(c[(x + 1) % 5], 1));
            for (int y = 0; y < 25; y += 5) a[x + y] = _mm256_xor_si256(a[x + y], d);
        }
        // rho and pi: lane (x, y) moves to (y, 2x + 3y).
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 5; ++y) {
                b[y + 5 * ((2 * x + 3 * y) % 5)] = rotate(a[x + 5 * y], kRotations[x + 5 * y]);
            }
        }
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; ++x) {
                a[x + y] = _mm256_xor_si256(
                    b[x + y], _mm256_andnot_si256(b[(x + 1) % 5 + y], b[(x + 2) % 5 + y]));
            }
        }
        a[0] = _mm256_xor_si256(a[0],
                                _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
    }
}

// The state after absorbing seed || nonce (little-endian) into stream i, i < 4, with a rate of
// rateLanes 64-bit words.
KV_AVX2 void absorb(__m256i a[25], const std::uint8_t* seed, int seedWords,
                    const std::uint16_t nonces[4], int rateLanes) {
    for (int i = 0; i < 25; ++i) a[i] = _mm256_setzero_si256();
    for (int i = 0; i < seedWords; ++i) {
        std::uint64_t word;
        std::memcpy(&word, seed + 8 * i, 8);  // lanes are little-endian, as is x86
        a[i] = _mm256_set1_epi64x(static_cast<long long>(word));
    }
    // The two nonce bytes, then SHAKE's domain and padding bits: 0x1F after the input, 0x80 in the
    // rate's last byte.
    auto tail = [](std::uint16_t nonce) {
        return static_cast<long long>(nonce | (std::uint64_t{0x1F} << 16));
    };
    a[seedWords] =
        _mm256_set_epi64x(tail(nonces[3]), tail(nonces[2]), tail(nonces[1]), tail(nonces[0]));
    constexpr std::uint64_t kLastBit = std::uint64_t{0x80} << 56;
    a[rateLanes - 1] = _mm256_set1_epi64x(static_cast<long long>(kLastBit));
}

// Permutes and writes the next `blocks` blocks of each stream.
KV_AVX2 void squeeze(__m256i a[25], int rateLanes, std::uint8_t* const out[4], std::size_t blocks) {
    alignas(32) std::uint64_t words[4];
    for (std::size_t block = 0; block < blocks; ++block) {
        permute(a);
        for (int i = 0; i < rateLanes; ++i) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(words), a[i]);
            for (int s = 0; s < 4; ++s) {
                std::memcpy(out[s] + 8 * (rateLanes * block + static_cast<std::size_t>(i)),
                            &words[s], 8);
            }
        }
    }
}

}  // namespace

KV_AVX2 void shakeX4(Shake shake, const std::uint8_t* seed, std::size_t seedBytes,
                     const std::uint16_t nonces[4], std::uint8_t* const out[4],
                     std::size_t blocks) {
    const int rateLanes = static_cast<int>(shake) / 8;
    __m256i a[25];
    absorb(a, seed, static_cast<int>(seedBytes / 8), nonces, rateLanes);
    squeeze(a, rateLanes, out, blocks);
}

KV_AVX2 void sampleUniform(const UniformSampling& job) {
    // Five blocks nearly always hold enough for a polynomial of ML-DSA; the stream's bytes are read
    // in order whatever the block count, so this only sets how often take() is called.
    constexpr int kFirstBlocks = 5;
    for (int first = 0; first < job.count; first += 4) {
        const int streams = std::min(4, job.count - first);
        std::uint16_t nonces[4] = {};
        std::copy_n(job.nonces + first, streams, nonces);
        __m256i a[25];
        absorb(a, job.seed, 4, nonces, kRate128 / 8);
        std::uint8_t buf[4][kFirstBlocks * kRate128];
        std::uint8_t* const out[4] = {buf[0], buf[1], buf[2], buf[3]};
        int blocks = kFirstBlocks;
        unsigned done[4] = {};
        bool more = true;
        while (more) {
            squeeze(a, kRate128 / 8, out, blocks);
            more = false;
            for (int s = 0; s < streams; ++s) {
                done[s] = job.take(job.polys[first + s], done[s], buf[s], kRate128 * blocks);
                more = more || done[s] < 256;
            }
            blocks = 1;
        }
    }
}

}  // namespace kv::crypto::pq::avx2
