/*
 * Checks the two outside forms of a security event, the JSON array of the log and the cloud
 * record, along with the kind names and UUID text they use. Events are built by hand, written out,
 * read back and compared, and the written form is then inspected or spoiled. The two readers
 * differ in strictness: the log decoder rejects a whole array over one bad event, while the record
 * reader refuses only over the kind and fills in defaults elsewhere.
 */
#include "security/security_event.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using Kind = SecurityEvent::Kind;

// Picks values that a careless encoder would damage: a date with a fraction, non-ASCII quotes, a
// count other than the default 1 and two sources.
SecurityEvent sample() {
    SecurityEvent e = SecurityEvent::make(Kind::blocked, Date{787'000'123.456789}, "Studio",
                                          "Connessione bloccata", "Indirizzo 10.0.0.7 «x»", 3,
                                          {"10.0.0.7", "fe80::1"});
    return e;
}

TEST(SecurityEventJson, RoundTripKeepsEveryFieldAndWritesExactlyTheEightKeys) {
    SecurityEvent e = sample();
    // The second event leaves out count and sources, so the array also covers the defaults.
    auto bytes = encodeSecurityLog(
        {e, SecurityEvent::make(Kind::accessGranted, Date{1.5}, "Mac", "t", "b")});
    ASSERT_TRUE(bytes);
    auto decoded = decodeSecurityLog(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0], e);
    // Compared for exact equality, so the JSON number must carry enough digits to give back the
    // same double.
    EXPECT_EQ((*decoded)[0].date.sinceReference, 787'000'123.456789);
    EXPECT_TRUE((*decoded)[1].sources.empty());

    auto j = json::parse(*bytes);
    ASSERT_TRUE(j);
    const auto& first = (*j)[0];
    // Collected in iteration order, so the comparison pins the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "date", "kind", "macName", "title", "body",
                                              "count", "sources"}));
    EXPECT_EQ(first["id"], uuidText(e.id));
    EXPECT_EQ(first["kind"], "blocked");
    // An empty list is written as [] and not left out, because the decoder refuses an event
    // without the key.
    EXPECT_EQ((*j)[1]["sources"], json::Json::array());
    std::string id = first["id"];
    EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
}

// The decoder does not skip a bad event and keep the rest: one wrong field fails the whole array.
TEST(SecurityEventJson, OneMalformedEventMakesTheWholeArrayUnreadable) {
    auto good = json::encodeJson(sample());
    ASSERT_TRUE(good);
    struct Case {
        const char* name;
        std::function<void(json::Json&)> spoil;
    };
    const Case cases[] = {
        {"no sources", [](json::Json& j) { j.erase("sources"); }},
        {"count as text", [](json::Json& j) { j["count"] = "1"; }},
        {"kind with a capital", [](json::Json& j) { j["kind"] = "Blocked"; }},
        {"empty kind", [](json::Json& j) { j["kind"] = ""; }},
        {"id not a UUID",
         [](json::Json& j) { j["id"] = "{00000000-0000-0000-0000-000000000000}"; }},
        {"date as text", [](json::Json& j) { j["date"] = "2026-01-01"; }},
        {"source not text", [](json::Json& j) { j["sources"] = json::Json::array({1}); }},
        {"null title", [](json::Json& j) { j["title"] = nullptr; }},
    };
    // The spoiled copy sits between two good ones, so neither a valid start nor a valid end is
    // enough.
    for (const auto& c : cases) {
        json::Json second = *good;
        c.spoil(second);
        json::Json array = json::Json::array({*good, second, *good});
        auto bytes = toBytes(json::dump(array));
        EXPECT_FALSE(decodeSecurityLog(bytes)) << c.name;
    }
    // An object instead of an array, and then a text cut short.
    EXPECT_FALSE(decodeSecurityLog(toBytes("{\"id\":1}")));
    EXPECT_FALSE(decodeSecurityLog(toBytes("[")));
}

