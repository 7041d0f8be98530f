/*
 * Chooses and opens the store behind the cloud database: without a URL the SQLite file at the
 * default path, otherwise PostgreSQL. For PostgreSQL the parameter that libpq does not know is
 * taken off the URL first, the rest is parsed and checked, and the password is then read from the
 * keychain and passed beside the URL, not in it.
 */
#include "platform/cloud/cloud_config.h"

#include <libpq-fe.h>

#include "platform/cloud/database.h"

namespace kv::cloud {

std::string takeListenDatabase(std::string& url) {
    const std::string key = "listen_dbname=";
    const bool uri = url.starts_with("postgresql://") || url.starts_with("postgres://");
    // In a URI, parameters can only follow the '?', so one without a query leaves the loop
    // unentered and the name empty. A conninfo string is searched from its beginning.
    const auto query = uri ? url.find('?') : std::string::npos;
    for (std::size_t at = uri ? query : 0; at != std::string::npos && at < url.size();) {
        const char separator = uri ? (at == query ? '?' : '&') : ' ';
        const std::size_t start = at == 0 && !uri ? 0 : at + 1;
        const auto next = url.find(uri ? '&' : ' ', start);
        if (url.compare(start, key.size(), key) == 0) {
            const std::size_t stop = next == std::string::npos ? url.size() : next;
            // For "...?listen_dbname=app&sslmode=require" the name is "app" and the rest
            // "sslmode=require". The text is cut from the '?' on and the rest put back behind a
            // '?', so the next parameter becomes the first of the query.
            std::string name = url.substr(start + key.size(), stop - start - key.size());
            // Whatever followed moves up, behind the separator this one had.
            std::string rest = next == std::string::npos ? "" : url.substr(next + 1);
            url.erase(at == 0 && !uri ? 0 : at);
            if (!rest.empty()) url += (at == 0 && !uri ? "" : std::string(1, separator)) + rest;
            return name;
        }
        at = next;
    }
    return {};
}

Result<std::string, Error> checkCloudDatabaseURL(const std::string& given) {
    // Works on a copy, so the caller's string keeps its listen_dbname; a caller that needs the
    // name must take it off itself.
    std::string url = given;
    takeListenDatabase(url);
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (options == nullptr) {
        // The message is copied before it is freed, and it can be null when libpq ran out of
        // memory.
        std::string detail = message != nullptr ? message : "unreadable";
        PQfreemem(message);
        return fail(makeError(ErrorCode::invalidArguments, "cloud database URL: " + detail));
    }
    bool password = false;
    // PQconninfoParse fills in only what the string itself says, without defaults from the
    // environment, so a password found here was written in the URL. An empty one counts as none.
    for (auto* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val != nullptr && o->val[0] != '\0')
            password = true;
    }
    PQconninfoFree(options);
    if (password) {
        return fail(makeError(ErrorCode::invalidArguments,
                              "the cloud database URL must not hold the password"));
    }
    return checkPostgresTransport(url);
}

Result<std::shared_ptr<Storage>, Error> openConfiguredStorage(const std::optional<std::string>& url,
                                                              const Keychain& keychain,
                                                              const Clock& clock) {
    if (!url || url->empty()) {
        auto path = defaultDatabasePath();
        if (!path) return fail(path.error());
        return makeSqliteStorage(*path);
    }
    std::string plain = *url;
    // Taken before the check, which strips the parameter from its own copy and returns a URL
    // without it; the name would be lost otherwise.
    const std::string listenDatabase = takeListenDatabase(plain);
    auto checked = checkCloudDatabaseURL(plain);
    if (!checked) return fail(checked.error());
    auto password = keychain.read(kCloudPasswordAccount);
    // Two different failures: a keychain that could not be read may answer later, while an answer
    // without an entry means that no password was stored.
    if (!password) {
        return fail(makeError(ErrorCode::serviceUnavailable,
                              "the keychain did not answer for the cloud database password"));
    }
    if (!*password) {
        return fail(makeError(ErrorCode::notAuthenticated,
                              "no password for the cloud database in the keychain"));
    }
    PostgresOptions options;
    options.password = std::move(**password);
    options.clock = &clock;
    options.listenDatabase = listenDatabase;
    return makePostgresStorage(*checked, std::move(options));
}

}  // namespace kv::cloud
