#pragma once

// Settings of the user, kept by type: a Boolean stays a Boolean, a date a date. The file is
// $XDG_CONFIG_HOME/korvaline/defaults.json, an object of {"key": {"<type>": value}} with the types
// "bool", "int", "double", "string", "data" (Base64), "date" (seconds since 2001) and "json".
// It is read once at creation and replaced atomically on every change. Main thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/json.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/time.h"

namespace kv {

class UserDefaults {
  public:
    using Value = std::variant<bool, std::int64_t, double, std::string, Bytes, Date, json::Json>;

    // An unreadable or undecodable file is set aside and the settings start empty; single entries
    // of an unknown type are skipped.
    explicit UserDefaults(std::filesystem::path file = defaultFile());
    static std::filesystem::path defaultFile();
    const std::filesystem::path& file() const { return file_; }

    // Absent when the key is missing or holds another type, so the caller's default applies.
    std::optional<bool> boolValue(std::string_view key) const { return get<bool>(key); }
    std::optional<std::int64_t> integer(std::string_view key) const {
        return get<std::int64_t>(key);
    }
    std::optional<double> doubleValue(std::string_view key) const { return get<double>(key); }
    std::optional<std::string> string(std::string_view key) const { return get<std::string>(key); }
    std::optional<Bytes> data(std::string_view key) const { return get<Bytes>(key); }
    std::optional<Date> date(std::string_view key) const { return get<Date>(key); }
    std::optional<json::Json> jsonValue(std::string_view key) const { return get<json::Json>(key); }
    bool contains(std::string_view key) const { return values_.find(key) != values_.end(); }

    // Each returns whether the file was written; the value is kept in memory either way, and a
    // failed write goes to the system log.
    bool set(std::string_view key, Value value);
    bool setBool(std::string_view key, bool v) { return set(key, Value(v)); }
    bool setInteger(std::string_view key, std::int64_t v) { return set(key, Value(v)); }
    bool setDouble(std::string_view key, double v) { return set(key, Value(v)); }
    bool setString(std::string_view key, std::string v) { return set(key, Value(std::move(v))); }
    bool setData(std::string_view key, Bytes v) { return set(key, Value(std::move(v))); }
    bool setDate(std::string_view key, Date v) { return set(key, Value(v)); }
    bool setJson(std::string_view key, json::Json v) { return set(key, Value(std::move(v))); }
    bool remove(std::string_view key);

  private:
    template <class T>
    std::optional<T> get(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        if (const T* v = std::get_if<T>(&it->second)) return *v;
        return std::nullopt;
    }
    void load();
    bool save() const;

    std::filesystem::path file_;
    std::map<std::string, Value, std::less<>> values_;
    // The file lags what is in memory after a failed save; the next write tries again.
    mutable bool unsaved_ = false;
};

}  // namespace kv
