#pragma once

// One direction of the encrypted record layer: AES-256-GCM whose nonce is the count of records
// sealed (or opened) so far, never sent; the key is replaced by a one-way derivation every 2^20
// records. Both ends count the same records, so they switch keys at the same record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/result.h"
#include "protocol/frame.h"
#include "protocol/secure_channel_error.h"

namespace kv {

class RecordCipher {
  public:
    static constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
    static constexpr std::uint64_t kKeyUpdateInterval = std::uint64_t{1} << 20;
    using Nonce = std::array<std::uint8_t, kNonceSize>;

    // nullopt unless the key is 32 bytes.
    static std::optional<RecordCipher> make(ByteView key);
    // Test hook: a cipher whose current key is `key` and whose next record has this counter, so
    // the key update can be reached without a million records.
    static std::optional<RecordCipher> makeAtCounterForTesting(ByteView key, std::uint64_t counter);

    RecordCipher(RecordCipher&&) noexcept = default;
    RecordCipher& operator=(RecordCipher&&) noexcept = default;
    ~RecordCipher();

    // Records sealed or opened so far; the next record's nonce is built from it.
    std::uint64_t counter() const { return counter_; }
    // 4 zero bytes, then the counter as 8 bytes big-endian.
    static Nonce nonceFor(std::uint64_t counter);
    static constexpr std::size_t sealedSize(std::size_t plaintextSize) {
        return plaintextSize + kTagSize;
    }

    // ciphertext || tag. nullopt only when the library fails (the record is then dropped).
    std::optional<Bytes> seal(ByteView plaintext);
    // Seals into out, which has room for sealedSize(plaintext.size()) bytes. out may start at the
    // plaintext itself (sealing in place).
    bool seal(ByteView plaintext, std::uint8_t* out);
    // A whole kind-11 frame (header, then the sealed record) in one buffer, so the record is
    // neither copied nor concatenated again on its way to the transport.
    std::optional<Bytes> sealFrame(ByteView plaintext);
    // The same for the plaintext type byte || payload; the payload is copied once, into the frame.
    std::optional<Bytes> sealFrame(RecordType type, ByteView payload);

    // The plaintext, or decryptFailed. A record shorter than the tag fails without using a
    // counter value; any other failure still uses one, so the cipher is then out of step and the
    // connection must end.
    Result<Bytes, SecureChannelError> open(ByteView record);
    // Opens into out (room for record.size() - 16 bytes; may be the record's own bytes) and
    // returns the plaintext length.
    Result<std::size_t, SecureChannelError> open(ByteView record, std::uint8_t* out);

  private:
    RecordCipher(ByteView key, std::uint64_t counter, crypto::AesGcm256 aes);
    // The next record's nonce; replaces the key first when the counter is due for it.
    std::optional<Nonce> nextNonce();

    std::array<std::uint8_t, kKeySize> key_{};
    std::uint64_t counter_ = 0;
    std::optional<crypto::AesGcm256> aes_;
};

// The two ciphers of one connection, derived from both shared secrets and the transcript hash.
struct SessionKeys {
    enum class Role { client, server };

    RecordCipher send;
    RecordCipher receive;

    // HKDF-SHA384 over ssX || ssM with salt th2: one 32-byte key per direction.
    static std::optional<SessionKeys> derive(ByteView ssX, ByteView ssM, ByteView th2, Role role);
};

}  // namespace kv
