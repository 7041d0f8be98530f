// What only the PostgreSQL backend has: accounts side by side on one server, TLS, the server
// going away, other machines.

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "postgres_fixture.h"

namespace kv::cloud::test {
namespace {

TEST(PostgresTransport, AnotherComputerIsReachedOnlyOverVerifiedTls) {
    struct Case {
        const char* conninfo;
        bool accepted;
        const char* mustContain;
    };
    const Case cases[] = {
        {"host=/run/postgresql dbname=k", true, nullptr},
        {"postgresql://alice@127.0.0.1:5433/k", true, nullptr},
        {"postgresql://alice@[::1]/k?sslmode=disable", true, nullptr},
        {"postgresql://alice@db.example.org/k", true, "sslmode=verify-full"},
        {"host=db.example.org user=alice", true, "sslrootcert="},
        {"postgresql://alice@db.example.org/k?sslmode=verify-full&sslrootcert=/ca.pem", true,
         "sslrootcert=/ca.pem"},
        {"postgresql://alice@db.example.org/k?sslmode=require", false, nullptr},
        {"host=db.example.org sslmode=disable", false, nullptr},
        {"host=localhost,db.example.org sslmode=prefer", false, nullptr},
        {"host=localhost hostaddr=192.0.2.7 sslmode=prefer", false, nullptr},
        {"host='unterminated", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        auto r = checkPostgresTransport(c.conninfo);
        EXPECT_EQ(r.ok(), c.accepted);
        if (r && c.mustContain) {
            EXPECT_NE(r->find(c.mustContain), std::string::npos) << *r;
        }
        if (!r) {
            EXPECT_EQ(r.error().code, ErrorCode::invalidArguments);
        }
    }
    // The refusal reaches the caller of every operation, before any connection is tried.
    kv::test::VirtualScheduler sched;
    Db db(sched, makePostgresStorage("host=203.0.113.1 sslmode=disable connect_timeout=1"),
          keyOf(1));
    auto refused = db.zones({ZoneID("Signal")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalidArguments);
    EXPECT_NE(refused.error().detail.find("verify-full"), std::string::npos);
}

}  // namespace
}  // namespace kv::cloud::test
