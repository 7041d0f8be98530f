/*
 * Carries a stream's traffic between two queues: sends and cancellation go from the owner to the
 * engine, while state changes, received bytes and completions come back as tasks on the owner's
 * queue. Either side may be missing at first, so outgoing data waits in the outbox until bind()
 * and incoming events wait in a list until start(). One mutex guards the handlers, queues, outbox
 * and binding, and handlers run without it, so they can call back into the stream. The cancelled
 * and detached flags are atomics that tasks check when they run, so an event already queued can
 * still be suppressed.
 */
#include <cerrno>

#include "platform/net/quic_adapter.h"

namespace kv::net::quic {

void StreamCore::setStateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    // Handlers are frozen once started, which is why the dispatched tasks can read them without
    // the lock.
    if (!started_) onState_ = std::move(handler);
}

void StreamCore::setReceiveHandler(ReceiveHandler handler) {
    std::lock_guard lock(mutex_);
    if (!started_) onReceive_ = std::move(handler);
}

void StreamCore::start(std::shared_ptr<Queue> queue) {
    if (!queue) return;
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    queue_ = queue;
    // Posted ahead of the saved events, so the owner hears preparing before anything the engine
    // reported earlier.
    queue->post([self = shared_from_this()] {
        if (self->finalReported_ || self->cancelled_ || self->detached_ || !self->onState_) return;
        self->onState_(TransportState::preparing, std::nullopt);
    });
    // Still under the lock, so a concurrent dispatch() cannot slip a newer event in front of
    // these.
    for (auto& task : early_) queue->post(std::move(task));
    early_.clear();
}

void StreamCore::dispatch(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (queue_)
        queue_->post(std::move(task));
    else if (!detached_)
        early_.push_back(std::move(task));
    // A detached stream that was never started runs none of its tasks; kept, they would hold the
    // core itself for good.
}

void StreamCore::postToEngine(void (Connection::*method)(std::int64_t)) {
    std::shared_ptr<Queue> queue;
    std::weak_ptr<Connection> connection;
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        queue = engineQueue_;
        connection = connection_;
        id = streamId_;
    }
    // Not bound yet, so the request is dropped here; bind() looks at the outbox and the cancelled
    // flag and posts it then.
    if (!queue) return;
    queue->post([connection, id, method] {
        if (auto c = connection.lock()) ((*c).*method)(id);
    });
}

void StreamCore::send(Bytes data, Completion completion) {
    std::optional<NetError> error;
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (sendError_) {
            error = sendError_;
        } else {
            outbox_.push_back({std::move(data), std::move(completion)});
            // One wake-up covers a burst: three sends before the engine calls takeOutbox() make
            // three outbox entries but a single streamHasData post.
            if (engineQueue_ && !writePosted_) writePosted_ = post = true;
        }
    }
    if (error)
        // Moved into the outbox only when there was no error.
        complete(std::move(completion), std::move(error));  // NOLINT(bugprone-use-after-move)
    else if (post)
        postToEngine(&Connection::streamHasData);
}

void StreamCore::cancel() {
    // The flag is set before postToEngine() reads the binding, and bind() stores the binding
    // before it reads the flag. Whichever runs first, at least one of them posts streamCancelled;
    // if they overlap, both may.
    if (cancelled_.exchange(true)) return;
    reportState(TransportState::cancelled);
    postToEngine(&Connection::streamCancelled);
}

void StreamCore::detach() {
    // Set before cancel(), so the cancelled report it makes does not reach the owner.
    detached_ = true;
    cancel();
    // Declared before the lock so that it is destroyed after the unlock: the tasks hold references
    // to this core, and their captures should not be released while the mutex is held.
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    if (!queue_) dropped.swap(early_);
}

std::string StreamCore::remoteHost() const {
    std::lock_guard lock(mutex_);
    return remoteHost_;
}

std::uint16_t StreamCore::remotePort() const {
    std::lock_guard lock(mutex_);
    return remotePort_;
}

void StreamCore::setRemote(std::string host, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    remoteHost_ = std::move(host);
    remotePort_ = port;
}

void StreamCore::bind(std::shared_ptr<Queue> engineQueue, std::weak_ptr<Connection> connection,
                      std::int64_t streamId) {
    bool pending;
    {
        std::lock_guard lock(mutex_);
        engineQueue_ = std::move(engineQueue);
        connection_ = std::move(connection);
        streamId_ = streamId;
        pending = !outbox_.empty();
        if (pending) writePosted_ = true;
    }
    if (pending) postToEngine(&Connection::streamHasData);
    if (cancelled_) postToEngine(&Connection::streamCancelled);
}

std::vector<StreamCore::Outgoing> StreamCore::takeOutbox() {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that empties the outbox, so a send() arriving just afterwards
    // posts a new wake-up.
    writePosted_ = false;
    return std::move(outbox_);
}

void StreamCore::reportState(TransportState state, std::optional<NetError> error) {
    dispatch([self = shared_from_this(), state, error = std::move(error)] {
        if (self->detached_) return;
        switch (state) {
            case TransportState::failed:
            case TransportState::cancelled:
                // The first final state wins. If cancel() is followed by a failure from the
                // engine, the owner sees cancelled and the failure is dropped.
                if (self->finalReported_) return;
                self->finalReported_ = true;
                break;
            case TransportState::waiting:
                if (self->finalReported_) return;
                break;
            default:
                // Progress is hidden as soon as cancellation is requested: a ready state queued
                // before cancel() but run after it is skipped.
                if (self->finalReported_ || self->cancelled_) return;
        }
        if (self->onState_) self->onState_(state, error);
    });
}

void StreamCore::deliver(Bytes data) {
    dispatch([self = shared_from_this(), data = std::move(data)]() mutable {
        // The view is valid only during the call, since the buffer is moved back to the engine
        // below. That return happens even when the handler is skipped.
        if (!self->cancelled_ && !self->detached_ && self->onReceive_)
            self->onReceive_(ByteView(data), false);
        // The window opens again only once the owner has the bytes, so a slow reader holds the
        // sender back instead of piling data up here.
        std::shared_ptr<Queue> queue;
        std::weak_ptr<Connection> connection;
        std::int64_t id;
        {
            std::lock_guard lock(self->mutex_);
            queue = self->engineQueue_;
            connection = self->connection_;
            id = self->streamId_;
        }
        // The buffer goes back with the news, to be filled again: a fresh one per batch costs
        // more in page faults than the copying itself.
        if (queue)
            queue->post([connection, id, data = std::move(data)]() mutable {
                if (auto c = connection.lock()) c->streamConsumed(id, std::move(data));
            });
    });
}

void StreamCore::deliverEnd() {
    dispatch([self = shared_from_this()] {
        if (!self->cancelled_ && !self->detached_ && self->onReceive_)
            self->onReceive_(ByteView(), true);
    });
}

void StreamCore::complete(Completion completion, std::optional<NetError> error) {
    if (!completion) return;
    dispatch(
        [self = shared_from_this(), completion = std::move(completion), error = std::move(error)] {
            // After detach() a completion is discarded without being called.
            if (!self->detached_) completion(error);
        });
}

void StreamCore::closeForSending(NetError error) {
    std::vector<Outgoing> left;
    {
        std::lock_guard lock(mutex_);
        if (!sendError_) sendError_ = error;
        left = std::move(outbox_);
        outbox_.clear();
    }
    // Runs after the unlock because complete() goes through dispatch(), which takes the same
    // non-recursive mutex.
    for (auto& o : left) complete(std::move(o.completion), error);
}

}  // namespace kv::net::quic
