// Media made by Debian's ffmpeg for the FLV tests, split into the frames the
// writer takes, and fed to it in time-stamp order; H.265 frames in the form
// the session hands them over.
#ifndef ZRVK_FLV_TEST_MEDIA_H
#define ZRVK_FLV_TEST_MEDIA_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoder/IEncoder.h"
#include "test_util.h"

namespace flvtest {

using testutil::Bytes;

struct Clip {
    std::vector<Bytes> video;       // Annex-B access units, decoding order (no B-frames: pts = dts)
    std::vector<bool> key;
    std::vector<Bytes> audio;       // ADTS frames
    int fps = 25;
    int sampleRate = 44100;
};

// An H.265 access unit as the session hands it to a writer: the Annex-B
// form, the descriptor with the length-prefixed form, and the length of the
// parameter sets (VPS, SPS, PPS) at its front. The descriptor points into
// the object, which is therefore not copied.
struct HevcFrame {
    Bytes annexb, lp;
    hevc_frame_desc_t desc{};
    int paramLength = 0;
    explicit HevcFrame(const Bytes& au) : annexb(au), lp(testutil::annexb_to_length_prefixed(au)) {
        desc.annexb = annexb.data();
        desc.annexbLength = annexb.size();
        desc.lengthPrefixed = lp.data();
        desc.lengthPrefixedLength = uint32_t(lp.size());
        for (const auto& n : testutil::split_nal_units(annexb)) {
            int t = testutil::nal_type(testutil::Codec::H265, n.data);
            if (t < 32 || t > 34) break;
            paramLength = int(n.offset + n.startCodeLen + n.size);
        }
    }
    HevcFrame(const HevcFrame&) = delete;
    HevcFrame& operator=(const HevcFrame&) = delete;
};

// Video frame i at videoStart + i * 1000 / fps; audio frame k at audioStart +
// k * 1024 * 1000 / rate; at equal times audio goes first.
inline void feed(const Clip& c, uint64_t videoStart, uint64_t audioStart,
                 const std::function<void(size_t, uint64_t)>& onVideo,
                 const std::function<void(size_t, uint64_t)>& onAudio) {
    size_t v = 0, a = 0;
    while (v < c.video.size() || a < c.audio.size()) {
        const uint64_t tv = videoStart + v * 1000 / uint64_t(c.fps);
        const uint64_t ta = audioStart + a * 1024 * 1000 / uint64_t(c.sampleRate);
        if (a < c.audio.size() && (v >= c.video.size() || ta <= tv)) {
            onAudio(a++, ta);
        } else {
            onVideo(v++, tv);
        }
    }
}

inline bool make_clip(testutil::TempDir& dir, testutil::Codec codec, const testutil::VideoFixture& vf,
                      double audioSeconds, Clip& clip, std::string* log, std::string* videoPath) {
    const bool hevc = codec == testutil::Codec::H265;
    *videoPath = dir.file(hevc ? "src.hevc" : "src.h264");
    const std::string aacPath = dir.file("src.aac");
    if (!(hevc ? testutil::make_h265_fixture(*videoPath, vf, log) : testutil::make_h264_fixture(*videoPath, vf, log)))
        return false;
    testutil::AudioFixture af;
    af.channels = 2;
    af.seconds = audioSeconds;
    if (!testutil::make_aac_fixture(aacPath, af, log)) return false;
    clip.fps = vf.fps;
    clip.sampleRate = af.sampleRate;
    clip.video = testutil::split_access_units(testutil::read_file(*videoPath), codec);
    for (const Bytes& au : clip.video) {
        bool k = false;
        for (const auto& n : testutil::split_nal_units(au)) {
            int t = testutil::nal_type(codec, n.data);
            k |= hevc ? (t >= 16 && t <= 23) : t == 5;
        }
        clip.key.push_back(k);
    }
    clip.audio = testutil::split_adts(testutil::read_file(aacPath));
    return !clip.video.empty() && !clip.audio.empty();
}

// The clip the FLV and RTMP writer tests use for `codec`, without B-frames
// at 25 fps: H.264 320x240, 50 frames, a key frame every 25, with 2 s of
// audio; H.265 352x288, 30 frames, a key frame every 10, with 1.2 s.
inline bool make_standard_clip(testutil::TempDir& dir, testutil::Codec codec, Clip& clip, std::string* log,
                               std::string* videoPath) {
    const bool hevc = codec == testutil::Codec::H265;
    testutil::VideoFixture vf;
    vf.width = hevc ? 352 : 320;
    vf.height = hevc ? 288 : 240;
    vf.frames = hevc ? 30 : 50;
    vf.fps = 25;
    vf.gop = hevc ? 10 : 25;
    vf.encoderParams = "bframes=0";
    return make_clip(dir, codec, vf, hevc ? 1.2 : 2.0, clip, log, videoPath);
}

}  // namespace flvtest

#endif
