/*
 * Converts security events between their in-memory form, cloud records and JSON, and prepares the
 * cloud zone that holds the records. Both outgoing forms write the id through uuidText and both
 * incoming forms read it back through parseUuid. They differ in strictness: fromRecord fills gaps
 * with defaults as long as the kind is known, while the JSON decoder throws on an id it can't
 * parse.
 */
#include "security/security_event.h"

#include <cctype>

namespace kv {

SecurityEvent SecurityEvent::make(Kind kind, Date date, std::string macName, std::string title,
                                  std::string body, std::int64_t count,
                                  std::vector<std::string> sources) {
    SecurityEvent e;
    e.id = QUuid::createUuid();
    e.date = date;
    e.kind = kind;
    e.macName = std::move(macName);
    e.title = std::move(title);
    e.body = std::move(body);
    e.count = count;
    e.sources = std::move(sources);
    return e;
}

std::string_view kindName(SecurityEvent::Kind kind) { return json::enumName(kind); }

std::optional<SecurityEvent::Kind> kindFromName(std::string_view name) {
    return json::enumFromName<SecurityEvent::Kind>(name);
}

std::string uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The shape is checked by hand first because QUuid::fromString also accepts braces and signals
// failure only by returning a null id.
std::optional<QUuid> parseUuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for negative values, which bytes above 127
        // become where char is signed.
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    }
    QUuid id = QUuid::fromString(QAnyStringView(QByteArrayView(text.data(), text.size())));
    return id;
}

// Built on the first call and kept for the life of the process, so callers may hold on to the
// reference.
const cloud::ZoneID& securityZoneID() {
    static const cloud::ZoneID zone{std::string(kSecurityZoneName)};
    return zone;
}

// The id travels only as the record's name, not among the values. Making the record again from the
// same event therefore gives the same name, and fromRecord takes the id from there.
cloud::Record SecurityEvent::makeRecord() const {
    cloud::Record r(std::string(kSecurityRecordType),
                    cloud::RecordID(uuidText(id), securityZoneID()));
    r.values["date"] = date;
    r.values["kind"] = std::string(kindName(kind));
    r.values["macName"] = macName;
    r.values["title"] = title;
    r.values["body"] = body;
    r.values["count"] = count;
    r.values["sources"] = sources;
    return r;
}

std::optional<SecurityEvent> SecurityEvent::fromRecord(const cloud::Record& record, Date now) {
    const auto& v = record.values;
    const std::string* kindText = cloud::fieldAs<std::string>(v, "kind");
    if (!kindText) return std::nullopt;
    auto kind = kindFromName(*kindText);
    if (!kind) return std::nullopt;

    SecurityEvent e;
    e.kind = *kind;
    // A name that is not a UUID gets a random id, so reading such a record twice gives two events
    // that compare unequal.
    e.id = parseUuid(record.recordID.recordName).value_or(QUuid::createUuid());
    if (const Date* d = cloud::fieldAs<Date>(v, "date"))
        e.date = *d;
    else
        e.date = record.creationDate.value_or(now);
    auto text = [&](std::string_view name, std::string fallback) {
        const std::string* s = cloud::fieldAs<std::string>(v, name);
        return s ? *s : fallback;
    };
    e.macName = text("macName", "Computer");
    e.title = text("title", "");
    e.body = text("body", "");
    const std::int64_t* count = cloud::fieldAs<std::int64_t>(v, "count");
    e.count = count ? *count : 1;
    if (const auto* sources = cloud::fieldAs<std::vector<std::string>>(v, "sources"))
        e.sources = *sources;
    return e;
}

// The operation can succeed as a whole while a single zone fails, so both levels are checked. The
// first error found ends the callback, so done runs once per reply.
void ensureSecurityZone(cloud::CloudDatabase& database, Queue& queue,
                        std::function<void(Result<void, cloud::Error>)> done) {
    database.modifyRecordZones(
        {securityZoneID()}, {}, queue,
        [done = std::move(done)](Result<cloud::ModifyZonesResult, cloud::Error> r) {
            if (!r) return done(fail(r.error()));
            for (const auto& [zone, result] : r->saveResults)
                if (!result) return done(fail(result.error()));
            done({});
        });
}

Result<std::vector<SecurityEvent>, json::Error> decodeSecurityLog(ByteView bytes) {
    return json::decode<std::vector<SecurityEvent>>(bytes);
}

Result<Bytes, json::Error> encodeSecurityLog(const std::vector<SecurityEvent>& events) {
    return json::encode(events);
}

namespace json {

Json Codec<SecurityEvent>::encode(const SecurityEvent& e) {
    return ObjectWriter()
        .set("id", uuidText(e.id))
        .set("date", e.date)
        .set("kind", e.kind)
        .set("macName", e.macName)
        .set("title", e.title)
        .set("body", e.body)
        .set("count", e.count)
        .set("sources", e.sources)
        .take();
}

SecurityEvent Codec<SecurityEvent>::decode(const Json& j) {
    ObjectReader r(j);
    SecurityEvent e;
    auto id = parseUuid(r.get<std::string>("id"));
    // An invalid id is an error here, not a reason to invent one as fromRecord does.
    if (!id) throw DecodeFailure("Invalid UUID at \"id\"");
    e.id = *id;
    e.date = r.get<Date>("date");
    e.kind = r.get<SecurityEvent::Kind>("kind");
    e.macName = r.get<std::string>("macName");
    e.title = r.get<std::string>("title");
    e.body = r.get<std::string>("body");
    e.count = r.get<std::int64_t>("count");
    e.sources = r.get<std::vector<std::string>>("sources");
    return e;
}

}  // namespace json
}  // namespace kv
