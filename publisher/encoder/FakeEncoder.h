// Pass-through stage for frames the platform encoders produced: brings
// H.264 / H.265 access units into Annex-B form (putting the stream's
// parameter sets in front of key frames), detects key frames and wraps every
// frame in the per-frame context the session's callbacks expect
// (H264_context_t for video, AudioContext for audio).
#ifndef ZRVK_FAKE_ENCODER_H
#define ZRVK_FAKE_ENCODER_H

#include <cstdint>

#include "encoder/IEncoder.h"

class FakeEncoder : public IEncoder {
public:
    explicit FakeEncoder(bool video);
    ~FakeEncoder() override;

    // Video: stores the input format, true. Audio: when the session records
    // to MP4, derives the AudioSpecificConfig for the settings with a
    // temporary AAC-LC encoder and hands it to the session; false when that
    // fails.
    bool initialize(const media_settings_t* settings) override;
    // Video data is an Annex-B access unit (3- or 4-byte start codes) or a
    // length-prefixed one; audio data an encoded AAC frame. Returns the output
    // callback's answer; false for a frame that cannot be converted.
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override;
    void finish() override {}
    int get_extra(uint8_t* buffer, int size) override;
    // avcC (input format 0) or hvcC (input format 16). 0, or -1 for a
    // malformed record (the previous parameter sets are kept then).
    int update_avcc_extra_data(void* record, int length) override;
    // Raw parameter-set units without start codes. 0, or -1 for bad arguments.
    int update_ios_avcc_extra_data(void* sps, int sps_len, void* pps, int pps_len, void* vps, int vps_len) override;

    int input_video_format() const { return m_inputVideoFormat; }
    int length_size() const { return m_length_size; }

private:
    bool add_h264(uint8_t* data, int length, uint64_t pts, uint64_t dts);
    bool add_h265(uint8_t* data, int length, uint64_t pts, uint64_t dts);
    bool add_audio(uint8_t* data, int length, uint64_t pts, uint64_t dts);
    bool is_annexb(const uint8_t* data, int length) const;
    void free_param_sets();

    const bool m_video;
    int32_t m_inputVideoFormat = -1;
    uint8_t* m_paramSets = nullptr;          // Annex B (av_malloc)
    uint8_t* m_paramSetsPrefixed = nullptr;  // H.265 raw units behind 4-byte lengths, else null
    int32_t m_paramSetsLength = 0;           // common length of both forms
    int32_t m_length_size = 4;               // NAL length size of length-prefixed input
    int32_t m_ppsOffset = -1;                // H.264: PPS part inside m_paramSets
};

#endif
