/*
 * Carries the remote-access calls to the cloud through RemoteDirectory and HolePunch, which share
 * one database. Their different error types are folded into CloudFailure, and where a call has no
 * result to return, success is reported as nullopt. Each call first tests that a database exists.
 * Completions are directed to the main queue on both paths, whether the call was refused here or
 * passed on.
 */
#include "remote_access/live_services.h"
#include "remote_access/remote_directory.h"

namespace kv::remote_access {

namespace {

// A CloudTimedError that holds no cloud::Error is taken as a timeout.
CloudFailure failureOf(const traversal::CloudTimedError& error) {
    if (const auto* e = std::get_if<cloud::Error>(&error)) return CloudFailure::from(*e);
    return CloudFailure::timedOut();
}

// Adapts a CloudDone to an operation that returns Result<void, E>. The branch is picked at compile
// time: publish and beat can time out, while remove, sendPong and sendAnswer report a plain
// cloud::Error.
template <class E>
std::function<void(Result<void, E>)> reporting(CloudDone done) {
    return [done = std::move(done)](Result<void, E> r) {
        if (r.ok())
            done(std::nullopt);
        else if constexpr (std::is_same_v<E, cloud::Error>)
            done(CloudFailure::from(r.error()));
        else
            done(failureOf(r.error()));
    };
}

class LiveRemoteCloud final : public RemoteCloud {
  public:
    LiveRemoteCloud(Scheduler& scheduler, std::shared_ptr<cloud::CloudDatabase> database)
        : main_(scheduler.mainQueue()), database_(std::move(database)), directory_(database_) {}

    void publish(const RemoteEndpoint& card, CloudDone done) override {
        // Has to come before done is moved from; unavailable only copies it, so it is still intact
        // when the call goes ahead.
        if (unavailable(done)) return;
        directory_.publish(card, main_, reporting<traversal::CloudTimedError>(std::move(done)));
    }
    void beat(const Bytes& fingerprint, Date at, CloudDone done) override {
        if (unavailable(done)) return;
        directory_.beat(fingerprint, at, main_,
                        reporting<traversal::CloudTimedError>(std::move(done)));
    }
    void remove(const Bytes& fingerprint, CloudDone done) override {
        if (unavailable(done)) return;
        directory_.remove(fingerprint, main_, reporting<cloud::Error>(std::move(done)));
    }
    void fetchSignals(const cloud::ZoneID& zone, std::optional<cloud::ChangeToken> token,
                      std::function<void(Result<SignalBatch, CloudFailure>)> done) override {
        // Checked here because done also takes a batch and does not fit unavailable().
        if (!database_) {
            main_.post([done] { done(fail(unavailableFailure())); });
            return;
        }
        traversal::HolePunch::fetchSignals(
            database_, zone, std::move(token), main_,
            [done = std::move(done)](Result<SignalBatch, traversal::CloudTimedError> r) {
                if (r.ok())
                    done(std::move(r).value());
                else
                    done(fail(failureOf(r.error())));
            });
    }
    void deleteSignalRecords(std::vector<cloud::RecordID> ids, CloudDone done) override {
        if (unavailable(done)) return;
        // reporting() does not fit, as this result carries a value. That value is dropped and only
        // the overall error reaches the caller.
        traversal::HolePunch::deleteSignalRecords(
            database_, std::move(ids), main_,
            [done = std::move(done)](Result<cloud::ModifyRecordsResult, cloud::Error> r) {
                done(r.ok() ? std::nullopt
                            : std::optional<CloudFailure>(CloudFailure::from(r.error())));
            });
    }
    void sendPong(const traversal::HolePunch::Pong& pong, CloudDone done) override {
        if (unavailable(done)) return;
        traversal::HolePunch::sendPong(database_, pong, main_,
                                       reporting<cloud::Error>(std::move(done)));
    }
    void sendAnswer(const traversal::HolePunch::Answer& answer, const cloud::ZoneID& zone,
                    CloudDone done) override {
        if (unavailable(done)) return;
        traversal::HolePunch::sendAnswer(database_, answer, zone, main_,
                                         reporting<cloud::Error>(std::move(done)));
    }

  private:
    static CloudFailure unavailableFailure() {
        return CloudFailure{cloud::ErrorCode::notAuthenticated, "il cloud non è disponibile",
                            "Il cloud non è disponibile su questo computer."};
    }
    // Without a database (none configured, or its key is missing) every call fails at once.
    bool unavailable(const CloudDone& done) {
        if (database_) return false;
        // Captures only done, and unavailableFailure is static, so the task does not need this
        // object to be alive when it runs.
        main_.post([done] { done(unavailableFailure()); });
        return true;
    }

    // Held by reference, so the scheduler's queue must outlive this object.
    Queue& main_;
    // Must stay declared before directory_, which is initialised from this member because the
    // constructor's parameter has already been moved from.
    std::shared_ptr<cloud::CloudDatabase> database_;
    RemoteDirectory directory_;
};

}  // namespace

// A null database is accepted: the object is still made, and each of its calls then reports that
// the cloud is unavailable.
std::shared_ptr<RemoteCloud> makeLiveRemoteCloud(Scheduler& scheduler,
                                                 std::shared_ptr<cloud::CloudDatabase> database) {
    return std::make_shared<LiveRemoteCloud>(scheduler, std::move(database));
}

}  // namespace kv::remote_access