TEST(SecurityEventRecord, RoundTripThroughTheCloudRecord) {
    SecurityEvent e = sample();
    cloud::Record r = e.makeRecord();
    EXPECT_EQ(r.recordType, "SecurityEvent");
    EXPECT_EQ(r.recordID.recordName, uuidText(e.id));
    EXPECT_EQ(r.recordID.zoneID, securityZoneID());
    EXPECT_EQ(r.recordID.zoneID.zoneName, "Security");
    EXPECT_TRUE(r.encryptedValues.empty());
    EXPECT_EQ(*cloud::fieldAs<std::int64_t>(r.values, "count"), 3);
    // The fallback date differs from the event's own, so equality also proves that the date came
    // from the record.
    auto back = SecurityEvent::fromRecord(r, Date{0});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
}

TEST(SecurityEventRecord, OnlyTheKindDecidesAndEveryOtherFieldHasADefault) {
    // Wrong capitals, an empty text and a number are refused alike; a kind is never guessed.
    for (const cloud::FieldValue& kind :
         {cloud::FieldValue(std::string("Blocked")), cloud::FieldValue(std::string("")),
          cloud::FieldValue(std::int64_t{5})}) {
        cloud::Record r("SecurityEvent", cloud::RecordID("x", securityZoneID()));
        r.values["kind"] = kind;
        EXPECT_FALSE(SecurityEvent::fromRecord(r, Date{0}));
    }
    cloud::Record none("SecurityEvent", cloud::RecordID("x", securityZoneID()));
    EXPECT_FALSE(SecurityEvent::fromRecord(none, Date{0}));

    // A bare record: a name that is no UUID, no fields but the kind.
    cloud::Record bare("SecurityEvent", cloud::RecordID("not-a-uuid", securityZoneID()));
    bare.values["kind"] = std::string("authFailed");
    bare.values["count"] = std::string("7");           // wrong type
    bare.values["sources"] = std::vector<Bytes>{{1}};  // not strings
    bare.creationDate = Date{42};
    // Read twice because the record name cannot serve as an id: each reading then makes up a fresh
    // one, so the two must differ.
    auto a = SecurityEvent::fromRecord(bare, Date{99});
    auto b = SecurityEvent::fromRecord(bare, Date{99});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    EXPECT_FALSE(a->id.isNull());
    EXPECT_EQ(a->kind, Kind::authFailed);
    // The record's creation date, 42, wins over the fallback of 99 passed by the caller.
    EXPECT_EQ(a->date.sinceReference, 42);
    EXPECT_EQ(a->macName, "Computer");
    EXPECT_EQ(a->title, "");
    EXPECT_EQ(a->body, "");
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(a->sources.empty());

    bare.creationDate.reset();
    EXPECT_EQ(SecurityEvent::fromRecord(bare, Date{99})->date.sinceReference, 99);
}

TEST(SecurityEventKind, OrderAndAlarmingKinds) {
    std::vector<std::string> names;
    for (auto k : json::allCases<Kind>()) {
        names.emplace_back(kindName(k));
        SecurityEvent e;
        e.kind = k;
        // Being alarming follows from the position in the enum, so a kind inserted or moved across
        // pairingRejected changes which events raise an alarm.
        EXPECT_EQ(e.isAlarming(), k >= Kind::pairingRejected) << names.back();
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"accessGranted", "devicePaired", "pairingRejected",
                                        "authFailed", "unauthenticated", "blocked", "burst"}));
    EXPECT_FALSE(kindFromName("Burst"));
}

TEST(SecurityEventUuid, StrictTextForm) {
    QUuid id = QUuid::createUuid();
    EXPECT_EQ(parseUuid(uuidText(id)), id);
    // Lower case is accepted on reading, although uuidText writes capitals.
    EXPECT_EQ(parseUuid(QString::fromStdString(uuidText(id)).toLower().toStdString()), id);
    // In order: empty, one digit short, no dashes, in braces, a letter that is not hexadecimal,
    // and a plus where a dash belongs.
    for (const char* bad :
         {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C495A93FC0C247A3E6E5F",
          "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
          "E621E1F8-C36C-495A+93FC-0C247A3E6E5F"})
        EXPECT_FALSE(parseUuid(bad)) << bad;
}

}  // namespace
}  // namespace kv
