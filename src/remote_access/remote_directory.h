#pragma once

// The directory through which the user's devices find the user's computers with no server of
// our own: each computer keeps its card (zone "Remote") and a heartbeat (zone "Heartbeat") in
// the account's private cloud database, all values in encrypted fields; a client reads both
// back and dates each card by the later of the two. The operations keep no state: the database
// handle is all a RemoteDirectory holds, and completions run on the queue each call names, which
// must outlive the call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/database.h"
#include "remote_access/remote_endpoint.h"
#include "traversal/cloud_records.h"

namespace kv::remote_access {

class RemoteDirectory {
  public:
    static constexpr std::string_view kCardZone = "Remote";
    static constexpr std::string_view kHeartbeatZone = "Heartbeat";
    static constexpr std::string_view kCardType = "MacEndpoint";
    static constexpr std::string_view kHeartbeatType = "MacHeartbeat";
    static constexpr std::string_view kPayloadField = "payload";
    static constexpr std::string_view kHeartbeatField = "at";
    static constexpr std::string_view kHeartbeatPrefix = "beat-";
    static constexpr std::string_view kSubscriptionID = "remote-presence-v1";

    static constexpr Seconds kPublishDeadline{20};
    static constexpr Seconds kBeatDeadline{8};
    static constexpr Seconds kReadDeadline{8};

    using Completion = std::function<void(Result<void, traversal::CloudTimedError>)>;

    explicit RemoteDirectory(std::shared_ptr<cloud::CloudDatabase> database);

    // The fingerprint in lower-case hex: the name of the computer's card record.
    static std::string recordName(ByteView fingerprint);
    static const cloud::ZoneID& cardZoneID();
    static const cloud::ZoneID& heartbeatZoneID();

    // Makes the card zone when missing and writes the card's JSON over the stored record's
    // payload (a new record when it cannot be read), all within 20 s.
    void publish(const RemoteEndpoint& card, Queue& caller, Completion done) const;
    // Replaces the heartbeat record whole, within 8 s; a missing zone is made and the write
    // repeated once, then with no deadline (the repair is worth finishing).
    void beat(ByteView fingerprint, Date at, Queue& caller, Completion done) const;
    // Deletes both records in one request; only the request's own failure is reported, so a
    // computer that never published removes cleanly.
    void remove(ByteView fingerprint, Queue& caller,
                std::function<void(Result<void, cloud::Error>)> done) const;
    // Every card that decodes, in record order, advanced to its heartbeat unless it is offline.
    // None when the cards cannot be read within 8 s; a failed or late heartbeat read leaves the
    // cards as published; no card zone yet is an empty list.
    void fetch(Queue& caller,
               std::function<void(std::optional<std::vector<RemoteEndpoint>>)> done) const;
    // Silent notifications for changes of the card zone. Failures are dropped: the client also
    // reads the directory on its own schedule. `done` (optional) runs on `caller`.
    void subscribe(Queue& caller, std::function<void()> done = {}) const;

  private:
    std::shared_ptr<cloud::CloudDatabase> database_;
};

}  // namespace kv::remote_access
