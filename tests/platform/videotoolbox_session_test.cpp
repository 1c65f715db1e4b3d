// Compression sessions over the software codecs, read back by Debian's
// ffmpeg: every picture arrives as one sample in presentation order, with
// the parameter sets in its description, NotSync exactly on the pictures
// that are not key frames, key frames at the configured spacing, the
// right size, profile and colours, and the configured rates.
#include "VideoToolbox/VideoToolbox.h"

#include "facade_media.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using facadetest::Bytes;

// Runs compression sessions on generated pictures and checks what their output callbacks receive.
// Pictures go in through VTCompressionSessionEncodeFrame, and a callback records the results in a
// struct handed over as its refcon. Test thread and callback share that struct, hence the mutex
// and atomics, and it must outlive the last callback. The round trip also writes the samples to a
// file and compares them with what ffmpeg's tools read; the other tests cover refusals, a full
// queue, invalidation, release from a callback and forced key frames.
struct Collected {
    // Guards the vectors; calls is atomic so that a test can poll it without the lock.
    std::mutex mutex;
    std::vector<CMSampleBufferRef> samples;
    // Entry i belongs with statuses[i] and flags[i]. samples lines up with them only while each
    // recorded callback brought a sample.
    std::vector<intptr_t> refcons;
    std::vector<OSStatus> statuses;
    std::vector<VTEncodeInfoFlags> flags;
    // Counts dropped pictures too, so it can exceed the length of the vectors.
    std::atomic<int> calls{0};
};

void collect(void* refcon, void* frame, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
    auto* c = static_cast<Collected*>(refcon);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->calls;
    // A drop leaves only its count behind. The round trip submits the same picture again, so
    // recording the drop would add a second entry and shift later indexes away from their picture
    // numbers.
    if (status == noErr && (flags & kVTEncodeInfo_FrameDropped) && !sample) return;  // handed in again
    c->statuses.push_back(status);
    c->flags.push_back(flags);
    c->refcons.push_back(reinterpret_cast<intptr_t>(frame));
    if (sample) c->samples.push_back(sample);
}

struct SizeCase {
    const char* name;
    // Picks the codec, the profile asked for, and the format name given to ffprobe and the
    // decoder.
    bool hevc;
    int inW, inH;      // pictures handed in
    int outW, outH;    // session size
};

class SessionRoundTrip : public ::testing::TestWithParam<SizeCase> {};

// 800 kbit/s (units of 1,024 bit/s), 15 fps, 2 s between key frames: the
// settings the facade uses by default.
constexpr int kKbps = 800, kFps = 15, kIntervalSeconds = 2, kFrames = 90;

