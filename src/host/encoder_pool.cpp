/*
 * Lends HEVC encoders to streams and keeps the returned ones for reuse, closing them on a serial
 * queue of its own. take() looks for a kept encoder that fits and opens a new one otherwise;
 * giveBack() files it again and schedules a check of its age. The lock guards the list and
 * counters, while restarting, opening, ending and closing happen outside it.
 */
#include "host/encoder_pool.h"

#include <malloc.h>

#include <algorithm>

namespace kv {

namespace {

// On the pool's queue: libx265 frees its pictures, and the allocator hands the pages back.
void closeNow(std::vector<std::unique_ptr<codec::HevcEncoder>>& encoders) {
    if (encoders.empty()) return;
    encoders.clear();
    malloc_trim(0);
}

}  // namespace

std::shared_ptr<EncoderPool> EncoderPool::make(Scheduler& scheduler) {
    // The constructor is private, so std::make_shared can't call it. Shared ownership is required,
    // since giveBack() uses weak_from_this().
    return std::shared_ptr<EncoderPool>(
        new EncoderPool(scheduler.clock(), scheduler.makeSerialQueue(kQueueLabel)));
}

EncoderPool::EncoderPool(const Clock& clock, std::shared_ptr<Queue> queue)
    : clock_(clock), queue_(std::move(queue)) {}

EncoderPool::~EncoderPool() = default;

Result<std::unique_ptr<codec::HevcEncoder>, codec::EncoderError> EncoderPool::take(
    const codec::EncoderSettings& settings) {
    std::unique_ptr<codec::HevcEncoder> found;
    {
        std::lock_guard guard(lock_);
        // The newest first: the oldest is the next to be closed.
        auto it = std::find_if(kept_.rbegin(), kept_.rend(),
                               [&](const Kept& k) { return k.encoder->fits(settings); });
        if (it != kept_.rend()) {
            found = std::move(it->encoder);
            // A reverse iterator's base() points one element further on, so next() is needed to
            // erase the match itself.
            kept_.erase(std::next(it).base());
        }
    }
    if (found && !found->restart(settings)) {
        Encoders refused;
        // The move leaves found null, so a refused restart falls through to opening a new encoder.
        refused.push_back(std::move(found));
        close(std::move(refused));
    }
    if (!found) {
        auto opened = codec::HevcEncoder::open(settings);
        if (!opened) return fail(opened.error());
        found = std::move(*opened);
        // This guard ends with the block, before the mutex, which isn't recursive, is locked again
        // below.
        std::lock_guard guard(lock_);
        ++opened_;
    }
    std::lock_guard guard(lock_);
    ++lent_;
    return found;
}

void EncoderPool::giveBack(std::unique_ptr<codec::HevcEncoder> encoder) {
    if (!encoder) return;
    const bool keep = encoder->endStream();
    Encoders closing;
    {
        std::lock_guard guard(lock_);
        // The count is unsigned; going below zero would wrap it to a huge number.
        if (lent_ > 0) --lent_;
        if (keep) {
            kept_.push_back({std::move(encoder), clock_.monotonicNow()});
        } else {
            closing.push_back(std::move(encoder));
        }
        while (kept_.size() > kMaxKept) {
            closing.push_back(std::move(kept_.front().encoder));
            kept_.pop_front();
        }
    }
    if (!closing.empty()) close(std::move(closing));
    if (keep) {
        // A weak reference, so a waiting check doesn't keep the pool alive for the whole keep
        // time.
        std::weak_ptr<EncoderPool> weak = weak_from_this();
        queue_->postAfter(kKeepTime, [weak] {
            if (auto self = weak.lock()) self->closeExpired();
        });
    }
}

EncoderPool::Counts EncoderPool::counts() const {
    std::lock_guard guard(lock_);
    return {kept_.size(), lent_, opened_};
}

void EncoderPool::close(Encoders encoders) {
    // Shared: a queued task must be copyable.
    auto held = std::make_shared<Encoders>(std::move(encoders));
    queue_->post([held] { closeNow(*held); });
}

void EncoderPool::closeExpired() {
    Encoders expired;
    {
        std::lock_guard guard(lock_);
        const MonoTime now = clock_.monotonicNow();
        // The list is ordered by return time, so the first entry still young enough ends the
        // search. An encoder returned at 0 s, taken at 10 s and returned at 50 s survives the
        // check at 60 s, being only 10 s old.
        while (!kept_.empty() && now - kept_.front().since >= kKeepTime) {
            expired.push_back(std::move(kept_.front().encoder));
            kept_.pop_front();
        }
    }
    // Already on the pool's queue and past the lock, so the encoders are closed directly.
    closeNow(expired);
}

}  // namespace kv
