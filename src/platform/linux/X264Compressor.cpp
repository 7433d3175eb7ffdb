#include "platform/linux/X264Compressor.hpp"

#include <x264.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/I420Converter.hpp"

namespace bexil {

namespace {

// Sharp text where the rate allows it; a busy picture meets the cap first.
constexpr float kQualityFactor = 18.0f;

int kilobits(std::int64_t bits) {
    return static_cast<int>(std::clamp<std::int64_t>(bits / 1000, 1, std::numeric_limits<int>::max()));
}

class X264Session final : public VideoCompressionSession {
public:
    ~X264Session() override {
        if (encoder_) x264_encoder_close(encoder_);
        if (pictureAllocated_) x264_picture_clean(&picture_);
    }

    bool open(const CompressionSettings& settings) {
        if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2) return false;
        if (x264_param_default_preset(&param_, "ultrafast", "zerolatency") < 0) return false;
        // The fastest preset, with CABAC back on so the stream stays Main
        // profile.
        param_.b_cabac = 1;
        param_.i_log_level = X264_LOG_NONE;
        // Slices on a few threads: as quick per frame at these sizes as one
        // thread per core and half the cost in hand-offs between them.
        param_.i_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        param_.i_csp = X264_CSP_I420;
        param_.i_width = settings.width;
        param_.i_height = settings.height;
        param_.i_fps_num = static_cast<std::uint32_t>(std::max(1, settings.framesPerSecond));
        param_.i_fps_den = 1;
        param_.i_timebase_num = 1;
        param_.i_timebase_den = 90000;
        param_.b_vfr_input = 0;
        param_.i_bframe = 0;
        param_.i_keyint_max = std::max(1, settings.maxKeyFrameInterval);
        param_.b_intra_refresh = 0;
        // Constant quality under a VBV cap: x264 keeps an average-rate
        // target from the encoder's opening for good, while the cap follows
        // every reconfiguration, so the cap is what carries the rate.
        param_.rc.i_rc_method = X264_RC_CRF;
        param_.rc.f_rf_constant = kQualityFactor;
        applyRateLimits(settings.averageBitRate, settings.maxBitsPerSecond);
        // Parameter sets travel with every keyframe's payload, taken from
        // the format rather than from the frame data.
        param_.b_repeat_headers = 0;
        param_.b_annexb = 0;
        param_.vui.i_colmatrix = 6;  // BT.601, as the converter writes
        if (x264_param_apply_profile(&param_, "main") < 0) return false;
        encoder_ = x264_encoder_open(&param_);
        if (!encoder_) return false;
        if (x264_picture_alloc(&picture_, X264_CSP_I420, settings.width, settings.height) < 0) return false;
        pictureAllocated_ = true;
        return readHeaders();
    }

    void encode(const PixelBuffer& frame, std::int64_t, bool forceKeyFrame, const Output& output) override {
        I420Planes planes{param_.i_width,           param_.i_height,         picture_.img.plane[0],
                          picture_.img.i_stride[0], picture_.img.plane[1],   picture_.img.i_stride[1],
                          picture_.img.plane[2],    picture_.img.i_stride[2]};
        convertBgraToI420(frame, planes);
        // The session keeps its own strictly rising time stamps: callers
        // may restart their counter to ask for a keyframe.
        picture_.i_pts = nextPts_++;
        picture_.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_picture_t encoded;
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &encoded);
        if (size > 0 && count > 0) emit(encoded, nals, size, output);
    }

    void setRateLimits(std::int64_t averageBitRate, std::int64_t maxBitsPerSecond) override {
        applyRateLimits(averageBitRate, maxBitsPerSecond);
        if (x264_encoder_reconfig(encoder_, &param_) == 0) readHeaders();
    }

    void completeFrames(const Output& output) override {
        while (x264_encoder_delayed_frames(encoder_) > 0) {
            x264_picture_t encoded;
            x264_nal_t* nals = nullptr;
            int count = 0;
            int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &encoded);
            if (size < 0) break;
            if (size > 0 && count > 0) emit(encoded, nals, size, output);
        }
    }

private:
    // The stream drains at the average rate; the buffer holds the rest of
    // what one second may carry, so no second goes past the limit.
    void applyRateLimits(std::int64_t averageBitRate, std::int64_t maxBitsPerSecond) {
        param_.rc.i_bitrate = kilobits(averageBitRate);
        param_.rc.i_vbv_max_bitrate = kilobits(averageBitRate);
        param_.rc.i_vbv_buffer_size = kilobits(maxBitsPerSecond - averageBitRate);
    }

    bool readHeaders() {
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) return false;
        for (int i = 0; i < count; ++i) {
            // Each unit comes behind its four-byte length.
            Bytes unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
            if (nals[i].i_type == NAL_SPS) sequenceParameterSet_ = std::move(unit);
            if (nals[i].i_type == NAL_PPS) pictureParameterSet_ = std::move(unit);
        }
        return !sequenceParameterSet_.empty() && !pictureParameterSet_.empty();
    }

    void emit(const x264_picture_t& encoded, x264_nal_t* nals, int size, const Output& output) {
        CompressedSample sample;
        sample.keyframe = encoded.b_keyframe != 0;
        sample.sequenceParameterSet = ByteView(sequenceParameterSet_);
        sample.pictureParameterSet = ByteView(pictureParameterSet_);
        // The units of one frame lie one after another in memory.
        sample.data = ByteView(nals[0].p_payload, static_cast<std::size_t>(size));
        output(sample);
    }

    x264_param_t param_{};
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    bool pictureAllocated_ = false;
    std::int64_t nextPts_ = 0;
    Bytes sequenceParameterSet_;
    Bytes pictureParameterSet_;
};

}  // namespace

std::unique_ptr<VideoCompressionSession> X264Compressor::makeSession(const CompressionSettings& settings) {
    auto session = std::make_unique<X264Session>();
    if (!session->open(settings)) return nullptr;
    return session;
}

}  // namespace bexil