// Encodes 90 pictures, 6 s at 15 fps, and then checks the result in stages: the samples
// themselves, key frames, size and profile, decoded colours, and rates. Later stages index by
// picture number, so the counts are asserted before the loops that use them.
TEST_P(SessionRoundTrip, DecodesWithSizeProfileKeysColoursAndRates) {
    const SizeCase c = GetParam();
    // Declared before the session so that it is destroyed after it; the session holds its address.
    Collected got;
    VTCompressionSessionRef session;
    ASSERT_EQ(noErr, VTCompressionSessionCreate(nullptr, c.outW, c.outH,
                                                c.hevc ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264, nullptr,
                                                nullptr, nullptr, collect, &got, &session));
    if (c.hevc) {
        ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel,
                                              VTPropertyValue::String(kVTProfileLevel_HEVC_Main_AutoLevel)));
    } else {
        ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel,
                                              VTPropertyValue::String(kVTProfileLevel_H264_Baseline_AutoLevel)));
        ASSERT_EQ(noErr,
                  VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, VTPropertyValue::Boolean(true)));
    }
    // Without reordering, pictures leave in the order they went in. The checks by index and the
    // equality of decoding and presentation times depend on it.
    ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_AllowFrameReordering,
                                          VTPropertyValue::Boolean(false)));
    // 800 * 1024 is 819,200 bit/s.
    ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate,
                                          VTPropertyValue::Number(kKbps * 1024)));
    // A pair of bytes and seconds: 800 * 256 is 204,800 bytes in one second, or 1,638,400 bit/s,
    // twice the average rate.
    ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_DataRateLimits,
                                          VTPropertyValue::Array({kKbps * 256.0, 1})));
    // 2 s at 15 fps is 30 pictures.
    ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_MaxKeyFrameInterval,
                                          VTPropertyValue::Number(kIntervalSeconds * kFps)));
    ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_ExpectedFrameRate,
                                          VTPropertyValue::Number(kFps)));
    ASSERT_EQ(noErr, VTCompressionSessionPrepareToEncodeFrames(session));

    for (int i = 0; i < kFrames; ++i) {
        auto picture = facadetest::pattern_buffer(i, c.inW, c.inH, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
        ASSERT_TRUE(picture);
        VTEncodeInfoFlags flags = 0;
        // A picture dropped by a full queue is handed in again, as a
        // camera would hand the next one, so the stream stays complete.
        for (int attempt = 0; attempt < 4000; ++attempt) {
            // Times are whole milliseconds rounded down: 0, 66, 133, 200. The context is i + 1 so
            // that picture 0 does not carry a null pointer.
            ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(session, picture, CMTimeMake(i * 1000 / kFps, 1000),
                                                             CMTimeMake(1, kFps), nullptr,
                                                             reinterpret_cast<void*>(intptr_t(i + 1)), &flags));
            if (!(flags & kVTEncodeInfo_FrameDropped)) break;
            // 4,000 attempts at 5 ms bound the wait for one picture to about 20 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // If the attempts run out, FrameDropped is still set and this comparison fails.
        EXPECT_EQ(kVTEncodeInfo_Asynchronous, flags);
    }
    // An invalid time asks for all pending pictures. It has to come before Invalidate, which
    // discards those still queued.
    ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
    VTCompressionSessionInvalidate(session);

    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(size_t(kFrames), got.samples.size());
    // Clearing the lowest bit rounds down to even, so 641x361 is coded as 640x360; 4:2:0 chroma
    // halves both dimensions.
    const int codedW = c.outW & ~1, codedH = c.outH & ~1;
    const int keyint = kIntervalSeconds * kFps;
    std::vector<bool> keyBySample;
    for (int i = 0; i < kFrames; ++i) {
        const auto& s = got.samples[i];
        EXPECT_EQ(noErr, got.statuses[i]);
        EXPECT_EQ(intptr_t(i + 1), got.refcons[i]) << "source-frame context of sample " << i;
        // Presentation order out, decoding time equal to presentation time.
        EXPECT_EQ(i * 1000 / kFps, CMSampleBufferGetPresentationTimeStamp(s).value);
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(s).value, CMSampleBufferGetDecodeTimeStamp(s).value);
        const auto dims = CMVideoFormatDescriptionGetDimensions(CMSampleBufferGetFormatDescription(s));
        EXPECT_EQ(codedW, dims.width);
        EXPECT_EQ(codedH, dims.height);
        // A sample is a key frame unless it carries NotSync; kept to compare with the decoder's
        // view below.
        keyBySample.push_back(!facadetest::sample_not_sync(s));
    }

    testutil::TempDir dir("vt");
    const std::string path = dir.file(c.hevc ? "out.h265" : "out.h264");
    const Bytes stream = facadetest::annexb_from_samples(got.samples, c.hevc);
    ASSERT_TRUE(testutil::write_file(path, stream));
    // The file is a bare elementary stream without a container, so the format is named to the
    // tools explicitly.
    const std::string fmt = c.hevc ? "hevc" : "h264";

    // The decoder's own view of the key frames matches NotSync exactly,
    // and key frames come every interval x fps pictures.
    const std::vector<bool> keys = testutil::ffprobe_key_flags(path, "-f " + fmt);
    ASSERT_EQ(size_t(kFrames), keys.size());
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(keys[i], keyBySample[i]) << "NotSync disagrees with the decoder at sample " << i;
        // With an interval of 30, pictures 0, 30 and 60 must be key frames and no others.
        EXPECT_EQ(i % keyint == 0, bool(keys[i])) << "key frame spacing at picture " << i;
    }

    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(path, w, h, "-f " + fmt));
    EXPECT_EQ(codedW, w);
    EXPECT_EQ(codedH, h);
    auto probe = testutil::run_command("ffprobe -v error -f " + fmt + " -i " + testutil::shell_quote(path) +
                                       " -show_entries stream=profile -of csv=p=0");
    ASSERT_EQ(0, probe.exitCode) << probe.err;
    if (c.hevc) {
        EXPECT_NE(std::string::npos, probe.out.find("Main")) << probe.out;
    } else {
        // A substring search also accepts a longer name such as Constrained Baseline.
        EXPECT_NE(std::string::npos, probe.out.find("Baseline")) << probe.out;
    }

    // Colours: every decoded picture against the pattern at the session
    // size (chroma swapped or misplaced costs far more than this bound).
    Bytes yuv;
    std::string log;
    ASSERT_TRUE(facadetest::decode_video(path, fmt, &yuv, &log)) << log;
    // Planar 4:2:0 is luma followed by two quarter-size chroma planes: 640x360 gives 230,400 + 2 *
    // 57,600, or 345,600 bytes a picture.
    const size_t ySize = size_t(codedW) * codedH, cSize = size_t(codedW / 2) * (codedH / 2);
    ASSERT_EQ(size_t(kFrames) * (ySize + 2 * cSize), yuv.size());
    // Starting values for a running minimum, so one bad picture fails the test where an average
    // might hide it.
    double worstY = 99, worstC = 99;
    for (int i = 0; i < kFrames; ++i) {
        // The reference at the session size, cropped to the coded size.
        const Bytes full = facadetest::pattern_i420(i, c.outW, c.outH);
        // The pattern's chroma rounds up, the coded chroma down: a width of 641 has 321 chroma
        // columns against 320 coded, and the last column is left out.
        const int cw = (c.outW + 1) / 2, ch = (c.outH + 1) / 2;
        Bytes ref(ySize + 2 * cSize);
        for (int y = 0; y < codedH; ++y) {
            // Copied row by row because the row lengths differ for odd sizes, 641 bytes in the
            // source against 640 in the reference.
            std::copy_n(full.begin() + size_t(y) * c.outW, codedW, ref.begin() + size_t(y) * codedW);
        }
        for (int p = 0; p < 2; ++p) {
            // Skips the full luma plane and, for the second chroma plane, the first one as well,
            // using the uncropped sizes.
            const size_t from = size_t(c.outW) * c.outH + size_t(p) * cw * ch;
            for (int y = 0; y < codedH / 2; ++y) {
                std::copy_n(full.begin() + from + size_t(y) * cw, codedW / 2,
                            ref.begin() + ySize + p * cSize + size_t(y) * (codedW / 2));
            }
        }
        const uint8_t* pic = yuv.data() + size_t(i) * (ySize + 2 * cSize);
        worstY = std::min(worstY, facadetest::psnr(pic, ref.data(), ySize));
        // Both chroma planes are compared in one run, which works because they are adjacent in the
        // decoded picture and in the reference.
        worstC = std::min(worstC, facadetest::psnr(pic + ySize, ref.data() + ySize, 2 * cSize));
    }
    // Both bounds are in decibels, where higher means closer to the reference.
    EXPECT_GT(worstY, 28.0);
    EXPECT_GT(worstC, 30.0);

    // Rates: the average near the asked bit/s, no one-second window above
    // the data-rate limit (bytes per second).
    std::vector<size_t> bytesPerSample;
    size_t total = 0;
    for (const auto& s : got.samples) {
        bytesPerSample.push_back(CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(s)));
        total += bytesPerSample.back();
    }
    // 90 / 15 is 6 s.
    const double seconds = double(kFrames) / kFps;
    const double average = total * 8 / seconds;
    // The accepted range is 491,520 to 1,024,000 bit/s around the 819,200 asked for.
    EXPECT_GT(average, kKbps * 1024 * 0.6) << "average bit/s";
    EXPECT_LT(average, kKbps * 1024 * 1.25) << "average bit/s";
    // Slides a window of 15 pictures forward one at a time, with starts from 0 to 75, so a burst
    // across a second boundary is caught too.
    for (int first = 0; first + kFps <= kFrames; ++first) {
        size_t window = 0;
        for (int i = first; i < first + kFps; ++i) window += bytesPerSample[i];
        EXPECT_LE(window, size_t(kKbps * 256)) << "one-second window from picture " << first;
    }
}

