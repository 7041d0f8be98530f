#pragma once

// The stored form of a record's fields, and the sealing of encrypted fields.
//
// fields  := 0x01 count:u32 { nameLen:u16 name flags:u8 dataLen:u32 data }*   (names ascending)
// value   := tag:u8 payload            (plain data is a value)
// sealed  := nonce[12] ciphertext tag[16] over a value (encrypted data)
//
// Everything read back is bounds-checked: a damaged blob decodes to nothing, never to garbage.

#include <map>
#include <optional>
#include <string>

#include "platform/cloud/types.h"
#include "platform/crypto/crypto.h"

namespace kv::cloud {

struct StoredField {
    bool encrypted = false;
    Bytes data;
    bool operator==(const StoredField&) const = default;
};
using StoredFields = std::map<std::string, StoredField>;

Bytes encodeValue(const FieldValue& value);
std::optional<FieldValue> decodeValue(ByteView data);

Bytes encodeFields(const StoredFields& fields);
std::optional<StoredFields> decodeFields(ByteView blob);

// What a sealed field is bound to: moving its bytes to another zone, record type, record or
// field makes it undecryptable.
struct FieldPlace {
    const std::string& zone;
    const std::string& recordType;
    const std::string& recordName;
    const std::string& field;
};

// AES-256-GCM under a key derived from the account key, with a fresh random nonce per field.
class FieldCipher {
  public:
    // nullopt unless the account key is 32 bytes.
    static std::optional<FieldCipher> make(ByteView accountKey);

    Bytes seal(const FieldPlace& place, const FieldValue& value);
    // undecryptable when the tag does not verify or the opened bytes are not a value.
    Result<FieldValue, ErrorCode> open(const FieldPlace& place, ByteView sealed);

  private:
    explicit FieldCipher(crypto::AesGcm256 aead) : aead_(std::move(aead)) {}
    crypto::AesGcm256 aead_;
};

}  // namespace kv::cloud
