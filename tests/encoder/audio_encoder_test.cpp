// Software audio stages for PCM input (FDK_AACEncoder for AAC-LC and HE-AAC,
// OPUSEncoder): a two-tone signal (one tone per channel) in chunks of many
// sizes, decoded back by ffmpeg (ADTS) or libopus, checked for the tone of
// every channel, the duration, and output time stamps that follow the
// sample count exactly; plus time-stamp jumps, long runs across the
// rebasing, and refused formats.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "encoder/FDK_AACEncoder.h"
#include "encoder/OPUSEncoder.h"
#include "stage_harness.h"
#include "test_util.h"

using namespace stagetest;
using testutil::Bytes;

namespace {

enum class Kind { AacLc, HeAac, Opus };

const char* KindName(Kind k) { return k == Kind::AacLc ? "AacLc" : k == Kind::HeAac ? "HeAac" : "Opus"; }
int RateOf(Kind k) { return k == Kind::Opus ? 48000 : 44100; }
const double kTone[2] = {1000.0, 1500.0};  // Hz, channel 0 and channel 1

// Interleaved 16-bit PCM from ffmpeg: kTone[c] on channel c.
const Bytes& Pcm(int rate, int channels, double seconds) {
    static std::map<std::string, Bytes> cache;
    static testutil::TempDir dir("zrvk-pcm");
    std::string key = std::to_string(rate) + "_" + std::to_string(channels) + "_" + std::to_string(seconds);
    Bytes& b = cache[key];
    if (b.empty()) {
        std::string expr = "0.5*sin(2*PI*1000*t)";
        if (channels == 2) expr += "|0.5*sin(2*PI*1500*t)";
        std::string path = dir.file(key + ".pcm");
        std::string log;
        EXPECT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i \"aevalsrc=" + expr + ":s=" + std::to_string(rate) +
                                             ":d=" + std::to_string(seconds) + "\" -f s16le -acodec pcm_s16le -y " +
                                             testutil::shell_quote(path),
                                         &log))
            << log;
        b = testutil::read_file(path);
    }
    return b;
}

// Strongest frequency (10 Hz steps, 200..5000 Hz) of one channel of
// interleaved PCM, over `n` samples from `start`.
double PeakHz(const std::vector<int16_t>& pcm, int channels, int channel, int rate, size_t start, size_t n) {
    double best = 0, bestHz = 0;
    for (double hz = 200; hz <= 5000; hz += 10) {
        double re = 0, im = 0, w = 2 * M_PI * hz / rate;
        for (size_t i = 0; i < n; ++i) {
            double x = pcm[(start + i) * channels + channel];
            re += x * std::cos(w * double(i));
            im += x * std::sin(w * double(i));
        }
        double m = re * re + im * im;
        if (m > best) {
            best = m;
            bestHz = hz;
        }
    }
    return bestHz;
}

std::shared_ptr<AudioEncoder> Make(Kind k) {
    if (k == Kind::Opus) return std::make_shared<OPUSEncoder>();
    return std::make_shared<FDK_AACEncoder>(k == Kind::HeAac ? FDK_AACEncoder::kAotHeAac : FDK_AACEncoder::kAotAacLc);
}

media_settings_t Settings(Kind k, int channels) {
    int bitrate = k == Kind::HeAac ? 32000 * channels : 64000 * channels;
    return AudioSettings(k == Kind::Opus ? 1 : 0, RateOf(k), channels, bitrate, k == Kind::HeAac);
}

// Feeds `pcm` in chunks of `chunk` sample frames, with input time stamps that
// follow the samples exactly, from `startMs`.
void Feed(AudioEncoder& enc, const Bytes& pcm, int channels, int rate, int chunk, uint64_t startMs) {
    const size_t unit = 2 * size_t(channels);
    const size_t frames = pcm.size() / unit;
    for (size_t at = 0; at < frames; at += size_t(chunk)) {
        size_t n = std::min(size_t(chunk), frames - at);
        uint64_t pts = startMs + uint64_t(at) * 1000 / uint64_t(rate);
        ASSERT_TRUE(enc.add(const_cast<uint8_t*>(pcm.data() + at * unit), int(n * unit), pts, pts)) << "at " << at;
    }
}

