#pragma once

// The computer's end of the signalling mailbox in the cloud, on virtual time: it reads the zone
// "Signal" every 0.2 s through a database of its own on the client's store, and answers pings
// with pongs and punch requests with an answer, as the test sets them.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/cloud/database.h"
#include "traversal/signal_records.h"

namespace kv::client::test {

namespace HP = traversal::HolePunch;

// The access key of the pairing with the computer: it signs pings and punch requests.
inline const Bytes kAccessKey(32, 1);

class SignalPeer {
  public:
    SignalPeer(Scheduler& s, std::shared_ptr<cloud::Storage> storage)
        : state_(std::make_shared<State>()) {
        state_->s = &s;
        state_->db = std::make_shared<cloud::CloudDatabase>(
            s, std::move(storage), std::make_shared<cloud::StaticAccountKey>(Bytes(32, 9)));
        poll(state_);
    }
    ~SignalPeer() { state_->stopped = true; }
    SignalPeer(const SignalPeer&) = delete;
    SignalPeer& operator=(const SignalPeer&) = delete;

    // Pings are answered unless this is false; `shapePong` fills what the pong says.
    bool& answersPings() { return state_->answersPings; }
    std::function<void(HP::Pong&)>& shapePong() { return state_->shapePong; }
    // Requests are answered with this address; none: they stay unanswered.
    std::optional<HP::Candidate>& answer() { return state_->answer; }
    const std::vector<HP::Ping>& pings() const { return state_->pings; }
    const std::vector<HP::Request>& requests() const { return state_->requests; }
    // How many records the zone holds, once the scheduler has run the read.
    std::shared_ptr<std::optional<std::size_t>> countRecords() {
        auto count = std::make_shared<std::optional<std::size_t>>();
        state_->db->recordZoneChanges(HP::signalZoneID(), std::nullopt, {}, state_->s->mainQueue(),
                                      [count](Result<cloud::ZoneChanges, cloud::Error> r) {
                                          if (r.ok()) *count = r->modifications.size();
                                      });
        return count;
    }

  private:
    struct State {
        Scheduler* s = nullptr;
        std::shared_ptr<cloud::CloudDatabase> db;
        std::optional<cloud::ChangeToken> token;
        bool stopped = false;
        bool answersPings = true;
        std::function<void(HP::Pong&)> shapePong;
        std::optional<HP::Candidate> answer;
        std::vector<HP::Ping> pings;
        std::vector<HP::Request> requests;
    };

    static void poll(const std::shared_ptr<State>& state) {
        std::weak_ptr<State> weak = state;
        state->s->mainQueue().postAfter(std::chrono::milliseconds(200), [weak] {
            auto st = weak.lock();
            if (!st || st->stopped) return;
            HP::fetchSignals(st->db, HP::signalZoneID(), st->token, st->s->mainQueue(),
                             [weak](Result<HP::SignalBatch, traversal::CloudTimedError> batch) {
                                 auto st = weak.lock();
                                 if (!st || st->stopped) return;
                                 if (batch.ok()) handle(*st, *batch);
                                 poll(st);
                             });
        });
    }

    static void handle(State& st, const HP::SignalBatch& batch) {
        st.token = batch.token;
        Queue& main = st.s->mainQueue();
        for (const auto& [id, ping] : batch.pings) {
            st.pings.push_back(ping);
            if (!st.answersPings) continue;
            HP::Pong pong;
            pong.pingID = ping.id;
            pong.createdAt = st.s->clock().wallNow();
            if (st.shapePong) st.shapePong(pong);
            HP::sendPong(st.db, pong, main, [](Result<void, cloud::Error>) {});
        }
        for (const auto& [id, request] : batch.requests) {
            st.requests.push_back(request);
            if (!st.answer) continue;
            HP::sendAnswer(st.db, HP::Answer{request.id, *st.answer, st.s->clock().wallNow()},
                           HP::signalZoneID(), main, [](Result<void, cloud::Error>) {});
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kv::client::test
