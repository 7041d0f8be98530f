#pragma once

// The PostgreSQL server that scripts/with-postgres.sh starts for a test binary, and accounts on
// it: one role per account, logging in over loopback TLS with a password (through PgBouncer,
// with its session-mode alias for the connections that LISTEN, under --pooler).

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/cloud/database.h"
#include "platform/crypto/crypto.h"

namespace kv::cloud::test {

struct PgAccount {
    std::string role;
    std::string password;
    std::string conninfo;  // without the password
};

class PgServer {
  public:
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    }
    // Fails (never skips) when the test was not started through scripts/with-postgres.sh.
    static bool available() {
        const bool ok = !env("KV_PG_ADMIN").empty();
        EXPECT_TRUE(ok) << "run this test through scripts/with-postgres.sh";
        return ok;
    }

    // Runs administrator SQL; the tests make every name in it.
    static bool admin(const std::string& sql) {
        PGconn* c = PQconnectdb(env("KV_PG_ADMIN").c_str());
        bool ok = PQstatus(c) == CONNECTION_OK;
        if (ok) {
            PGresult* r = PQexec(c, sql.c_str());
            ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
            EXPECT_TRUE(ok) << PQresultErrorMessage(r);
            PQclear(r);
        }
        EXPECT_TRUE(ok) << PQerrorMessage(c);
        PQfinish(c);
        return ok;
    }

    // The first value administrator SQL returns, as text.
    static std::string adminValue(const std::string& sql) {
        PGconn* c = PQconnectdb(env("KV_PG_ADMIN").c_str());
        PGresult* r = PQexec(c, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        EXPECT_TRUE(ok) << sql << ": " << PQresultErrorMessage(r);
        std::string out = ok ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(c);
        return out;
    }

    // Over loopback; `host` KV_PG_NET_HOST reaches the server from the namespaces of
    // scripts/with-postgres.sh --netns.
    static std::string conninfoFor(const std::string& role,
                                   const std::string& host = env("KV_PG_HOST")) {
        return "host=" + host + " port=" + env("KV_PG_PORT") + " dbname=" + env("KV_PG_DB") +
               " user='" + role + "' sslmode=verify-full sslrootcert='" + env("KV_PG_CA") + "'";
    }

    // Computers an account is made for: a test stands in for several computers of an account, and
    // for several processes of one, at once.
    static constexpr int kComputers = 8;

    // A new account, added as the README has the administrator add one (docs/cloud-setup.sql);
    // without its schema, a role that may only connect. `role` is quoted as an identifier and a
    // literal, so tests may pass odd names.
    static PgAccount createAccount(std::string role = {}, bool withSchema = true) {
        if (role.empty()) role = "acct_" + toHex(crypto::randomBytes(6));
        PgAccount a{role, toHex(crypto::randomBytes(12)), conninfoFor(role)};
        const std::string id = quoteIdent(role);
        std::string sql = withSchema ? "CALL korvaline_admin.add_account(" + quoteLiteral(role) +
                                           ", " + std::to_string(kComputers) + ");"
                                     : "CREATE ROLE " + id +
                                           " LOGIN; GRANT CONNECT ON DATABASE "
                                           "korvaline TO " +
                                           id + ";";
        sql += " ALTER ROLE " + id + " PASSWORD '" + a.password + "';";
        admin(sql);
        return a;
    }

    static std::string quoteLiteral(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    static std::string quoteIdent(const std::string& s) {
        std::string out = "\"";
        for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }

    // A plain connection of the account's role, as any program could open it.
    using Raw = std::unique_ptr<PGconn, decltype(&PQfinish)>;
    static Raw connect(const PgAccount& a) {
        return Raw(PQconnectdb((a.conninfo + " password=" + a.password).c_str()), &PQfinish);
    }
    // The same, straight to the server past the pooler when there is one.
    static Raw connectToServer(const PgAccount& a) {
        const std::string server = env("KV_PG_SERVER_PORT");
        return Raw(PQconnectdb((a.conninfo + " password=" + a.password +
                                (server.empty() ? "" : " port=" + server))
                                   .c_str()),
                   &PQfinish);
    }

    static std::shared_ptr<Storage> storage(const PgAccount& a, PostgresOptions o = {}) {
        o.password = a.password;
        o.listenDatabase = env("KV_PG_LISTEN_DB");
        return makePostgresStorage(a.conninfo, std::move(o));
    }

    // stop | start | restart | kill
    static bool control(const std::string& what) {
        const std::string cmd = env("KV_PG_CTL") + " " + what;
        return std::system(cmd.c_str()) == 0;
    }
};

}  // namespace kv::cloud::test
