/*
 * Turns the control messages' records into JSON and back, and gives RemoteApp its list identity
 * and its hash. Each encoder writes its fields under fixed keys, and the matching decoder reads
 * the same keys, with get for required fields and optional for those that may be absent. The key
 * strings are the wire format, so a key has to change in both halves of a pair, and on both peers,
 * at once. Relations between fields, such as appPID with appContext, are not examined here.
 */
#include "protocol/messages/payloads.h"

#include <string_view>

namespace kv {

std::string RemoteApp::id() const {
    // Presence alone decides, not content. With neither a bundle identifier nor a path, pid 412
    // gives "pid-412".
    if (bundleID) return *bundleID;
    if (path) return *path;
    return "pid-" + std::to_string(pid);
}

}  // namespace kv

namespace {

// The shifted seed makes the result depend on the order of the calls, so swapping the values of
// two fields normally changes the hash. The added constant keeps a zero hash from being lost: seed
// 0 with h 0 gives the constant, not 0.
void combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Takes in the same seven fields that the defaulted operator== compares, so equal applications
// hash equally. A field left out here would only cost collisions, but one hashed and not compared
// would break unordered containers.
std::size_t std::hash<kv::RemoteApp>::operator()(const kv::RemoteApp& app) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<std::int32_t>{}(app.pid));
    combine(seed, std::hash<std::string>{}(app.name));
    combine(seed, std::hash<std::optional<std::string>>{}(app.bundleID));
    // An empty icon and an absent one are different values, so they hash apart too.
    combine(seed, app.icon ? std::hash<std::string_view>{}(kv::asString(*app.icon)) + 1 : 0);
    combine(seed, std::hash<std::optional<bool>>{}(app.isRunning));
    combine(seed, std::hash<std::optional<bool>>{}(app.hasWindows));
    combine(seed, std::hash<std::optional<std::string>>{}(app.path));
    return seed;
}

