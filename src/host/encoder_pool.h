#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/codec/hevc_encoder.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/result.h"

namespace kv {

// The encoders that streams let go of, kept for the next stream of the same size, frame rate and
// backend. libx265 loses memory with every encoder it opens and never gives it back (about
// 200 KB at 1920×1080), and the program would otherwise open one for every session and every
// change of resolution. The taker's stream begins afresh on a kept encoder
// (HevcEncoder::restart): its first picture is an IDR that no later picture looks past, at the
// taker's rate, written into the taker's buffers; what the last user had waiting was delivered or
// dropped before the encoder came back. Only libx265 encoders never flushed and with nothing
// inside are kept (a hardware encoder is closed), at most kMaxKept (the three resolution tiers of
// a display; the oldest goes first), each for kKeepTime after its stream ended: an idle encoder
// still holds its pictures and tables, about 100 MB at 1920×1080. Encoders are closed on the
// pool's own queue ("korvaline.encoders"), which nobody waits for, and the freed pages go back to
// the system.
//
// Thread-safe: an encoder is taken where a stream makes it (the main or the capture queue) and
// given back on that encoder's queue; the lock covers the list alone, never an open or a close.
class EncoderPool : public std::enable_shared_from_this<EncoderPool> {
  public:
    static constexpr std::size_t kMaxKept = 3;
    static constexpr Duration kKeepTime = std::chrono::seconds(60);
    static constexpr const char* kQueueLabel = "korvaline.encoders";

    static std::shared_ptr<EncoderPool> make(Scheduler& scheduler);
    ~EncoderPool();
    EncoderPool(const EncoderPool&) = delete;
    EncoderPool& operator=(const EncoderPool&) = delete;

    // A kept encoder for these settings, begun afresh for them, else a newly opened one.
    Result<std::unique_ptr<codec::HevcEncoder>, codec::EncoderError> take(
        const codec::EncoderSettings& settings);
    // Takes back an encoder that take() handed out, once its stream is over: kept when it can
    // begin another stream, else closed.
    void giveBack(std::unique_ptr<codec::HevcEncoder> encoder);

    struct Counts {
        std::size_t kept = 0;      // waiting for a stream
        std::size_t lent = 0;      // handed out and not back yet
        std::uint64_t opened = 0;  // since the pool was made
    };
    Counts counts() const;

  private:
    struct Kept {
        std::unique_ptr<codec::HevcEncoder> encoder;
        MonoTime since;
    };
    using Encoders = std::vector<std::unique_ptr<codec::HevcEncoder>>;

    EncoderPool(const Clock& clock, std::shared_ptr<Queue> queue);
    void close(Encoders encoders);
    void closeExpired();

    const Clock& clock_;
    std::shared_ptr<Queue> queue_;
    mutable std::mutex lock_;
    std::deque<Kept> kept_;  // oldest first
    std::size_t lent_ = 0;
    std::uint64_t opened_ = 0;
};

}  // namespace kv
