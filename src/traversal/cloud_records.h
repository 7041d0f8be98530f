#pragma once

// What the signalling mailbox and the directory of computers both do with the private cloud
// database: save one record and learn its own outcome, and read a zone's changes to the end.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/cloud/database.h"
#include "platform/json/json.h"
#include "traversal/timeout.h"

namespace kv::traversal {

using CloudTimedError = TimedError<cloud::Error>;

// The store's own "no such zone" (not a deadline).
bool isZoneNotFound(const cloud::Error& e);
bool isZoneNotFound(const CloudTimedError& e);

// A message's JSON for a record field; a message that cannot be written is the caller's bad
// argument, reported like the store's own.
Result<Bytes, cloud::Error> encodeForField(const Result<Bytes, json::Error>& encoded);

// One atomic request that saves `record` and deletes nothing. Fails with the request's error,
// else with the record's own outcome; no outcome for it counts as saved.
void saveRecord(std::shared_ptr<cloud::CloudDatabase> database, cloud::Record record,
                cloud::SavePolicy policy, Queue& caller,
                std::function<void(Result<void, cloud::Error>)> done);

// Reads a zone's changes from `since` (none: from the start), all fields, page after page until
// the store has no more. `onPage` sees each page on `caller`; `done` gets the last page's token,
// or the first failure. Each page waits at most `pageDeadline` when one is given. Between pages
// `stopped` (when given) ends the read with operationCancelled once it says so.
void readZone(std::shared_ptr<cloud::CloudDatabase> database, cloud::ZoneID zone,
              std::optional<cloud::ChangeToken> since, std::optional<Seconds> pageDeadline,
              std::function<bool()> stopped, Queue& caller,
              std::function<void(const cloud::ZoneChanges&)> onPage,
              std::function<void(Result<cloud::ChangeToken, CloudTimedError>)> done);

}  // namespace kv::traversal