// The generator at the end appends each case's name to the test name. GoogleTest accepts only
// letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SessionRoundTrip,
    ::testing::Values(SizeCase{"h264_720p", false, 1280, 720, 1280, 720},
                      SizeCase{"h264_720p_to_360p", false, 1280, 720, 640, 360},
                      SizeCase{"h264_odd_641x361", false, 641, 361, 641, 361},
                      SizeCase{"h265_720p", true, 1280, 720, 1280, 720},
                      SizeCase{"h265_720p_to_360p", true, 1280, 720, 640, 360},
                      SizeCase{"h265_odd_641x361", true, 641, 361, 641, 361}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Creation and property errors: what the session refuses, and the status.
TEST(VideoToolboxSession, RefusesBadSizesCodecsAndProperties) {
    // Stays empty throughout: no picture is accepted in this test, and the final check on calls
    // relies on that.
    Collected got;
    VTCompressionSessionRef session;
    EXPECT_NE(noErr, VTCompressionSessionCreate(nullptr, 0, 0, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                                collect, &got, &session));
    // A refused creation must leave no session behind.
    EXPECT_FALSE(session);
    EXPECT_NE(noErr, VTCompressionSessionCreate(nullptr, 640, 360, 0x6d703476 /* 'mp4v' */, nullptr, nullptr,
                                                nullptr, collect, &got, &session));
    ASSERT_EQ(noErr, VTCompressionSessionCreate(nullptr, 320, 240, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                                collect, &got, &session));
    struct Case {
        CFStringRef key;
        VTPropertyValue value;
        bool accepted;
    };
    // Cases refused on this H.264 session include an HEVC profile, values of the wrong type,
    // numbers out of range, a rate limit without its seconds or with zero seconds, and an unknown
    // key. The last two rows show that the same rate keys do take valid values; 75,000 bytes in 1
    // s is 600,000 bit/s, twice the average set just before.
    const Case cases[] = {
        {kVTCompressionPropertyKey_ProfileLevel, VTPropertyValue::String(kVTProfileLevel_HEVC_Main_AutoLevel), false},
        {kVTCompressionPropertyKey_ProfileLevel, VTPropertyValue::Number(1), false},
        {kVTCompressionPropertyKey_RealTime, VTPropertyValue::Number(1), false},
        {kVTCompressionPropertyKey_AverageBitRate, VTPropertyValue::Number(-5), false},
        {kVTCompressionPropertyKey_AverageBitRate, VTPropertyValue::Number(4.0e9), false},
        {kVTCompressionPropertyKey_DataRateLimits, VTPropertyValue::Array({1000}), false},
        {kVTCompressionPropertyKey_DataRateLimits, VTPropertyValue::Array({1000, 0}), false},
        {kVTCompressionPropertyKey_MaxKeyFrameInterval, VTPropertyValue::Number(0), false},
        {kVTCompressionPropertyKey_ExpectedFrameRate, VTPropertyValue::Number(1000), false},
        {"NoSuchProperty", VTPropertyValue::Boolean(true), false},
        {kVTCompressionPropertyKey_AverageBitRate, VTPropertyValue::Number(300000), true},
        {kVTCompressionPropertyKey_DataRateLimits, VTPropertyValue::Array({75000, 1}), true},
    };
    for (const auto& c : cases) {
        const OSStatus st = VTSessionSetProperty(session, c.key, c.value);
        // Compares only success or failure, so a refusal may use a different status for each
        // property.
        EXPECT_EQ(c.accepted, st == noErr) << c.key << " status " << st;
    }
    VTCompressionSessionInvalidate(session);
    auto picture = facadetest::pattern_buffer(0, 320, 240, kCVPixelFormatType_420YpCbCr8Planar);
    // An invalidated session and a null one must give the same status, and neither may reach the
    // callback.
    EXPECT_EQ(kVTInvalidSessionErr,
              VTCompressionSessionEncodeFrame(session, picture, kCMTimeZero, kCMTimeInvalid, nullptr, nullptr, nullptr));
    EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionEncodeFrame(nullptr, picture, kCMTimeZero, kCMTimeInvalid,
                                                                    nullptr, nullptr, nullptr));
    EXPECT_EQ(0, got.calls.load());
}