std::vector<int16_t> DecodeAdts(const testutil::TempDir& dir, const std::vector<Frame>& frames, int channels,
                                std::string* log) {
    Bytes adts;
    for (const auto& f : frames) adts.insert(adts.end(), f.data.begin(), f.data.end());
    std::string in = dir.file("out.aac"), out = dir.file("dec.pcm");
    testutil::write_file(in, adts);
    std::vector<int16_t> pcm;
    if (!testutil::run_ffmpeg("-v error -f aac -i " + testutil::shell_quote(in) + " -f s16le -acodec pcm_s16le -ac " +
                                  std::to_string(channels) + " -y " + testutil::shell_quote(out),
                              log)) {
        return pcm;
    }
    Bytes b = testutil::read_file(out);
    pcm.resize(b.size() / 2);
    memcpy(pcm.data(), b.data(), pcm.size() * 2);
    return pcm;
}

std::vector<int16_t> DecodeOpus(const std::vector<Frame>& frames, int channels, int rate) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(rate, channels, &err);
    std::vector<int16_t> pcm;
    if (!dec) return pcm;
    std::vector<int16_t> buf(size_t(rate) * channels / 10);  // 100 ms
    for (const auto& f : frames) {
        int n = opus_decode(dec, f.data.data(), int(f.data.size()), buf.data(), rate / 10, 0);
        if (n < 0) {
            pcm.clear();
            break;
        }
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + size_t(n) * channels);
    }
    opus_decoder_destroy(dec);
    return pcm;
}

struct AudioCase {
    Kind kind;
    int channels;
    int chunk;  // sample frames per add()
};

class AudioEncoders : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioEncoders, DecodesToTheToneWithExactTimeStamps) {
    const AudioCase c = GetParam();
    const int rate = RateOf(c.kind);
    const double seconds = 3.0;
    const Bytes& pcm = Pcm(rate, c.channels, seconds);
    ASSERT_EQ(pcm.size(), size_t(rate * seconds) * 2 * c.channels);

    auto session = std::make_shared<FakeSession>();
    auto enc = Make(c.kind);
    enc->set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(c.kind, c.channels);
    ASSERT_TRUE(enc->initialize(&s));
    const int frame = enc->frame_size();
    EXPECT_EQ(frame, c.kind == Kind::Opus ? rate / 25 : c.kind == Kind::HeAac ? 2048 : 1024);

    const uint64_t start = 5000;
    Feed(*enc, pcm, c.channels, rate, c.chunk, start);
    enc->finish();

    const auto& out = session->frames;
    const size_t inFrames = pcm.size() / (2 * c.channels);
    ASSERT_FALSE(out.empty());
    // Codec delay may hold back a frame or two, never more output than input.
    EXPECT_LE(out.size(), inFrames / frame);
    EXPECT_GE(out.size() + 3, inFrames / frame);
    for (size_t k = 0; k < out.size(); ++k) {
        const Frame& f = out[k];
        ASSERT_TRUE(f.hasAudioContext);
        EXPECT_TRUE(f.sessionAlive);
        EXPECT_EQ(f.aac, c.kind != Kind::Opus);
        // Time counts sample frames: the k-th frame starts k x frame samples
        // after the first, whatever the channel count.
        EXPECT_EQ(f.pts, start + uint64_t(k) * frame * 1000 / rate) << "frame " << k;
        if (k > 0) {
            EXPECT_GT(f.pts, out[k - 1].pts);
        }
    }
    if (c.kind == Kind::Opus) {
        EXPECT_EQ(session->encodedFrames, 0);
        EXPECT_TRUE(session->asc.empty());
    } else {
        // AAC frames also go to the host's encoded-frame callback, with the
        // same time stamps; the configuration went to the session.
        EXPECT_EQ(size_t(session->encodedFrames), out.size());
        ASSERT_FALSE(session->asc.empty());
        uint8_t asc[64];
        ASSERT_EQ(enc->get_extra(asc, sizeof(asc)), int(session->asc.size()));
        EXPECT_EQ(Bytes(asc, asc + session->asc.size()), session->asc);
        EXPECT_EQ(enc->get_extra(asc, 1), -4);
        EXPECT_EQ(enc->get_extra(nullptr, 64), -1);
        for (const auto& f : out) EXPECT_EQ(f.data[0], 0xFF) << "ADTS sync";
    }

    testutil::TempDir dir("zrvk-audio");
    std::string log;
    std::vector<int16_t> dec = c.kind == Kind::Opus ? DecodeOpus(out, c.channels, rate)
                                                    : DecodeAdts(dir, out, c.channels, &log);
    ASSERT_FALSE(dec.empty()) << log;
    const double decodedSeconds = double(dec.size() / c.channels) / rate;
    EXPECT_NEAR(decodedSeconds, double(out.size()) * frame / rate, 0.001) << "every frame decodes to one frame";
    EXPECT_NEAR(decodedSeconds, seconds, 0.2);
    const size_t mid = dec.size() / c.channels / 2;
    for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_NEAR(PeakHz(dec, c.channels, ch, rate, mid, 4096), kTone[ch], 20.0) << "channel " << ch;
    }
}

