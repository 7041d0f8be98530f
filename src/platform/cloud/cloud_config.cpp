#include "platform/cloud/cloud_config.h"

#include <libpq-fe.h>

#include "platform/cloud/database.h"

namespace kv::cloud {

Result<std::string, Error> checkCloudDatabaseURL(const std::string& url) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (options == nullptr) {
        std::string detail = message != nullptr ? message : "unreadable";
        PQfreemem(message);
        return fail(makeError(ErrorCode::invalidArguments, "cloud database URL: " + detail));
    }
    bool password = false;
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
    auto checked = checkCloudDatabaseURL(*url);
    if (!checked) return fail(checked.error());
    auto password = keychain.read(kCloudPasswordAccount);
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
    return makePostgresStorage(*checked, std::move(options));
}

}  // namespace kv::cloud