// A full queue drops the picture: status 0, FrameDropped, no sample; and
// once invalidated, nothing more is called back even with pictures queued.
namespace {
// Shared between the test thread and slow_collect. While release is false, a callback stays inside
// slow_collect and holds up the ones behind it; afterInvalidate marks the moment from which any
// new callback counts as late.
struct Slow {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0}, drops{0}, samples{0};
    std::atomic<bool> afterInvalidate{false};
    std::atomic<int> lateCalls{0};
};
// Updates the counters before it starts waiting, so the test can see that a callback has begun
// while it is still blocked. Lateness is judged on entry, so a callback that began earlier and is
// merely finishing does not count.
void slow_collect(void* refcon, void*, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
    auto* s = static_cast<Slow*>(refcon);
    if (s->afterInvalidate.load()) ++s->lateCalls;
    ++s->calls;
    if (status == noErr && (flags & kVTEncodeInfo_FrameDropped) && !sample) ++s->drops;
    if (sample) ++s->samples;
    while (!s->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

// Has two phases on one session. The first overfills the queue and balances drops against samples;
// the second blocks a callback again and invalidates with pictures still queued.
TEST(VideoToolboxSession, BoundedQueueDropsAndNoCallbackAfterInvalidate) {
    Slow slow;
    VTCompressionSessionRef session;
    ASSERT_EQ(noErr, VTCompressionSessionCreate(nullptr, 160, 120, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                                slow_collect, &slow, &session));
    // Lets picture 0 come out without waiting for later ones; the loop below stops after it until
    // its callback has begun.
    VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, VTPropertyValue::Boolean(true));
    auto picture = facadetest::pattern_buffer(0, 160, 120, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    int dropped = 0;
    // The first callback blocks the output thread, so the queue fills.
    for (int i = 0; i < kVTSessionQueueLimit + 10; ++i) {
        VTEncodeInfoFlags flags = 0;
        ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(session, picture, CMTimeMake(i, 30), kCMTimeInvalid, nullptr,
                                                         nullptr, &flags));
        if (flags & kVTEncodeInfo_FrameDropped) ++dropped;
        // Goes on only once the callback for picture 0 is blocked. Before that, the output thread
        // could still drain the queue and the number of drops would be unpredictable.
        if (i == 0) {
            ASSERT_TRUE(testutil::wait_for([&] { return slow.calls.load() == 1; }, 20000));
        }
    }
    // Picture 0 has left the queue, so limit + 9 pictures compete for limit places and at least 9
    // must be dropped.
    EXPECT_GE(dropped, 9);
    // Has to precede CompleteFrames, which waits for callbacks that cannot return while release is
    // false.
    slow.release.store(true);
    ASSERT_EQ(noErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
    // A drop is reported twice, in the flags of the encode call and through the callback, and both
    // counts must agree. The pictures not dropped must each have produced a sample.
    EXPECT_EQ(dropped, slow.drops.load());
    EXPECT_EQ(kVTSessionQueueLimit + 10 - dropped, slow.samples.load());

    // Queue pictures behind a blocked callback, then invalidate: the one
    // running finishes, the queued ones never call back.
    slow.release.store(false);
    const int before = slow.calls.load();
    for (int i = 0; i < 5; ++i) {
        VTCompressionSessionEncodeFrame(session, picture, CMTimeMake(100 + i, 30), kCMTimeInvalid, nullptr, nullptr,
                                        nullptr);
    }
    // One callback is now blocked and the other pictures are still waiting behind it.
    ASSERT_TRUE(testutil::wait_for([&] { return slow.calls.load() == before + 1; }, 20000));
    // Another thread has to set release because this one is about to enter Invalidate while a
    // callback is still blocked. The 50 ms delay lets Invalidate start first.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        slow.release.store(true);
    });
    VTCompressionSessionInvalidate(session);
    // Set only after Invalidate has returned; set earlier, it could count a callback that was
    // still allowed.
    slow.afterInvalidate.store(true);
    releaser.join();
    // Gives a stray callback time to show up before the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, slow.lateCalls.load());
    EXPECT_EQ(before + 1, slow.calls.load());
}

