#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/codec/hevc_decoder.h"
#include "protocol/messages/video_records.h"
#include "viewer/frame_store.h"

namespace kv::viewer {

// Turns a connection's HEVC records into pictures in the frame store. When it cannot decode, it
// drops everything up to the next keyframe and asks the computer for one, once per failure.
// configure and decode run on the connection's queue and never overlap; waitingForKeyframe may
// be set from there too (the connection manager does so when it asks for a new stream).
class VideoDecoder {
  public:
    VideoDecoder(std::shared_ptr<FrameStore> frames, std::function<void()> requestKeyframe);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Installs the format of a (new) stream; one that does not parse is ignored.
    void configure(const VideoFormat& format);
    // Decodes one access unit into the store.
    void decode(const VideoFrame& frame);

    std::atomic<bool> waitingForKeyframe{true};

    // From any thread: once this returns, no picture of this decoder reaches the store, not
    // even one being decoded meanwhile on the connection's queue. An ended session's store is
    // cleared after this, and a late picture would show over what says the session ended.
    void detach();

  private:
    // Moves to waiting; asks for a keyframe only on the way from decoding to waiting.
    void fail();

    std::shared_ptr<FrameStore> frames_;
    std::mutex detachLock_;  // held around a put and around detaching
    bool detached_ = false;
    std::function<void()> requestKeyframe_;
    std::unique_ptr<codec::HevcDecoder> session_;
    std::optional<codec::HevcFormat> format_;
};

}  // namespace kv::viewer
