#pragma once

// The profile list and its tombstones shared among the user's computers: one record of the
// private cloud database holding the whole state, read once per run and written after every
// change of the list.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/mac_profile.h"
#include "platform/cloud/database.h"

namespace kv::client::ProfileSync {

inline constexpr std::string_view kRecordName = "mac-profiles-v1";
inline constexpr std::string_view kRecordType = "ProfileSync";
inline constexpr std::string_view kZoneName = "Profiles";
inline constexpr std::string_view kPayloadField = "payload";

struct State {
    std::vector<MacProfile> profiles;
    Tombstones deleted;
    bool operator==(const State&) const = default;
};

struct StateReading {
    State state;
    // Profiles that did not decode; the others are kept.
    std::vector<std::string> skipped;
};

// Both keys are required; profiles are read element by element as in the user defaults.
Result<StateReading, json::Error> decodeState(ByteView bytes);
Bytes encodeState(const State& state);
// The record's payload: standard padded Base64 of the JSON, no line breaks.
std::string payloadText(const State& state);
Result<StateReading, json::Error> decodePayload(const std::string& text);

struct Merged {
    std::vector<MacProfile> profiles;
    Tombstones deleted;
};
// Newest version per identifier, tombstones applied, duplicates of one service (or one pinned
// fingerprint) joined. Profiles pinned to different fingerprints are different computers and
// stay apart.
Merged merge(const std::vector<MacProfile>& local, const Tombstones& localDeleted,
             const State& remote, Date now);

// What the store holds: the payload text, nothing (no record, zone or field), or a failure to
// read it, in which case nothing is known about it.
using Stored = std::optional<std::string>;

// The record in the user's private cloud database. Completions run on the given queue.
class Store {
  public:
    Store(std::shared_ptr<cloud::CloudDatabase> database, Queue& queue);
    void read(std::function<void(Result<Stored, cloud::Error>)> done);
    // Replaces the record whole, making the zone when it is missing.
    void write(std::string payload, std::function<void(Result<void, cloud::Error>)> done);

  private:
    std::shared_ptr<cloud::CloudDatabase> database_;
    Queue& queue_;
};

cloud::RecordID recordID();

}  // namespace kv::client::ProfileSync
