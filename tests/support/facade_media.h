// Media for the facade tests: moving NV12 / I420 pictures with a reference
// of what any size of them should look like, PCM sample buffers (sine or
// silence, any rate, channel count, sample size and segmentation), Annex B
// rebuilt from the encoder's samples, PSNR, and a frame receiver that
// records what the routing centre hands over.
#ifndef ZRVK_FACADE_MEDIA_H
#define ZRVK_FACADE_MEDIA_H

#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "routing/ZRVKEncodedFrameReceiver.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace facadetest {

using Bytes = std::vector<uint8_t>;

// Picture `index` of a moving, smooth test pattern at `width` x `height`,
// as planar I420 (chroma (w+1)/2 x (h+1)/2). The pattern is a function of
// the relative position, so every size shows the same picture; Cb and Cr
// differ strongly, so swapped chroma shows.
Bytes pattern_i420(int index, int width, int height);
// The same picture in a new pixel buffer (NV12, Cb first, or I420).
CVPixelBufferRef pattern_buffer(int index, int width, int height, OSType format);

// PSNR (dB) of two planes of the same size (99 when equal).
double psnr(const uint8_t* a, const uint8_t* b, size_t size);

// The samples of one stream as an Annex-B elementary stream: each key
// frame preceded by the parameter sets of its format description.
Bytes annexb_from_samples(const std::vector<CMSampleBufferRef>& samples, bool hevc);
bool sample_not_sync(const CMSampleBufferRef& sample);

// PCM: `frames` frames of a sine of `hz` (amplitude 0.5; 0 Hz: silence) from
// frame `first` on, 16-bit signed or 8-bit offset-binary.
Bytes pcm_sine(int rate, int channels, int bits, int64_t first, int frames, double hz = 440);
AudioStreamBasicDescription pcm_format(int rate, int channels, int bits);
// A sample buffer of `pcm` in `segments` (at least 1) nearly equal parts, at
// `pts` (in 1/rate units).
CMSampleBufferRef pcm_sample(const Bytes& pcm, const AudioStreamBasicDescription& format, int64_t pts,
                             int segments = 1);

// Records everything the routing centre hands over.
class RecordingReceiver : public ZRVKEncodedFrameReceiver {
public:
    struct Video {
        CMSampleBufferRef sample;
        bool keyFrame;
    };
    struct Audio {
        Bytes data;
        CMTime pts;
    };
    void videoEncodedFrame(const CMSampleBufferRef& sampleBuffer, bool keyFrame) override;
    void audioEncodedFrame(const ZRVKData& data, CMTime pts) override;
    std::vector<Video> video() const;
    std::vector<Audio> audio() const;
    size_t video_count() const;
    size_t audio_count() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Video> m_video;
    std::vector<Audio> m_audio;
};

// Decodes `path` with Debian's ffmpeg to raw planar pictures (yuv420p) or
// 16-bit mono PCM; false when ffmpeg fails (its stderr in *log).
bool decode_video(const std::string& path, const std::string& inputFormat, Bytes* yuv, std::string* log);
bool decode_audio_s16(const std::string& path, Bytes* pcm, std::string* log);

// Power of `hz` in 16-bit mono PCM (Goertzel), per sample.
double tone_power(const int16_t* pcm, size_t count, int rate, double hz);

}  // namespace facadetest

#endif
