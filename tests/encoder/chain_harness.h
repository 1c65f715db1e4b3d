// A stand-in session for the chain tests: the output callback resolves the
// typed per-frame context the way the real session does and records every
// frame, with copies of both forms of H.265 frames.
#ifndef ZRVK_TESTS_CHAIN_HARNESS_H
#define ZRVK_TESTS_CHAIN_HARNESS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder/IEncoder.h"

struct RecordedFrame {
    std::vector<uint8_t> data;       // Annex B (the descriptor's Annex-B buffer for H.265)
    std::vector<uint8_t> prefixed;   // H.265: the descriptor's length-prefixed form
    std::vector<uint8_t> paramSets;  // H.265: the descriptor's parameter sets
    uint64_t pts = 0;
    uint64_t dts = 0;
    enum Kind { Video, Audio, Untyped } kind = Untyped;
    bool key = false;
    bool hevc = false;
    int paramSetLength = 0;
    bool aac = false;
};

class TestSession : public Object, public IEncoderSession {
public:
    std::vector<RecordedFrame> frames;
    std::vector<std::pair<int, std::vector<uint8_t>>> encoded;  // EncodedFrameCB calls
    std::vector<uint8_t> asc;
    bool recorder = false;
    bool accept = true;
    int untypedContexts = 0;

    void EncodedFrameCB(int kind, const uint8_t* data, int length, uint64_t pts) override {
        (void)pts;
        encoded.emplace_back(kind, std::vector<uint8_t>(data, data + length));
    }
    void SetAudioSpecificConfig(const uint8_t* data, int length) override { asc.assign(data, data + length); }
    bool HasRecorder() const override { return recorder; }

    // The chain's output callback.
    static bool output(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& context) {
        RecordedFrame f;
        f.pts = pts;
        f.dts = dts;
        std::shared_ptr<TestSession> self;
        if (auto v = lock_as<H264_context_t>(context)) {
            f.kind = RecordedFrame::Video;
            f.key = v->isKeyFrame;
            f.hevc = v->isHEVC;
            f.paramSetLength = v->paramSetLength;
            self = lock_as<TestSession>(v->session);
        } else if (auto a = lock_as<AudioContext>(context)) {
            f.kind = RecordedFrame::Audio;
            f.aac = a->isAAC;
            self = lock_as<TestSession>(a->session);
        } else if (auto s = lock_as<TestSession>(context)) {
            // Not a per-frame context: a real session refuses these.
            s->untypedContexts++;
            return false;
        }
        if (!self) {
            return false;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (f.kind == RecordedFrame::Video && f.hevc) {
            const auto* d = static_cast<const hevc_frame_desc_t*>(data);
            f.data.assign(d->annexb, d->annexb + d->annexbLength);
            if (d->lengthPrefixed) f.prefixed.assign(d->lengthPrefixed, d->lengthPrefixed + d->lengthPrefixedLength);
            if (d->paramSets) f.paramSets.assign(d->paramSets, d->paramSets + d->paramSetsLength);
            if (int64_t(d->annexbLength) != length) return false;
        } else if (bytes && length > 0) {
            f.data.assign(bytes, bytes + length);
        }
        self->frames.push_back(std::move(f));
        return self->accept;
    }
};

inline media_settings_t settings_for(int videoFormat, int sampleRate = 44100, int channels = 1) {
    media_settings_t s{};
    s.inputVideoFormat = videoFormat;
    s.outputVideoFormat = videoFormat;
    s.inputAudioFormat = PUB_AUDIO_AAC;
    s.sampleRate = sampleRate;
    s.channels = channels;
    s.audioBitrate = 64000;
    s.bitsPerSample = 16;
    return s;
}

#endif