namespace kv::json {

Json Codec<ClientHello>::encode(const ClientHello& v) {
    return ObjectWriter()
        .set("deviceName", v.deviceName)
        .set("protocolVersion", v.protocolVersion)
        .set("accessRequestCode", v.accessRequestCode)
        .take();
}
ClientHello Codec<ClientHello>::decode(const Json& j) {
    ObjectReader r(j);
    // Designated initializers must follow the order of the struct's members, so reordering those
    // in the header means reordering them here too. The version is the peer's own and replaces the
    // struct's default.
    return {.deviceName = r.get<std::string>("deviceName"),
            .protocolVersion = r.get<std::int64_t>("protocolVersion"),
            .accessRequestCode = r.optional<std::string>("accessRequestCode")};
}

Json Codec<ServerWelcome>::encode(const ServerWelcome& v) {
    return ObjectWriter()
        .set("macName", v.macName)
        .set("addresses", v.addresses)
        .set("port", v.port)
        .set("protocolVersion", v.protocolVersion)
        .set("model", v.model)
        .set("osVersion", v.osVersion)
        .take();
}
// model and osVersion are read as optional, so a welcome without them still decodes.
ServerWelcome Codec<ServerWelcome>::decode(const Json& j) {
    ObjectReader r(j);
    return {.macName = r.get<std::string>("macName"),
            .addresses = r.get<std::vector<std::string>>("addresses"),
            .port = r.get<std::uint16_t>("port"),
            .protocolVersion = r.get<std::int64_t>("protocolVersion"),
            .model = r.optional<std::string>("model"),
            .osVersion = r.optional<std::string>("osVersion")};
}

// mode travels as its text from EnumNames, whose entries must stay in the enumerators' order.
// appPID and minFPS carry meaning by being absent, so they are passed on as optionals and not as
// 0.
Json Codec<StreamRequest>::encode(const StreamRequest& v) {
    return ObjectWriter()
        .set("mode", v.mode)
        .set("appPID", v.appPID)
        .set("targetAspect", v.targetAspect)
        .set("maxLongEdge", v.maxLongEdge)
        .set("fps", v.fps)
        .set("bitrateMbps", v.bitrateMbps)
        .set("minFPS", v.minFPS)
        .take();
}
StreamRequest Codec<StreamRequest>::decode(const Json& j) {
    ObjectReader r(j);
    return {.mode = r.get<StreamMode>("mode"),
            .appPID = r.optional<std::int32_t>("appPID"),
            .targetAspect = r.get<double>("targetAspect"),
            .maxLongEdge = r.get<std::int64_t>("maxLongEdge"),
            .fps = r.get<std::int64_t>("fps"),
            .bitrateMbps = r.get<double>("bitrateMbps"),
            .minFPS = r.optional<std::int64_t>("minFPS")};
}

Json Codec<StreamInfo>::encode(const StreamInfo& v) {
    return ObjectWriter()
        .set("mode", v.mode)
        .set("width", v.width)
        .set("height", v.height)
        .set("title", v.title)
        .take();
}
// width and height are 64-bit integers here, while CursorShape uses the same two keys for
// fractions.
StreamInfo Codec<StreamInfo>::decode(const Json& j) {
    ObjectReader r(j);
    return {.mode = r.get<StreamMode>("mode"),
            .width = r.get<std::int64_t>("width"),
            .height = r.get<std::int64_t>("height"),
            .title = r.get<std::string>("title")};
}

// id() is not written. The receiver works it out again from bundleID, path and pid, so both sides
// agree on it only while those three are carried unchanged.
Json Codec<RemoteApp>::encode(const RemoteApp& v) {
    return ObjectWriter()
        .set("pid", v.pid)
        .set("name", v.name)
        .set("bundleID", v.bundleID)
        .set("icon", v.icon)
        .set("isRunning", v.isRunning)
        .set("hasWindows", v.hasWindows)
        .set("path", v.path)
        .take();
}
// isRunning and hasWindows keep three states: an absent value stays distinct from false, in
// comparison and in the hash as well.
RemoteApp Codec<RemoteApp>::decode(const Json& j) {
    ObjectReader r(j);
    return {.pid = r.get<std::int32_t>("pid"),
            .name = r.get<std::string>("name"),
            .bundleID = r.optional<std::string>("bundleID"),
            .icon = r.optional<Bytes>("icon"),
            .isRunning = r.optional<bool>("isRunning"),
            .hasWindows = r.optional<bool>("hasWindows"),
            .path = r.optional<std::string>("path")};
}

// caret and selection go out as they are, in UTF-16 units, and must not be computed as byte
// offsets into the string: passing an é moves the caret by 1, though it takes 2 bytes in UTF-8.
Json Codec<TextFieldContent>::encode(const TextFieldContent& v) {
    return ObjectWriter()
        .set("text", v.text)
        .set("caret", v.caret)
        .set("selection", v.selection)
        .set("secure", v.secure)
        .set("secureLength", v.secureLength)
        .set("cutStart", v.cutStart)
        .set("cutEnd", v.cutEnd)
        .set("placeholder", v.placeholder)
        .take();
}
TextFieldContent Codec<TextFieldContent>::decode(const Json& j) {
    ObjectReader r(j);
    return {.text = r.get<std::string>("text"),
            .caret = r.get<std::int64_t>("caret"),
            .selection = r.get<std::int64_t>("selection"),
            .secure = r.get<bool>("secure"),
            .secureLength = r.get<std::int64_t>("secureLength"),
            .cutStart = r.get<bool>("cutStart"),
            .cutEnd = r.get<bool>("cutEnd"),
            .placeholder = r.optional<std::string>("placeholder")};
}

Json Codec<CursorShape>::encode(const CursorShape& v) {
    return ObjectWriter()
        .set("png", v.png)
        .set("hotX", v.hotX)
        .set("hotY", v.hotY)
        .set("width", v.width)
        .set("height", v.height)
        .take();
}
// The fractions are not clamped or scaled here. A hotX of 0.5 on an image 32 pixels wide means 16
// pixels from its left edge.
CursorShape Codec<CursorShape>::decode(const Json& j) {
    ObjectReader r(j);
    return {.png = r.get<Bytes>("png"),
            .hotX = r.get<double>("hotX"),
            .hotY = r.get<double>("hotY"),
            .width = r.get<double>("width"),
            .height = r.get<double>("height")};
}

}  // namespace kv::json
