// Another process of the same user, for the tests: it opens the database file (or, given a
// libpq conninfo, the PostgreSQL server with the password in KV_PEER_PASSWORD) on its own and
// saves or reads records.
//
//   cloud_peer <file|conninfo> <key-hex> save <zone> <type> <name> <count> <text>
//   cloud_peer <file|conninfo> <key-hex> fetch <zone> <name>
//
// save writes <count> records (<name> alone when 1, else <name>-0 ...), one call each, with the
// encrypted field "payload" = <text> and the plain field "title" = "plain:" + name.
// fetch prints "type=", "title=" and "payload=" lines, or "payload:error=<code>".

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "platform/cloud/database.h"
#include "support/virtual_scheduler.h"

using namespace kv;
using namespace kv::cloud;

namespace {

template <class T, class Start>
std::optional<Result<T, Error>> run(test::VirtualScheduler& s, Start start) {
    std::optional<Result<T, Error>> out;
    start([&](Result<T, Error> r) { out.emplace(std::move(r)); });
    s.runUntilIdle();
    return out;
}

int report(const Error& e, const char* what) {
    std::fprintf(stderr, "%s failed: %d %s\n", what, e.number(), e.detail.c_str());
    return 1;
}

int runPeer(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string path = argv[1];
    auto key = fromHex(argv[2]);
    const std::string command = argv[3];
    const ZoneID zone(argv[4]);
    if (!key) return 2;

    test::VirtualScheduler sched;
    std::shared_ptr<Storage> storage;
    if (path.find('=') != std::string::npos) {
        PostgresOptions options;
        if (const char* pw = std::getenv("KV_PEER_PASSWORD")) options.password = pw;
        if (const char* db = std::getenv("KV_PG_LISTEN_DB")) options.listenDatabase = db;
        options.wakeOnNotify = false;
        storage = makePostgresStorage(path, options);
    } else {
        storage = makeSqliteStorage(path);
    }
    CloudDatabase db(sched, storage, std::make_shared<StaticAccountKey>(*key));
    Queue& main = sched.mainQueue();

    if (command == "save" && argc == 9) {
        const std::string type = argv[5], name = argv[6], text = argv[8];
        const int count = std::stoi(argv[7]);
        auto zones = run<ModifyZonesResult>(
            sched, [&](auto done) { db.modifyRecordZones({zone}, {}, main, done); });
        if (!zones || !*zones) return report(zones ? zones->error() : Error{}, "zone");
        for (int i = 0; i < count; ++i) {
            const std::string recordName = count == 1 ? name : name + "-" + std::to_string(i);
            Record r(type, RecordID(recordName, zone));
            r.encryptedValues["payload"] = toBytes(text);
            r.values["title"] = "plain:" + recordName;
            auto saved = run<ModifyRecordsResult>(sched, [&](auto done) {
                db.modifyRecords({r}, {}, SavePolicy::allKeys, true, main, done);
            });
            if (!saved || !*saved) return report(saved ? saved->error() : Error{}, "save");
            const auto& item = (*saved)->saveResults.at(r.recordID);
            if (!item) return report(item.error(), "save item");
        }
        return 0;
    }
    if (command == "fetch" && argc == 6) {
        auto fetched = run<Record>(
            sched, [&](auto done) { db.fetchRecord(RecordID(argv[5], zone), main, done); });
        if (!fetched || !*fetched) return report(fetched ? fetched->error() : Error{}, "fetch");
        const Record& r = **fetched;
        std::printf("type=%s\n", r.recordType.c_str());
        if (const auto* title = fieldAs<std::string>(r.values, "title")) {
            std::printf("title=%s\n", title->c_str());
        }
        if (const auto* payload = fieldAs<Bytes>(r.encryptedValues, "payload")) {
            std::printf("payload=%s\n", std::string(asString(*payload)).c_str());
        } else if (auto it = r.unreadableFields.find("payload"); it != r.unreadableFields.end()) {
            std::printf("payload:error=%d\n", static_cast<int>(it->second));
        }
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A count that is no number, or a store that throws, ends the peer with a message the test
    // shows.
    try {
        return runPeer(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud_peer: %s\n", e.what());
        return 1;
    }
}
