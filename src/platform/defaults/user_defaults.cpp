#include "platform/defaults/user_defaults.h"

#include <array>
#include <cstdlib>

#include "platform/storage/storage.h"
#include "platform/syslog/system_log.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// In the order of the Value alternatives.
constexpr std::array<std::string_view, 7> kTypeNames = {"bool", "int",  "double", "string",
                                                        "data", "date", "json"};

json::Json encodeValue(const UserDefaults::Value& value) {
    json::Json inner = std::visit(
        [](const auto& v) -> json::Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, json::Json>)
                return v;
            else
                return json::Codec<T>::encode(v);
        },
        value);
    json::Json out = json::Json::object();
    out[std::string(kTypeNames[value.index()])] = std::move(inner);
    return out;
}

template <std::size_t I = 0>
UserDefaults::Value decodeAlternative(std::size_t index, const json::Json& j) {
    using T = std::variant_alternative_t<I, UserDefaults::Value>;
    if (index == I) {
        if constexpr (std::is_same_v<T, json::Json>)
            return j;
        else
            return json::Codec<T>::decode(j);
    }
    if constexpr (I + 1 < std::variant_size_v<UserDefaults::Value>)
        return decodeAlternative<I + 1>(index, j);
    else
        throw json::DecodeFailure("Unknown type");
}

std::optional<UserDefaults::Value> decodeValue(const json::Json& j) {
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    const auto entry = j.begin();
    const std::string& name = entry.key();
    const json::Json& inner = entry.value();
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        if (name != kTypeNames[i]) continue;
        try {
            return decodeAlternative(i, inner);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

fs::path UserDefaults::defaultFile() {
    return configDirectory() / "korvaline" / "defaults.json";
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) { load(); }

void UserDefaults::load() {
    auto bytes = readWholeFile(file_);
    if (!bytes) {
        if (pathExists(file_)) setAside(file_);
        return;
    }
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) {
        setAside(file_);
        return;
    }
    bool damaged = false;
    for (const auto& [key, entry] : parsed->items()) {
        if (auto value = decodeValue(entry))
            values_.emplace(key, std::move(*value));
        else
            damaged = true;
    }
    // Whatever could not be read stays in the set-aside copy; the file keeps the rest.
    if (damaged && setAside(file_)) (void)save();  // a failed save keeps the values in memory
}

bool UserDefaults::set(std::string_view key, Value value) {
    try {
        (void)encodeValue(value);
    } catch (const std::exception&) {
        return false;  // a non-finite double has no JSON form
    }
    auto it = values_.find(key);
    if (it == values_.end()) {
        values_.emplace(std::string(key), std::move(value));
    } else {
        // Writers store the same value again often (a profile list on every connection): the
        // file already holds it, and each save is a synced rewrite of the whole file.
        if (it->second == value && !unsaved_) return true;
        it->second = std::move(value);
    }
    return save();
}

bool UserDefaults::remove(std::string_view key) {
    auto it = values_.find(key);
    if (it == values_.end()) return true;
    values_.erase(it);
    return save();
}

bool UserDefaults::save() const {
    json::Json all = json::Json::object();
    for (const auto& [key, value] : values_) all[key] = encodeValue(value);
    Result<void, StorageError> written = {};
    if (file_.has_parent_path()) written = ensurePrivateDirectory(file_.parent_path());
    if (written) written = writeFileAtomically(file_, asBytes(json::dump(all)));
    unsaved_ = !written.ok();
    // Callers keep the value in memory and carry on; the log is where the loss shows.
    if (!written)
        Logger(SyslogSystemLog::shared(), "storage")
            .error("impostazioni non salvate: " + written.error().message);
    return written.ok();
}

}  // namespace kv
