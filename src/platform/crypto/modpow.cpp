#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {

namespace detail {

Limbs limbsFromBytes(ByteView bytes, std::size_t count) {
    Limbs out(count, 0);
    for (std::size_t i = 0; i < bytes.size() && i / 4 < count; ++i) {
        out[i / 4] |= static_cast<std::uint32_t>(bytes[bytes.size() - 1 - i]) << (8 * (i % 4));
    }
    return out;
}

Bytes bytesFromLimbs(const Limbs& limbs, std::size_t length) {
    Bytes out(length, 0);
    for (std::size_t i = 0; i < length && i / 4 < limbs.size(); ++i) {
        out[length - 1 - i] = static_cast<std::uint8_t>(limbs[i / 4] >> (8 * (i % 4)));
    }
    return out;
}

bool limbsAtLeast(const std::uint32_t* a, const std::uint32_t* b, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

}  // namespace detail

namespace {

using detail::Limbs;

void subtract(std::uint32_t* a, const std::uint32_t* b, std::size_t n) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t d = static_cast<std::uint64_t>(a[i]) - b[i] - borrow;
        a[i] = static_cast<std::uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
}

// Adds a * factor into t (n limbs) and carries into t[n], t[n + 1].
void addProduct(std::uint32_t* t, const std::uint32_t* a, std::uint32_t factor, std::size_t n) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::uint64_t s = static_cast<std::uint64_t>(a[j]) * factor + t[j] + carry;
        t[j] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    std::uint64_t s = static_cast<std::uint64_t>(t[n]) + carry;
    t[n] = static_cast<std::uint32_t>(s);
    t[n + 1] += static_cast<std::uint32_t>(s >> 32);
}

struct Montgomery {
    const Limbs& p;
    std::size_t n;
    std::uint32_t mPrime;
    Limbs t;

    explicit Montgomery(const Limbs& modulus) : p(modulus), n(modulus.size()), t(n + 2) {
        // Newton's iteration doubles the correct low bits each step; an odd p0 is its own
        // inverse modulo 8, so five steps reach 32 bits.
        std::uint32_t x = p[0];
        for (int i = 0; i < 5; ++i) x *= 2 - p[0] * x;
        mPrime = 0 - x;
    }

    // a * c / R mod p. Needs c < p; a may be anything below R, so a value of n limbs is reduced
    // by the multiplication itself (the product stays below 2p).
    Limbs multiply(const Limbs& a, const Limbs& c) {
        std::fill(t.begin(), t.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            addProduct(t.data(), a.data(), c[i], n);
            addProduct(t.data(), p.data(), t[0] * mPrime, n);
            std::copy(t.begin() + 1, t.end(), t.begin());
            t[n + 1] = 0;
        }
        Limbs out(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
        if (t[n] != 0 || detail::limbsAtLeast(out.data(), p.data(), n)) {
            subtract(out.data(), p.data(), n);
        }
        return out;
    }
};

}  // namespace

Bytes modPow(ByteView base, ByteView exponent, ByteView modulus) {
    std::size_t n = (modulus.size() + 3) / 4;
    if (n == 0) return {};
    Limbs p = detail::limbsFromBytes(modulus, n);
    if ((p[0] & 1) == 0) return Bytes(modulus.size(), 0);
    Limbs one(n, 0);
    one[0] = 1;
    if (p == one) return Bytes(modulus.size(), 0);  // everything is 0 modulo 1
    Montgomery m(p);

    // R^2 mod p by doubling 1 through 64n bit positions.
    Limbs r2(n, 0);
    r2[0] = 1;
    for (std::size_t i = 0; i < 64 * n; ++i) {
        std::uint32_t carry = 0;
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t next = r2[j] >> 31;
            r2[j] = (r2[j] << 1) | carry;
            carry = next;
        }
        if (carry != 0 || detail::limbsAtLeast(r2.data(), p.data(), n)) {
            subtract(r2.data(), p.data(), n);
        }
    }
    // A base of many more bits than p would take as many subtractions as its quotient; the
    // Montgomery product reduces it in one pass instead.
    Limbs b = m.multiply(detail::limbsFromBytes(base, n), r2);
    Limbs a = m.multiply(one, r2);
    for (std::uint8_t byte : exponent) {
        for (int bit = 7; bit >= 0; --bit) {
            a = m.multiply(a, a);
            if ((byte >> bit) & 1) a = m.multiply(a, b);
        }
    }
    a = m.multiply(a, one);
    return detail::bytesFromLimbs(a, modulus.size());
}

}  // namespace kv::crypto
