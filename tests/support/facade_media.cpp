#include "facade_media.h"

#include "test_util.h"

#include <cmath>
#include <cstring>

namespace facadetest {

namespace {
uint8_t clamp8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }
}  // namespace

Bytes pattern_i420(int index, int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    Bytes out(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    const double t = index * 0.05;
    for (int y = 0; y < height; ++y) {
        const double fy = (y + 0.5) / height;
        for (int x = 0; x < width; ++x) {
            const double fx = (x + 0.5) / width;
            out[static_cast<size_t>(y) * width + x] =
                clamp8(128 + 70 * std::sin(6.283 * (2 * fx + t)) * std::cos(6.283 * (1.5 * fy - 0.5 * t)) +
                       30 * std::sin(6.283 * (7 * fx + 5 * fy + 2 * t)));
        }
    }
    uint8_t* u = out.data() + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < ch; ++y) {
        const double fy = (y + 0.5) / ch;
        for (int x = 0; x < cw; ++x) {
            const double fx = (x + 0.5) / cw;
            u[static_cast<size_t>(y) * cw + x] = clamp8(60 + 120 * fx + 10 * std::sin(6.283 * (fy + t)));
            v[static_cast<size_t>(y) * cw + x] = clamp8(200 - 120 * fy + 10 * std::cos(6.283 * (fx - t)));
        }
    }
    return out;
}

CVPixelBufferRef pattern_buffer(int index, int width, int height, OSType format) {
    CVPixelBufferRef buffer;
    if (CVPixelBufferCreate(nullptr, width, height, format, nullptr, &buffer) != kCVReturnSuccess) return nullptr;
    const Bytes p = pattern_i420(index, width, height);
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint8_t* u = p.data() + static_cast<size_t>(width) * height;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < height; ++y) {
        memcpy(buffer->plane(0) + y * buffer->stride(0), p.data() + static_cast<size_t>(y) * width, width);
    }
    if (format == kCVPixelFormatType_420YpCbCr8Planar) {
        for (int y = 0; y < ch; ++y) {
            memcpy(buffer->plane(1) + y * buffer->stride(1), u + static_cast<size_t>(y) * cw, cw);
            memcpy(buffer->plane(2) + y * buffer->stride(2), v + static_cast<size_t>(y) * cw, cw);
        }
    } else {
        for (int y = 0; y < ch; ++y) {
            uint8_t* row = buffer->plane(1) + y * buffer->stride(1);
            for (int x = 0; x < cw; ++x) {
                row[2 * x] = u[static_cast<size_t>(y) * cw + x];      // Cb first
                row[2 * x + 1] = v[static_cast<size_t>(y) * cw + x];
            }
        }
    }
    return buffer;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t size) {
    double se = 0;
    for (size_t i = 0; i < size; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * size / se);
}

bool sample_not_sync(const CMSampleBufferRef& sample) {
    auto* a = CMSampleBufferGetSampleAttachmentsArray(sample, false);
    return a && !a->empty() && a->front().count(kCMSampleAttachmentKey_NotSync) != 0;
}

Bytes annexb_from_samples(const std::vector<CMSampleBufferRef>& samples, bool hevc) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    Bytes out;
    for (const auto& s : samples) {
        if (!sample_not_sync(s)) {
            const auto format = CMSampleBufferGetFormatDescription(s);
            size_t count = 0;
            if (hevc) {
                CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(format, 0, nullptr, nullptr, &count, nullptr);
            } else {
                CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count, nullptr);
            }
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* p = nullptr;
                size_t n = 0;
                if (hevc) {
                    CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(format, i, &p, &n, nullptr, nullptr);
                } else {
                    CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &p, &n, nullptr, nullptr);
                }
                out.insert(out.end(), kStart, kStart + 4);
                out.insert(out.end(), p, p + n);
            }
        }
        const auto block = CMSampleBufferGetDataBuffer(s);
        Bytes data(CMBlockBufferGetDataLength(block));
        CMBlockBufferCopyDataBytes(block, 0, data.size(), data.data());
        for (size_t i = 0; i + 4 <= data.size();) {
            const size_t n = (size_t(data[i]) << 24) | (size_t(data[i + 1]) << 16) | (size_t(data[i + 2]) << 8) |
                             data[i + 3];
            i += 4;
            if (n > data.size() - i) break;
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), data.begin() + i, data.begin() + i + n);
            i += n;
        }
    }
    return out;
}

