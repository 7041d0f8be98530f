/*
 * Converts a trusted device to and from JSON under the same four keys; the access key is read as
 * optional, so a device without one still decodes.
 */
#include "server/trusted_device.h"

namespace kv::json {

Json Codec<TrustedDevice>::encode(const TrustedDevice& d) {
    return ObjectWriter()
        .set("name", d.name)
        .set("fingerprint", d.fingerprint)
        .set("addedAt", d.addedAt)
        .set("accessKey", d.accessKey)
        .take();
}

TrustedDevice Codec<TrustedDevice>::decode(const Json& j) {
    ObjectReader r(j);
    return {r.get<std::string>("name"), r.get<Bytes>("fingerprint"), r.get<Date>("addedAt"),
            r.optional<Bytes>("accessKey")};
}

}  // namespace kv::json