// Released from inside its own output callback: the thread finishes that
// callback, calls no other, and nothing is used after it is gone.
struct SelfRelease {
    // The reference the callback gives up. The test thread works through its own copy, so the two
    // do not touch this member at the same time.
    VTCompressionSessionRef session;
    std::atomic<int> calls{0};
    // Holds the first callback until the test has dropped its copy, so that the reset inside the
    // callback really is the last release.
    std::atomic<bool> go{false};
    std::atomic<bool> released{false};
};
// Acts on the first call only. Later calls would just raise the counter, which is enough to make
// the final check fail.
void release_in_callback(void* refcon, void*, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef) {
    auto* s = static_cast<SelfRelease*>(refcon);
    if (++s->calls != 1) return;
    while (!s->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->session.reset();  // the last reference
    // Lives in the test's struct and not in the session, so it can still be written after the
    // session reference is gone.
    s->released.store(true);
}

TEST(VideoToolboxSession, ReleasedInsideItsOwnCallback) {
    // Must outlive the callback thread's last access, the store to released, which the test waits
    // for before it returns.
    SelfRelease s;
    ASSERT_EQ(noErr, VTCompressionSessionCreate(nullptr, 160, 120, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                                release_in_callback, &s, &s.session));
    VTSessionSetProperty(s.session, kVTCompressionPropertyKey_RealTime, VTPropertyValue::Boolean(true));
    VTCompressionSessionRef mine = s.session;  // pictures are queued through a second reference
    auto picture = facadetest::pattern_buffer(0, 160, 120, kCVPixelFormatType_420YpCbCr8Planar);
    // Several pictures, so that some are still queued behind the blocked callback when the session
    // is released.
    for (int i = 0; i < 5; ++i) {
        VTCompressionSessionEncodeFrame(mine, picture, CMTimeMake(i, 30), kCMTimeInvalid, nullptr, nullptr, nullptr);
    }
    // The callback must already be running before mine is dropped; only then does the release take
    // place inside it.
    ASSERT_TRUE(testutil::wait_for([&] { return s.calls.load() >= 1; }, 20000));
    mine.reset();  // now the callback holds the last reference
    s.go.store(true);
    ASSERT_TRUE(testutil::wait_for([&] { return s.released.load(); }, 20000));
    // Leaves time for a wrongly delivered second callback to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, s.calls.load()) << "no callback after the release";
}

}  // namespace