Bytes pcm_sine(int rate, int channels, int bits, int64_t first, int frames, double hz) {
    Bytes out;
    out.reserve(static_cast<size_t>(frames) * channels * bits / 8);
    for (int i = 0; i < frames; ++i) {
        const double s = hz > 0 ? 0.5 * std::sin(2 * M_PI * hz * static_cast<double>(first + i) / rate) : 0;
        for (int c = 0; c < channels; ++c) {
            if (bits == 16) {
                const int16_t v = static_cast<int16_t>(std::lround(s * 32767));
                out.push_back(static_cast<uint8_t>(v & 0xff));
                out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
            } else {
                out.push_back(static_cast<uint8_t>(128 + std::lround(s * 127)));
            }
        }
    }
    return out;
}

AudioStreamBasicDescription pcm_format(int rate, int channels, int bits) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsPacked | (bits == 16 ? kAudioFormatFlagIsSignedInteger : 0);
    f.mBytesPerFrame = static_cast<UInt32>(channels * bits / 8);
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = static_cast<UInt32>(channels);
    f.mBitsPerChannel = static_cast<UInt32>(bits);
    return f;
}

CMSampleBufferRef pcm_sample(const Bytes& pcm, const AudioStreamBasicDescription& format, int64_t pts,
                             int segments) {
    CMBlockBufferRef block;
    const int segs = segments < 1 ? 1 : segments;
    const size_t part = pcm.size() / static_cast<size_t>(segs);
    size_t done = 0;
    for (int i = 0; i < segs; ++i) {
        const size_t n = (i == segs - 1) ? pcm.size() - done : part;
        if (!block) {
            CMBlockBufferCreateWithMemoryBlock(nullptr, pcm.data(), n, nullptr, nullptr, 0, n, 0, &block);
        } else {
            CMBlockBufferAppendMemoryBlock(block, pcm.data() + done, n);
        }
        done += n;
    }
    CMFormatDescriptionRef desc;
    CMAudioFormatDescriptionCreate(nullptr, &format, 0, nullptr, 0, nullptr, nullptr, &desc);
    CMSampleTimingInfo timing{CMTimeMake(1, static_cast<int32_t>(format.mSampleRate)),
                              CMTimeMake(pts, static_cast<int32_t>(format.mSampleRate)), kCMTimeInvalid};
    CMSampleBufferRef sample;
    CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, desc,
                         static_cast<long>(pcm.size() / format.mBytesPerFrame), 1, &timing, 0, nullptr, &sample);
    return sample;
}

void RecordingReceiver::videoEncodedFrame(const CMSampleBufferRef& sampleBuffer, bool keyFrame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_video.push_back(Video{sampleBuffer, keyFrame});
}

void RecordingReceiver::audioEncodedFrame(const ZRVKData& data, CMTime pts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audio.push_back(Audio{data ? *data : Bytes(), pts});
}

std::vector<RecordingReceiver::Video> RecordingReceiver::video() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_video;
}
std::vector<RecordingReceiver::Audio> RecordingReceiver::audio() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audio;
}
size_t RecordingReceiver::video_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_video.size();
}
size_t RecordingReceiver::audio_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audio.size();
}
void RecordingReceiver::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_video.clear();
    m_audio.clear();
}

bool decode_video(const std::string& path, const std::string& inputFormat, Bytes* yuv, std::string* log) {
    const std::string out = path + ".yuv";
    if (!testutil::run_ffmpeg("-y -v error -f " + inputFormat + " -i " + testutil::shell_quote(path) +
                                  " -f rawvideo -pix_fmt yuv420p " + testutil::shell_quote(out),
                              log)) {
        return false;
    }
    return testutil::read_file(out, *yuv);
}

bool decode_audio_s16(const std::string& path, Bytes* pcm, std::string* log) {
    const std::string out = path + ".s16";
    if (!testutil::run_ffmpeg("-y -v error -f aac -i " + testutil::shell_quote(path) +
                                  " -f s16le -acodec pcm_s16le -ac 1 " + testutil::shell_quote(out),
                              log)) {
        return false;
    }
    return testutil::read_file(out, *pcm);
}

double tone_power(const int16_t* pcm, size_t count, int rate, double hz) {
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = pcm[i] / 32768.0 + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (count ? count : 1);
}

}  // namespace facadetest
