// Small harness for driving encoder stages without a session: a collector
// that records every output frame, a forwarder that chains stages the way
// the chain does, and a stand-in session for the audio stages.
#ifndef ZRVK_TESTS_STAGE_HARNESS_H
#define ZRVK_TESTS_STAGE_HARNESS_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/IEncoder.h"

namespace stagetest {

struct Frame {
    std::vector<uint8_t> data;          // plain data, or the Annex-B bytes of an H.265 descriptor
    std::vector<uint8_t> lengthPrefixed;  // H.265 only
    uint64_t pts = 0;
    uint64_t dts = 0;
    bool hasVideoContext = false;
    bool hasAudioContext = false;
    bool key = false;
    bool hevc = false;
    int32_t paramSetLength = 0;
    bool aac = false;
    bool sessionAlive = false;          // the context's session reference still resolved
};

// Receiver of a stage's output; `accept` decides the callback's result.
class Collector : public Object {
public:
    std::vector<Frame> frames;
    bool accept = true;

    static bool Callback(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& ctx) {
        return Receive(data, length, pts, dts, ctx, nullptr);
    }

    // The collector is found through the session reference inside the
    // per-frame record, or is the context itself (picture stages).
    static bool Receive(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& ctx,
                        Collector* fixed) {
        Frame f;
        f.pts = pts;
        f.dts = dts;
        std::shared_ptr<Collector> self;
        if (auto v = lock_as<H264_context_t>(ctx)) {
            f.hasVideoContext = true;
            f.key = v->isKeyFrame;
            f.hevc = v->isHEVC;
            f.paramSetLength = v->paramSetLength;
            self = lock_as<Collector>(v->session);
        } else if (auto a = lock_as<AudioContext>(ctx)) {
            f.hasAudioContext = true;
            f.aac = a->isAAC;
            self = lock_as<Collector>(a->session);
        } else {
            self = lock_as<Collector>(ctx);
        }
        Collector* target = fixed ? fixed : self.get();
        if (!target) {
            return false;
        }
        f.sessionAlive = self != nullptr;
        if (f.hevc) {
            const hevc_frame_desc_t* d = static_cast<const hevc_frame_desc_t*>(data);
            f.data.assign(d->annexb, d->annexb + d->annexbLength);
            f.lengthPrefixed.assign(d->lengthPrefixed, d->lengthPrefixed + d->lengthPrefixedLength);
        } else if (length > 0) {
            const uint8_t* p = static_cast<const uint8_t*>(data);
            f.data.assign(p, p + length);
        }
        target->frames.push_back(std::move(f));
        return target->accept;
    }
};

// Stand-in session for stages that ask their session for something.
class FakeSession : public Collector, public IEncoderSession {
public:
    std::vector<uint8_t> asc;
    int encodedFrames = 0;
    std::vector<uint64_t> encodedPts;

    void EncodedFrameCB(int kind, const uint8_t*, int, uint64_t pts) override {
        if (kind == EFRAME_AAC) {
            ++encodedFrames;
            encodedPts.push_back(pts);
        }
    }
    void SetAudioSpecificConfig(const uint8_t* data, int length) override { asc.assign(data, data + length); }
    bool HasRecorder() const override { return false; }
};

// Chains `from` into `to`: from's output becomes to's input.
inline bool Forward(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& ctx) {
    auto next = lock_as<IEncoder>(ctx);
    return next ? next->add(data, length, pts, dts) : false;
}

inline void Chain(const std::vector<std::shared_ptr<IEncoder>>& stages, const std::shared_ptr<Object>& sink) {
    for (size_t i = 0; i + 1 < stages.size(); ++i) {
        stages[i]->set_output_cb(Forward, stages[i + 1]);
    }
    stages.back()->set_output_cb(Collector::Callback, sink);
}

inline media_settings_t VideoSettings(int inFormat, int inW, int inH, int outW, int outH, int rotation) {
    media_settings_t s;
    std::memset(&s, 0, sizeof(s));
    s.inputVideoFormat = inFormat;
    s.outputVideoFormat = 0;
    s.inputWidth = inW;
    s.inputHeight = inH;
    s.outputWidth = outW;
    s.outputHeight = outH;
    s.rotation = rotation;
    s.bitrate = 1000000;
    s.peekBitrate = 1200000;
    s.fps = 25;
    s.IDRInterval = 50;
    s.inputAudioFormat = 1;
    s.targetAudioFormat = -1;
    return s;
}

inline media_settings_t AudioSettings(int target, int rate, int channels, int bitrate, bool heaac) {
    media_settings_t s;
    std::memset(&s, 0, sizeof(s));
    s.inputVideoFormat = 1;
    s.outputVideoFormat = 1;
    s.inputAudioFormat = 4096;
    s.targetAudioFormat = target;
    s.sampleRate = rate;
    s.channels = channels;
    s.audioBitrate = bitrate;
    s.bitsPerSample = 16;
    s.isHEAAC = heaac;
    return s;
}

}  // namespace stagetest

#endif
