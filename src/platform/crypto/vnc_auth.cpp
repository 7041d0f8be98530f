#include <algorithm>
#include <cstring>

#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kv::crypto {
namespace {

constexpr std::size_t kCredentialsSize = 128;
constexpr std::size_t kFieldSize = 64;  // 63 bytes of text and a terminating zero
// The Mac's group has a 128-byte prime; larger ones are allowed up to where modPow stays quick.
constexpr std::size_t kMinPrimeSize = 128, kMaxPrimeSize = 512;

// Refuses groups that would give the credentials away or stall the handshake: an even or short
// prime makes modPow's keys zero (so the AES key is MD5 of zeros, known to anyone), a huge one
// takes minutes, and a generator or server key of 0, 1 or p - 1 pins the shared secret to a value
// a listener can guess.
bool usableGroup(ByteView generator, ByteView prime, ByteView serverKey) {
    if (prime.size() < kMinPrimeSize || prime.size() > kMaxPrimeSize) return false;
    if (prime.front() == 0 || (prime.back() & 1) == 0) return false;
    if (serverKey.size() != prime.size()) return false;
    std::size_t n = (prime.size() + 3) / 4;
    detail::Limbs pMinus2 = detail::limbsFromBytes(prime, n);
    pMinus2[0] -= 2;  // p is odd and far above 2: no borrow
    detail::Limbs two(n, 0);
    two[0] = 2;
    auto inRange = [&](ByteView value) {
        // Bytes above the prime's length would be dropped by the limb conversion: refuse them.
        if (value.size() > prime.size()) return false;
        detail::Limbs v = detail::limbsFromBytes(value, n);
        return detail::limbsAtLeast(v.data(), two.data(), n) &&
               detail::limbsAtLeast(pMinus2.data(), v.data(), n);
    };
    return inRange(generator) && inRange(serverKey);
}

void putField(Bytes& block, std::size_t offset, std::string_view text) {
    std::size_t length = std::min(text.size(), kFieldSize - 1);
    std::memcpy(block.data() + offset, text.data(), length);
    block[offset + length] = 0;
}

std::uint8_t reverseBits(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

}  // namespace

std::optional<Bytes> ardAuthResponse(ByteView generator, ByteView prime, ByteView serverKey,
                                     std::string_view username, std::string_view password) {
    if (!usableGroup(generator, prime, serverKey)) return std::nullopt;
    Bytes privateKey = randomBytes(prime.size());
    Bytes publicKey = modPow(generator, privateKey, prime);
    Bytes shared = modPow(serverKey, privateKey, prime);
    Bytes aesKey = md5(shared);
    detail::wipe(privateKey.data(), privateKey.size());
    detail::wipe(shared.data(), shared.size());

    Bytes block = randomBytes(kCredentialsSize);
    putField(block, 0, username);
    putField(block, kFieldSize, password);
    std::optional<Bytes> sealed = ecbEncrypt(EcbAlgorithm::aes128, aesKey, block);
    detail::wipe(block.data(), block.size());
    detail::wipe(aesKey.data(), aesKey.size());
    if (!sealed || sealed->size() != kCredentialsSize) return std::nullopt;
    append(*sealed, publicKey);
    return sealed;
}

std::optional<Bytes> vncAuthResponse(ByteView challenge, std::string_view password) {
    Bytes key(8, 0);
    for (std::size_t i = 0; i < key.size() && i < password.size(); ++i) {
        key[i] = reverseBits(static_cast<std::uint8_t>(password[i]));
    }
    std::optional<Bytes> out = ecbEncrypt(EcbAlgorithm::des, key, challenge);
    detail::wipe(key.data(), key.size());
    return out;
}

}  // namespace kv::crypto
