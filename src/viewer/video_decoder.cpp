/*
 * Feeds HEVC access units to a decoder session and puts the pictures that come out into the frame
 * store. configure opens or adapts the session; decode needs one and, without it or after a failed
 * unit, sets waitingForKeyframe and drops units until a keyframe arrives. detach takes the same
 * lock as the put, which closes the way to the store.
 */
#include "viewer/video_decoder.h"

#include <utility>

namespace kv::viewer {

namespace {

YuvMatrix matrixOf(const codec::HevcPicture& p) {
    switch (p.matrixCoefficients) {
        case 1:
            return YuvMatrix::bt709;
        case 5:
        case 6:
            return YuvMatrix::bt601;
        case 9:
        case 10:
            return YuvMatrix::bt2020;
        default:
            // Unspecified: what players assume, by picture height.
            return p.height >= 720 ? YuvMatrix::bt709 : YuvMatrix::bt601;
    }
}

}  // namespace

VideoDecoder::VideoDecoder(std::shared_ptr<FrameStore> frames,
                           std::function<void()> requestKeyframe)
    : frames_(std::move(frames)), requestKeyframe_(std::move(requestKeyframe)) {}

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::configure(const VideoFormat& format) {
    if (format.parameterSets.empty()) return;
    auto description = codec::makeHevcFormat(format.parameterSets);
    if (!description) return;
    // A session that can take the new parameter sets goes on, without being opened again.
    if (session_ && session_->canAccept(*description)) {
        session_->adopt(*description);
        format_ = std::move(description);
        return;
    }
    session_.reset();
    format_ = std::move(description);
    session_ = codec::HevcDecoder::open(*format_);
}

void VideoDecoder::decode(const VideoFrame& frame) {
    if (waitingForKeyframe) {
        if (!frame.isKeyframe) return;
        waitingForKeyframe = false;
    }
    if (!session_ || !format_) {
        // Even the keyframe that got this far is dropped. Waiting again means one request per
        // keyframe that finds no session, not one per unit.
        waitingForKeyframe = true;
        if (requestKeyframe_) requestKeyframe_();
        return;
    }
    const bool ok = session_->decode(frame.data, [this](codec::HevcPicture p) {
        auto picture = Picture::yuv420(p.width, p.height, {p.planes[0], p.planes[1], p.planes[2]},
                                       {p.strides[0], p.strides[1], p.strides[2]}, matrixOf(p),
                                       p.fullRange, std::move(p.owner));
        if (!picture) return;
        std::lock_guard guard(detachLock_);
        if (!detached_) frames_->put(std::move(picture));
    });
    if (!ok) fail();
}

void VideoDecoder::detach() {
    std::lock_guard guard(detachLock_);
    detached_ = true;
}

void VideoDecoder::fail() {
    // The exchange tests and sets in one step, so a wait already begun elsewhere brings no second
    // request.
    if (waitingForKeyframe.exchange(true)) return;
    if (requestKeyframe_) requestKeyframe_();
}

}  // namespace kv::viewer
