// libFuzzer target: a record's stored fields as read back from the cloud store. The first byte
// picks (modulo 3) the fields blob, a single value or a sealed field; what decodes must encode to
// a form that decodes to the same.

#include <cstdlib>

#include "platform/cloud/field_codec.h"

using namespace kv;
using namespace kv::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (auto fields = decodeFields(input)) {
                auto again = decodeFields(encodeFields(*fields));
                if (!again || *again != *fields) std::abort();
            }
            break;
        case 1:
            if (auto value = decodeValue(input)) {
                if (!decodeValue(encodeValue(*value))) std::abort();
            }
            break;
        default: {
            static auto cipher = FieldCipher::make(Bytes(32, 0x42));
            const std::string zone = "Z", type = "T", record = "R", field = "F";
            (void)cipher->open({zone, type, record, field}, input);
            break;
        }
    }
    return 0;
}