std::vector<AudioCase> Cases() {
    std::vector<AudioCase> v;
    for (Kind k : {Kind::AacLc, Kind::HeAac, Kind::Opus}) {
        for (int ch : {1, 2}) {
            for (int chunk : {7, 441, 1024, 2048, 4800}) v.push_back({k, ch, chunk});
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, AudioEncoders, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<AudioCase>& i) {
                             return std::string(KindName(i.param.kind)) + "_ch" + std::to_string(i.param.channels) +
                                    "_chunk" + std::to_string(i.param.chunk);
                         });

// Over more than 10,000 frames (where the time base is moved forward) the
// time stamps stay on the sample count to the millisecond.
class AudioLongRun : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioLongRun, NoDriftAcrossRebasing) {
    const AudioCase c = GetParam();
    const int rate = RateOf(c.kind);
    const Bytes& pcm = Pcm(rate, c.channels, 4.0);
    auto session = std::make_shared<FakeSession>();
    auto enc = Make(c.kind);
    enc->set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(c.kind, c.channels);
    ASSERT_TRUE(enc->initialize(&s));
    const int frame = enc->frame_size();
    const size_t unit = 2 * size_t(c.channels);
    const size_t loopFrames = pcm.size() / unit;
    const size_t total = size_t(10500) * frame;
    for (size_t at = 0; at < total; at += size_t(c.chunk)) {
        size_t off = at % loopFrames;
        size_t n = std::min({size_t(c.chunk), loopFrames - off, total - at});
        uint64_t pts = uint64_t(at) * 1000 / uint64_t(rate);
        ASSERT_TRUE(enc->add(const_cast<uint8_t*>(pcm.data() + off * unit), int(n * unit), pts, pts));
        if (n < size_t(c.chunk)) at -= size_t(c.chunk) - n;  // keep `at` on the samples fed
    }
    const auto& out = session->frames;
    ASSERT_GT(out.size(), 10001u);
    for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k].pts, uint64_t(k) * frame * 1000 / rate) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Long, AudioLongRun,
                         ::testing::Values(AudioCase{Kind::AacLc, 1, 4096}, AudioCase{Kind::Opus, 2, 4800}),
                         [](const ::testing::TestParamInfo<AudioCase>& i) {
                             return std::string(KindName(i.param.kind)) + "_ch" + std::to_string(i.param.channels);
                         });

// Input time stamps: a jump of more than 200 ms ahead moves the output on by
// the jump, a smaller one does not; a step back never makes the output go back.
TEST(AudioTimeStamps, JumpsAndStepsBack) {
    const int rate = 44100;
    const Bytes& pcm = Pcm(rate, 1, 3.0);
    auto session = std::make_shared<FakeSession>();
    FDK_AACEncoder enc(FDK_AACEncoder::kAotAacLc);
    enc.set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(Kind::AacLc, 1);
    ASSERT_TRUE(enc.initialize(&s));
    const int frame = 1024;
    auto feed = [&](size_t fromSample, size_t frames, uint64_t pts) {
        ASSERT_TRUE(enc.add(const_cast<uint8_t*>(pcm.data() + fromSample * 2), int(frames * frame * 2), pts, pts));
    };
    feed(0, 20, 1000);                          // 20 frames from 1000 ms
    size_t a = session->frames.size();
    ASSERT_GT(a, 10u);
    uint64_t expectedNext = 1000 + uint64_t(a) * frame * 1000 / rate;
    // Expected input time after 20 frames: 1000 + 464 ms. 150 ms late: no change.
    feed(20 * frame, 20, 1000 + 20 * frame * 1000 / rate + 150);
    EXPECT_EQ(session->frames[a].pts, expectedNext);
    size_t b = session->frames.size();
    // 5 s late: every later frame moves by the jump.
    uint64_t expectedIn = 1000 + 40 * frame * 1000 / rate;
    feed(40 * frame, 20, expectedIn + 5000);
    ASSERT_GT(session->frames.size(), b);
    EXPECT_EQ(session->frames[b].pts, 1000 + 5000 + uint64_t(b) * frame * 1000 / rate);
    size_t c = session->frames.size();
    // 2 s early: the bases move back, but time stamps only ever increase
    // (a computed one that is not later than the last becomes last + 1).
    feed(60 * frame, 20, expectedIn + 5000 + 464 - 2000);
    ASSERT_GT(session->frames.size(), c);
    for (size_t k = 1; k < session->frames.size(); ++k) {
        EXPECT_GT(session->frames[k].pts, session->frames[k - 1].pts) << k;
    }
    EXPECT_EQ(session->frames[c].pts, session->frames[c - 1].pts + 1);
}

