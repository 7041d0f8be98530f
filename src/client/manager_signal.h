#pragma once

// The waits of presence probing and the automatic path on the cloud's signalling records: they
// run on the manager's "korvaline.signal" queue and hand their outcome back to the main queue,
// where the task resumes. The queue stays alive while anything may still post to it.

#include <functional>
#include <memory>
#include <utility>

#include "client/connection_manager.h"

namespace kv::client {

template <class R>
Wait<R> ConnectionManager::signalWait(const TaskContext& t,
                                      std::function<void(Queue&, std::function<void(R)>)> op) {
    std::shared_ptr<Queue> queue = signalQueue();
    Queue* main = &mainQueue();
    return t.wait<R>([queue, main, op = std::move(op)](std::function<void(R)> done) {
        op(*queue, [queue, main, done = std::move(done)](R outcome) {
            main->post([done, outcome = std::move(outcome)] { done(outcome); });
        });
    });
}

}  // namespace kv::client