// ForceKeyFrame makes exactly the pictures that carry it key frames, with
// either codec; a value of another type is refused and the picture not taken.
TEST(VideoToolboxSession, ForceKeyFrameMakesThatPictureAKeyFrame) {
    for (CMVideoCodecType codec : {kCMVideoCodecType_H264, kCMVideoCodecType_HEVC}) {
        Collected got;
        VTCompressionSessionRef session;
        ASSERT_EQ(noErr, VTCompressionSessionCreate(nullptr, 320, 240, codec, nullptr, nullptr, nullptr, collect, &got,
                                                    &session));
        // An interval of 100 exceeds the 14 pictures sent, so apart from picture 0 no key frame is
        // due by spacing.
        ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_MaxKeyFrameInterval,
                                              VTPropertyValue::Number(100)));
        // Zero latency: each picture comes out before the next goes in.
        ASSERT_EQ(noErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, VTPropertyValue::Boolean(true)));
        const VTEncodeFrameProperties force = {{kVTEncodeFrameOptionKey_ForceKeyFrame, VTPropertyValue::Boolean(true)}};
        const VTEncodeFrameProperties noForce = {{kVTEncodeFrameOptionKey_ForceKeyFrame, VTPropertyValue::Boolean(false)}};
        const VTEncodeFrameProperties wrongType = {{kVTEncodeFrameOptionKey_ForceKeyFrame, VTPropertyValue::Number(1)}};
        auto picture = facadetest::pattern_buffer(0, 320, 240, kCVPixelFormatType_420YpCbCr8Planar);
        // Sent before the loop: had this picture been taken, there would be 15 samples instead of
        // 14 and the indexes would be off by one.
        EXPECT_EQ(kVTParameterErr, VTCompressionSessionEncodeFrame(session, picture, kCMTimeZero, kCMTimeInvalid,
                                                                   &wrongType, nullptr, nullptr));
        // 5 and 6 are neighbours, which shows that a forced key frame can directly follow another;
        // 11 stands alone.
        const std::set<int> forced = {5, 6, 11};
        for (int i = 0; i < 14; ++i) {
            // Pictures that are not forced alternate between an explicit false and no properties
            // at all: 7 gets noForce, 8 gets null. Neither may produce a key frame.
            const VTEncodeFrameProperties* props = forced.count(i) ? &force : (i % 2 ? &noForce : nullptr);
            picture = facadetest::pattern_buffer(i, 320, 240, kCVPixelFormatType_420YpCbCr8Planar);
            ASSERT_EQ(noErr, VTCompressionSessionEncodeFrame(session, picture, CMTimeMake(i, 15), kCMTimeInvalid,
                                                             props, nullptr, nullptr));
            // One at a time: nothing dropped.
            for (int w = 0; w < 2000 && got.calls.load() <= i; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
        VTCompressionSessionInvalidate(session);
        std::lock_guard<std::mutex> lock(got.mutex);
        // Asserted before the loop, which indexes samples by picture number.
        ASSERT_EQ(got.samples.size(), 14u);
        for (int i = 0; i < 14; ++i)
            EXPECT_EQ(!facadetest::sample_not_sync(got.samples[size_t(i)]), i == 0 || forced.count(i) > 0)
                << (codec == kCMVideoCodecType_HEVC ? "H.265" : "H.264") << " picture " << i;
    }
}
