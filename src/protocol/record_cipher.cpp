/*
 * Gives every record a nonce that both ends can compute without sending it. Each seal and open
 * goes through nextNonce, which spends one counter value and swaps in a new key when the counter
 * reaches an update point. The order of calls on a cipher therefore matters: the peer must open
 * records in the order they were sealed. The sealFrame overloads build header and record in one
 * buffer on top of the raw seal, and SessionKeys::derive makes a pair of ciphers, one per
 * direction.
 */
#include "protocol/record_cipher.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "protocol/labels.h"

namespace kv {
namespace {

// Secrets leave no copy in freed memory.
void wipe(Bytes& b) {
    // explicit_bzero is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!b.empty()) explicit_bzero(b.data(), b.size());
}

}  // namespace

RecordCipher::RecordCipher(ByteView key, std::uint64_t counter, crypto::AesGcm256 aes)
    : counter_(counter), aes_(std::move(aes)) {
    // Copies 32 bytes without a check; makeAtCounterForTesting has already refused other key
    // sizes.
    std::memcpy(key_.data(), key.data(), kKeySize);
}

// A move only copies key_, so the moved-from cipher still holds the key until this runs on it too.
RecordCipher::~RecordCipher() { explicit_bzero(key_.data(), key_.size()); }

std::optional<RecordCipher> RecordCipher::make(ByteView key) {
    return makeAtCounterForTesting(key, 0);
}

std::optional<RecordCipher> RecordCipher::makeAtCounterForTesting(ByteView key,
                                                                  std::uint64_t counter) {
    if (key.size() != kKeySize) return std::nullopt;
    auto aes = crypto::AesGcm256::make(key);
    if (!aes) return std::nullopt;
    return RecordCipher(key, counter, std::move(*aes));
}

RecordCipher::Nonce RecordCipher::nonceFor(std::uint64_t counter) {
    Nonce n{};
    // Counter 258 (0x0102) gives ten zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return n;
}

std::optional<RecordCipher::Nonce> RecordCipher::nextNonce() {
    // The last counter value is never used, so a nonce cannot repeat under one key even in theory.
    if (counter_ == UINT64_MAX || !aes_) return std::nullopt;
    // Record 1,048,576 is the first under the second key. Counter 0 is excluded because the
    // initial key has sealed nothing yet.
    if (counter_ != 0 && counter_ % kKeyUpdateInterval == 0) {
        Bytes next = crypto::hkdfSha384(key_, {}, asBytes(labels::kKeyUpdate), kKeySize);
        auto aes = crypto::AesGcm256::make(next);
        std::memcpy(key_.data(), next.data(), kKeySize);
        wipe(next);
        if (!aes) {
            aes_.reset();  // out of step from here on; every later record fails
            return std::nullopt;
        }
        aes_ = std::move(*aes);
    }
    // The value is spent here, whether or not the AES call that follows succeeds.
    return nonceFor(counter_++);
}

bool RecordCipher::seal(ByteView plaintext, std::uint8_t* out) {
    auto nonce = nextNonce();
    return nonce && aes_->seal(*nonce, plaintext, {}, out);
}

std::optional<Bytes> RecordCipher::seal(ByteView plaintext) {
    Bytes out(sealedSize(plaintext.size()));
    if (!seal(plaintext, out.data())) return std::nullopt;
    return out;
}

std::optional<Bytes> RecordCipher::sealFrame(ByteView plaintext) {
    const std::size_t sealed = sealedSize(plaintext.size());
    Bytes out(kFrameHeaderSize + sealed);
    // A refused header stops before seal, so no counter value is spent on it.
    if (!writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize>(out.data(), kFrameHeaderSize),
                          sealed, static_cast<std::uint8_t>(FrameKind::record)) ||
        !seal(plaintext, out.data() + kFrameHeaderSize)) {
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> RecordCipher::sealFrame(RecordType type, ByteView payload) {
    const std::size_t plain = 1 + payload.size();
    const std::size_t sealed = sealedSize(plain);
    Bytes out(kFrameHeaderSize + sealed);
    if (!writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize>(out.data(), kFrameHeaderSize),
                          sealed, static_cast<std::uint8_t>(FrameKind::record))) {
        return std::nullopt;
    }
    std::uint8_t* body = out.data() + kFrameHeaderSize;
    body[0] = static_cast<std::uint8_t>(type);
    if (!payload.empty()) std::memcpy(body + 1, payload.data(), payload.size());
    // Seals in place: a 5-byte payload makes 6 bytes of plaintext, and the tag fills the 16 bytes
    // after them.
    if (!seal(ByteView(body, plain), body)) return std::nullopt;
    return out;
}

Result<std::size_t, SecureChannelError> RecordCipher::open(ByteView record, std::uint8_t* out) {
    if (record.size() < kTagSize) return fail(SecureChannelError::decryptFailed);
    auto nonce = nextNonce();
    if (!nonce || !aes_->open(*nonce, record, {}, out))
        return fail(SecureChannelError::decryptFailed);
    return record.size() - kTagSize;
}

Result<Bytes, SecureChannelError> RecordCipher::open(ByteView record) {
    // Tested before the subtraction below, which would wrap to a huge size for a short record.
    if (record.size() < kTagSize) return fail(SecureChannelError::decryptFailed);
    Bytes out(record.size() - kTagSize);
    auto n = open(record, out.data());
    if (!n) return fail(n.error());
    return out;
}

std::optional<SessionKeys> SessionKeys::derive(ByteView ssX, ByteView ssM, ByteView th2,
                                               Role role) {
    Bytes ikm = concat({ssX, ssM});
    Bytes kC =
        crypto::hkdfSha384(ikm, th2, asBytes(labels::kClientToServerKey), RecordCipher::kKeySize);
    Bytes kS =
        crypto::hkdfSha384(ikm, th2, asBytes(labels::kServerToClientKey), RecordCipher::kKeySize);
    const bool client = role == Role::client;
    // The keys are crossed by role, so what one side sends with, the other receives with.
    auto send = RecordCipher::make(client ? kC : kS);
    auto receive = RecordCipher::make(client ? kS : kC);
    // Wiped before the check below, so a failed derivation leaves no key bytes either.
    wipe(ikm);
    wipe(kC);
    wipe(kS);
    if (!send || !receive) return std::nullopt;
    return SessionKeys{std::move(*send), std::move(*receive)};
}

}  // namespace kv