// Formats the stages cannot encode are refused at initialize, never fed to
// the codec as something else, and never divide by zero.
TEST(AudioSettingsRefused, BadFormats) {
    auto session = std::make_shared<FakeSession>();
    for (Kind k : {Kind::AacLc, Kind::Opus}) {
        SCOPED_TRACE(KindName(k));
        for (int bits : {0, 4, 8, 24, 32}) {
            auto enc = Make(k);
            enc->set_output_cb(Collector::Callback, session);
            media_settings_t s = Settings(k, 1);
            s.bitsPerSample = bits;
            EXPECT_FALSE(enc->initialize(&s)) << bits << " bits";
            int16_t pcm[64] = {};
            EXPECT_FALSE(enc->add(pcm, sizeof(pcm), 0, 0));
        }
        for (int ch : {0, -1, 9}) {
            auto enc = Make(k);
            enc->set_output_cb(Collector::Callback, session);
            media_settings_t s = Settings(k, 1);
            s.channels = ch;
            EXPECT_FALSE(enc->initialize(&s)) << ch << " channels";
        }
        auto enc = Make(k);
        enc->set_output_cb(Collector::Callback, session);
        media_settings_t s = Settings(k, 1);
        s.sampleRate = 0;
        EXPECT_FALSE(enc->initialize(&s));
    }
    // Codec limits: FDK takes 1..6 channels, Opus 1..2 and its own rates.
    auto aac = Make(Kind::AacLc);
    aac->set_output_cb(Collector::Callback, session);
    media_settings_t s7 = Settings(Kind::AacLc, 7);
    EXPECT_FALSE(aac->initialize(&s7));
    auto opus = Make(Kind::Opus);
    opus->set_output_cb(Collector::Callback, session);
    media_settings_t s3 = Settings(Kind::Opus, 3);
    EXPECT_FALSE(opus->initialize(&s3));
    media_settings_t r = Settings(Kind::Opus, 1);
    r.sampleRate = 44100;
    EXPECT_FALSE(opus->initialize(&r));
    EXPECT_TRUE(session->frames.empty());
}

// What add() reports: every failure is visible to the caller.
TEST(AudioAddResults, FailuresAreReported) {
    const Bytes& pcm = Pcm(48000, 2, 1.0);
    auto session = std::make_shared<FakeSession>();
    // The AAC stage needs its session (it hands it the configuration).
    FDK_AACEncoder orphan(FDK_AACEncoder::kAotAacLc);
    media_settings_t aacSettings = Settings(Kind::AacLc, 2);
    EXPECT_FALSE(orphan.initialize(&aacSettings));

    auto enc = Make(Kind::Opus);
    media_settings_t s = Settings(Kind::Opus, 2);
    ASSERT_TRUE(enc->initialize(&s));
    uint8_t* p = const_cast<uint8_t*>(pcm.data());
    EXPECT_FALSE(enc->add(p, 1920 * 4, 0, 0)) << "no output callback";
    enc->set_output_cb(Collector::Callback, session);
    EXPECT_FALSE(enc->add(p, 6, 0, 0)) << "one and a half stereo sample frames";
    EXPECT_FALSE(enc->add(nullptr, 16, 0, 0));
    EXPECT_TRUE(enc->add(p, 0, 0, 0));
    // A chunk at an odd address is read safely (staged through the frame buffer).
    Bytes shifted(pcm.size() + 1);
    memcpy(shifted.data() + 1, pcm.data(), pcm.size());
    EXPECT_TRUE(enc->add(shifted.data() + 1, 1920 * 4 * 3, 0, 0));
    EXPECT_EQ(session->frames.size(), 3u);
    session->accept = false;
    EXPECT_FALSE(enc->add(p, 1920 * 4, 120, 120)) << "the receiver refused the frame";
    session->accept = true;
    enc->finish();
    EXPECT_FALSE(enc->add(p, 1920 * 4, 160, 160)) << "Opus encoder destroyed by finish";
}

}  // namespace
