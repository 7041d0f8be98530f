#pragma once
// The reference the screen benchmarks set our pipeline beside: what a plain program does with the
// screen, a whole-screen shared-memory read, swscale and libx265 through libavcodec with the same
// settings as ours.

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/runtime/cpus.h"

namespace kv::bench {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// This process's threads, sorted.
inline std::vector<int> threadIds() {
    std::vector<int> out;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (const int tid = std::atoi(e->d_name); tid > 0) out.push_back(tid);
        closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a plain libavcodec program does with a BGRA frame: swscale, then libx265 with the same
// settings as ours.
class BareEncoder {
  public:
    BareEncoder(int width, int height, double mbps) : width_(width), height_(height) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = width;
        ctx_->height = height;
        ctx_->time_base = {1, 60};
        ctx_->framerate = {60, 1};
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->bit_rate = static_cast<std::int64_t>(mbps * 1e6);
        ctx_->max_b_frames = 0;
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int peak = static_cast<int>(mbps * 1500);
        // Confined to the CPUs this process may use, as ours is: libx265 would otherwise size its
        // pool from the machine and run its workers on every CPU of the node.
        const std::string params =
            "log-level=error:info=0:repeat-headers=0:bframes=0:open-gop=0:scenecut=0"
            ":rc-lookahead=0:keyint=1200:vbv-maxrate=" +
            std::to_string(peak) + ":vbv-bufsize=" + std::to_string(peak) +
            ":pools=" + std::to_string(usableCpus());
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "x265-params", params.c_str(), 0);
        const std::vector<int> before = threadIds();
        if (avcodec_open2(ctx_, codec, &opts) < 0)
            std::fprintf(stderr, "bare encoder did not open\n");
        av_dict_free(&opts);
        lowerWorkers(before);
        restoreThreadAffinity();
        sws_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~BareEncoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        sws_freeContext(sws_);
        avcodec_free_context(&ctx_);
    }
    // Returns the conversion and the encode time of one frame.
    std::pair<double, double> encode(const std::uint8_t* bgra) {
        const auto t0 = std::chrono::steady_clock::now();
        av_frame_make_writable(frame_);
        const std::uint8_t* src[1] = {bgra};
        const int stride[1] = {width_ * 4};
        sws_scale(sws_, src, stride, 0, height_, frame_->data, frame_->linesize);
        const auto t1 = std::chrono::steady_clock::now();
        frame_->pts = pts_++;
        avcodec_send_frame(ctx_, frame_);
        while (avcodec_receive_packet(ctx_, packet_) == 0) {
            if (onPacket) onPacket(*packet_);
            av_packet_unref(packet_);
        }
        const double encodeMs = ms(std::chrono::steady_clock::now() - t1);
        // Workers take their node's CPUs when they first run.
        if (pts_ <= 2) restoreThreadAffinity();
        return {ms(t1 - t0), encodeMs};
    }

    // Sees each packet the encode makes, within the timed encode.
    std::function<void(const AVPacket&)> onPacket;
    // The parameter sets (global header) a decoder of these packets needs.
    const AVCodecContext* context() const { return ctx_; }

  private:
    // A plain program's libx265 lowers its pool's workers by ten as they start. This process
    // keeps libx265's workers at its own priority (codec/x265_stream.cpp), so the bare program's
    // are lowered here as libx265 alone would, with its frame thread, which mostly waits for them
    // (thread ids wrap, so the order they were made in cannot tell the two apart).
    static void lowerWorkers(const std::vector<int>& before) {
        for (const int tid : threadIds()) {
            if (std::binary_search(before.begin(), before.end(), tid)) continue;
            errno = 0;
            const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
            if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 10);
        }
    }

    int width_;
    int height_;
    AVCodecContext* ctx_;
    SwsContext* sws_;
    AVFrame* frame_;
    AVPacket* packet_;
    std::int64_t pts_ = 0;
};

// What a plain libavcodec program does to show a packet: HEVC decoding, one picture out per
// packet (low delay, slice threads only), with the encoder's parameter sets.
class BareDecoder {
  public:
    explicit BareDecoder(const AVCodecContext* encoder, int threads) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(codec);
        if (encoder->extradata_size > 0) {
            ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(
                static_cast<std::size_t>(encoder->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(ctx_->extradata, encoder->extradata,
                        static_cast<std::size_t>(encoder->extradata_size));
            ctx_->extradata_size = encoder->extradata_size;
        }
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx_->thread_type = FF_THREAD_SLICE;
        ctx_->thread_count = threads;
        if (avcodec_open2(ctx_, codec, nullptr) < 0)
            std::fprintf(stderr, "bare decoder did not open\n");
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~BareDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    // Decodes one packet's bytes; the number of pictures that came out.
    int decode(const std::uint8_t* data, std::size_t size) {
        av_new_packet(packet_, static_cast<int>(size));
        std::memcpy(packet_->data, data, size);
        int pictures = 0;
        if (avcodec_send_packet(ctx_, packet_) == 0) {
            while (avcodec_receive_frame(ctx_, frame_) == 0) {
                ++pictures;
                av_frame_unref(frame_);
            }
        }
        av_packet_unref(packet_);
        return pictures;
    }

  private:
    AVCodecContext* ctx_;
    AVPacket* packet_;
    AVFrame* frame_;
};

// Reads the whole screen for the bare program (not timed: the bare program has no capture).
class ScreenCopy {
  public:
    ScreenCopy(xcb_connection_t* c, xcb_window_t root, int width, int height)
        : c_(c), root_(root), width_(width), height_(height) {
        id_ = shmget(IPC_PRIVATE, std::size_t(width) * height * 4, IPC_CREAT | 0600);
        data_ = static_cast<std::uint8_t*>(shmat(id_, nullptr, 0));
        seg_ = xcb_generate_id(c_);
        xcb_shm_attach(c_, seg_, id_, 0);
        shmctl(id_, IPC_RMID, nullptr);
    }
    ~ScreenCopy() {
        xcb_shm_detach(c_, seg_);
        shmdt(data_);
    }
    const std::uint8_t* grab() {
        std::free(xcb_shm_get_image_reply(c_,
                                          xcb_shm_get_image(c_, root_, 0, 0, width_, height_, ~0u,
                                                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
                                          nullptr));
        return data_;
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    int width_;
    int height_;
    int id_;
    std::uint8_t* data_;
    xcb_shm_seg_t seg_;
};

}  // namespace kv::bench
