// The buffer routing centre: codec choice, which encoded frames reach the
// publisher (wedge, publisher gone, status, NotSync), encoder start without
// a size or with an audio-only push, pictures and PCM routed end to end
// into samples Debian's ffmpeg decodes, and restarts across background and
// foreground during a push.
#include "routing/ZRVKDataDistributeCenter.h"

#include "encoding/ZRVKHardEncodeVideo.h"
#include "livekit_test_env.h"
#include "test_util.h"
#include "zrvk_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

namespace {

using facadetest::Bytes;
using facadetest::RecordingReceiver;

// Model names are compared as a family plus two numbers, not as text: "iphone10,1" sorts before
// "iphone9,1" as a string yet is not below it, and "iphone9,2" is below "iphone9,10". Letter case
// is ignored. A different family, a missing second number, trailing characters or a number beyond
// 32 bits all answer false, so an unknown device counts as not below.
TEST(DeviceModel, BelowModelComparesNumbersOfTheSameForm) {
    struct Case {
        const char* device;
        const char* model;
        bool below;
    };
    const Case cases[] = {
        {"iphone8,4", "iphone9,1", true},   {"iphone9,1", "iphone9,1", false}, {"iphone10,1", "iphone9,1", false},
        {"iphone9,2", "iphone9,10", true},  {"iPhone7,2", "iphone9,1", true},  {"ipad6,1", "iphone9,1", false},
        {"", "iphone9,1", false},           {"iphone9", "iphone9,1", false},   {"iphone8,4", "iphone9,1x", false},
        {"iphone99999999999,1", "iphone9,1", false},
    };
    for (const auto& c : cases) {
        ZRVKToolDeviceModel::setDeviceModel(c.device);
        EXPECT_EQ(c.below, ZRVKToolDeviceModel::isDeviceBelowModel(c.model)) << c.device << " vs " << c.model;
    }
    // The model is shared by the whole process, so the last row's value would otherwise carry over
    // into later tests.
    ZRVKToolDeviceModel::setDeviceModel("");
}

// Disabling sets codec 0, while a refused request leaves the earlier codec alone: at version 11 an
// "iphone8,4" ends at 0 when it began at 0 and at 1 when it began at 1. The model limit is
// inclusive, as "iphone9,1" itself is accepted.
TEST(RoutingCentre, EnableHEVCByVersionAndModel) {
    struct Case {
        bool enable;
        double version;
        const char* model;
        uint64_t before, after;
    };
    const Case cases[] = {
        {false, 12, "iphone10,1", 1, 0}, {true, 10, "iphone10,1", 0, 0}, {true, 10.3, "iphone10,1", 1, 1},
        {true, 11, "iphone10,1", 0, 1},  {true, 11, "iphone9,1", 0, 1},  {true, 11, "iphone8,4", 0, 0},
        {true, 11, "iphone8,4", 1, 1},   {true, 12, "", 0, 1},
    };
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    for (const auto& c : cases) {
        // Has to come before the setters below, because it puts back version 12, an empty model
        // and codec 0 and would wipe out the row's values.
        facadetest::reset_routing_centre();
        ZRVKToolDeviceModel::setPlatformVersion(c.version);
        ZRVKToolDeviceModel::setDeviceModel(c.model);
        centre->setVideoCodecType(c.before);
        centre->enableHEVC(c.enable);
        EXPECT_EQ(c.after, centre->videoCodecType()) << c.enable << " " << c.version << " " << c.model;
    }
    facadetest::reset_routing_centre();
}

CMSampleBufferRef encoded_sample(int notSync) {  // -1: no attachments; 0/1: NotSync with that value
    CMBlockBufferRef block;
    // A four-byte length of 2 followed by two payload bytes; the prefix size has to agree with the
    // 4 given to the format description below.
    const uint8_t data[] = {0, 0, 0, 2, 0x65, 0x88};
    CMBlockBufferCreateWithMemoryBlock(nullptr, data, sizeof data, nullptr, nullptr, 0, sizeof data, 0, &block);
    const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1e}, pps[] = {0x68, 0xce};
    const uint8_t* sets[] = {sps, pps};
    const size_t sizes[] = {sizeof sps, sizeof pps};
    CMFormatDescriptionRef format;
    CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &format);
    // The duration is left invalid; presentation and decode time are both 40/1000 s, so the sample
    // sits at 40 ms with no reordering.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(40, 1000), CMTimeMake(40, 1000)};
    CMSampleBufferRef sample;
    CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, format, 1, 1, &timing, 0, nullptr, &sample);
    // With 0 the attachment exists but holds false, which differs from -1, where there is none.
    // The routing test needs both, since the key-frame decision goes by presence and not by value.
    if (notSync >= 0) sample->set_attachment(kCMSampleAttachmentKey_NotSync, notSync == 1);
    return sample;
}

// Calls the encoder's output callback directly, so no encoder runs and each row changes one
// condition. Delivery needs the wedge on, a living publisher and status 0.
TEST(RoutingCentre, EncodedVideoReachesThePublisherOnlyWhenItShould) {
    struct Case {
        const char* name;
        bool wedge;
        bool publisherAlive;
        int32_t status;
        int notSync;
        // Passed to encoded_sample: -1 for no attachment, 0 or 1 for NotSync with that value.
        bool delivered;
        bool key;
    };
    const Case cases[] = {
        {"key_frame", true, true, 0, -1, true, true},
        {"inter_frame", true, true, 0, 1, true, false},
        {"not_sync_false_still_present", true, true, 0, 0, true, false},
        {"wedge_off", false, true, 0, -1, false, false},
        {"publisher_gone", true, false, 0, -1, false, false},
        {"error_status", true, true, -12911, -1, false, false},
    };
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    for (const auto& c : cases) {
        auto receiver = facadetest::reset_routing_centre();
        // Created anew for each row, so the count at the end of the row is not raised by the error
        // line of another one.
        zrvk::LogCapture capture;
        centre->setVideoPushStreamWedge(c.wedge);
        if (!c.publisherAlive) receiver.reset();  // the routing centre holds it weakly
        centre->videoEncodedFrame(nullptr, c.status, 0, encoded_sample(c.notSync));
        centre->videoEncodedFrame(nullptr, 0, 0, nullptr);  // no sample at all: nothing, no crash
        // In the publisher_gone row there is no receiver left to ask; that row only shows that the
        // call survives and logs no error.
        if (receiver) {
            const auto video = receiver->video();
            // Exactly one, not at least one: the call without a sample must not add a second
            // delivery.
            ASSERT_EQ(c.delivered ? 1u : 0u, video.size()) << c.name;
            if (c.delivered) {
                EXPECT_EQ(c.key, video[0].keyFrame) << c.name;
            }
        }
        // A failing status is logged once with its number. For status 0 the text searched for ends
        // in "status:0" and must be absent, although the calls did pass 0.
        EXPECT_EQ(c.status != 0 ? 1u : 0u, capture.Count("videoEncodedFrame status:" + std::to_string(c.status)))
            << c.name;
    }
    facadetest::reset_routing_centre();
}

// Pictures and PCM through the whole routing centre, pictures paced like a
// fast camera (the session drops pictures that find its queue full).
void feed(int pictures, int width, int height, int audioBuffers) {
    // Times start at 0 in every call and step by whole milliseconds: 0, 66, 133, 200. Pictures are
    // sent 20 ms apart, so 45 of them cover 3 s of stream time in about 0.9 s. All PCM follows the
    // pictures, 1024 samples (about 23 ms) per buffer.
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    const auto asbd = facadetest::pcm_format(44100, 1, 16);
    for (int i = 0; i < pictures; ++i) {
        centre->videoBufferInput(
            facadetest::pattern_buffer(i, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange),
            CMTimeMake(i * 1000 / 15, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < audioBuffers; ++i) {
        centre->audioBufferInput(
            facadetest::pcm_sample(facadetest::pcm_sine(44100, 1, 16, i * 1024, 1024), asbd, i * 1024));
    }
}

TEST(RoutingCentre, StartWithoutSizeOrBitrateRangeStartsNoVideo) {
    struct Case {
        const char* name;
        bool videoWedge, audioWedge;
        CGSize size;
        int32_t kbps;
        const char* line;
        bool audioEncodes;
    };
    const Case cases[] = {
        // No size: no video session, so no new audio encoder for a video push...
        {"no_size_audio_and_video", true, true, {0, 0}, 800, "VTCompressionSessionCreate failed. ret=", false},
        // ...but an audio-only push still gets its audio encoder.
        {"no_size_audio_only", false, true, {0, 0}, 800, "VTCompressionSessionCreate failed. ret=", true},
        {"bitrate_overflows", true, true, {320, 240}, INT32_MAX / 1024 + 1, "out of range", false},
    };
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    for (const auto& c : cases) {
        auto receiver = facadetest::reset_routing_centre();
        zrvk::LogCapture capture;
        centre->setVideoPushStreamWedge(c.videoWedge);
        centre->setAudioPushStreamWedge(c.audioWedge);
        centre->setVideoEncoderOutputSize(c.size);
        centre->setVideoEncoderBitrate(c.kbps);
        centre->startEncoder();
        // False for the audio-only row as well: the result speaks for the video session, so it
        // cannot be used to tell whether audio is being encoded.
        EXPECT_FALSE(centre->crateEncodeRet()) << c.name;
        EXPECT_EQ(1u, capture.Count(c.line)) << c.name;
        // Input is fed although the start failed, to show that pictures without a session are
        // dropped quietly. Where audio does run, each 1024-sample buffer gives one encoded frame,
        // hence 3 for 3.
        feed(5, 320, 240, 3);
        centre->stopEncoder();
        EXPECT_EQ(0u, receiver->video_count()) << c.name;
        EXPECT_EQ(c.audioEncodes ? 3u : 0u, receiver->audio_count()) << c.name;
    }
    facadetest::reset_routing_centre();
}

// Decodes the routed samples with ffmpeg: count and size.
void expect_decodes(const std::vector<RecordingReceiver::Video>& video, bool hevc, int width, int height,
                    size_t count) {
    // An ASSERT in this helper only leaves the helper; the calling test carries on. The count is
    // checked first because video[0] is read next.
    ASSERT_EQ(count, video.size());
    ASSERT_TRUE(video[0].keyFrame);
    std::vector<CMSampleBufferRef> samples;
    for (const auto& v : video) {
        samples.push_back(v.sample);
        EXPECT_EQ(hevc ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264,
                  CMFormatDescriptionGetMediaSubType(CMSampleBufferGetFormatDescription(v.sample)));
        // The flag handed to the publisher must agree with the sample's own attachment, as either
        // may be used to find a key frame.
        EXPECT_EQ(v.keyFrame, !facadetest::sample_not_sync(v.sample));
    }
    testutil::TempDir dir("route");
    const std::string path = dir.file("v.es");
    ASSERT_TRUE(testutil::write_file(path, facadetest::annexb_from_samples(samples, hevc)));
    Bytes yuv;
    std::string log;
    ASSERT_TRUE(facadetest::decode_video(path, hevc ? "hevc" : "h264", &yuv, &log)) << log;
    // A 4:2:0 picture takes width * height * 3 / 2 bytes: 320x240 gives 115200, and 45 pictures
    // give 5184000. A lost picture or a wrong size changes the total; picture content is not
    // compared.
    EXPECT_EQ(count * size_t(width) * height * 3 / 2, yuv.size());
}

TEST(RoutingCentre, PicturesAndPcmComeBackAsDecodableSamplesAndAdts) {
    for (bool hevc : {false, true}) {
        auto receiver = facadetest::reset_routing_centre();
        auto centre = ZRVKDataDistributeCenter::sharedInstance();
        zrvk::LogCapture capture;
        centre->setVideoPushStreamWedge(true);
        centre->setAudioPushStreamWedge(true);
        centre->setVideoEncoderOutputSize(CGSize{320, 240});
        // Must precede startEncoder, since a codec change during a push waits for the next one.
        // The reset left version 12 and no model, which enableHEVC accepts.
        centre->enableHEVC(hevc);
        centre->startEncoder();
        ASSERT_TRUE(centre->crateEncodeRet());
        // Pictures go in at 640x480 while the output is set to 320x240, so this also covers
        // scaling.
        feed(45, 640, 480, 20);
        // Stopping brings out the pictures the encoder still holds back, so the exact counts below
        // are valid only after it returns.
        centre->stopEncoder();
        expect_decodes(receiver->video(), hevc, 320, 240, 45);
        EXPECT_EQ(20u, receiver->audio_count());
        // Each line once per pass: every set-up step succeeded a single time, and both encoders
        // were already destroyed when stopEncoder returned.
        for (const char* line : {"set realtime  return: 0", "set profile   return: 0", "set framerate return: 0",
                                 "start encode  return: 0", "-[ZRVKHardEncodeVideo dealloc]",
                                 "-[ZRVKHardEncodeAudio dealloc]"}) {
            EXPECT_EQ(1u, capture.Count(line)) << line << (hevc ? " (H.265)" : " (H.264)");
        }
    }
    facadetest::reset_routing_centre();
}

// Of the 25 pictures fed in the first push, 10 come before the background, 5 are lost in it and 10
// follow the return, which makes the 20 expected in one H.264 stream at 320x240.
TEST(RoutingCentre, BackgroundAndForegroundDuringAPushKeepThePushCodecAndSize) {
    auto receiver = facadetest::reset_routing_centre();
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    zrvk::LogCapture capture;
    centre->setVideoPushStreamWedge(true);
    centre->setAudioPushStreamWedge(true);
    centre->setVideoEncoderOutputSize(CGSize{320, 240});
    centre->startEncoder();
    feed(10, 320, 240, 2);

    // Mid-push changes...
    centre->enableHEVC(true);
    centre->setVideoEncoderOutputSize(CGSize{640, 360});
    ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationWillResignActiveNotification);
    // The log text says that the encoder is closed in the background. It can be checked at once
    // because the notification is handled before the post returns.
    EXPECT_EQ(1u, capture.Count("后台关闭编码器"));
    const size_t beforeBackground = receiver->video_count();
    feed(5, 320, 240, 2);  // in the background nothing is encoded
    EXPECT_EQ(beforeBackground, receiver->video_count());
    // Still the 2 from the first feed; the background stops audio too.
    EXPECT_EQ(2u, receiver->audio_count());

    // ...do not reach the stream at the return to the foreground.
    ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationDidBecomeActiveNotification);
    EXPECT_EQ(1u, capture.Count("回到前台重启编码器"));
    EXPECT_EQ(1u, capture.Count("apply at the next push"));
    feed(10, 320, 240, 0);
    centre->stopEncoder();
    expect_decodes(receiver->video(), false, 320, 240, 20);

    // The next push takes them.
    centre->setVideoPushStreamWedge(false);
    centre->setAudioPushStreamWedge(false);
    // Drops the 20 H.264 samples so that the next check sees only the H.265 push.
    receiver->clear();
    centre->setVideoPushStreamWedge(true);
    centre->startEncoder();
    feed(10, 320, 240, 0);
    centre->stopEncoder();
    expect_decodes(receiver->video(), true, 640, 360, 10);
    facadetest::reset_routing_centre();
}

TEST(HardEncodeVideo, EncodeFailureClosesTheSessionAndLaterFramesFailLoudly) {
    auto receiver = facadetest::reset_routing_centre();
    // The encoder below is made by hand, but its output still passes through the routing centre,
    // which forwards nothing while the wedge is off.
    ZRVKDataDistributeCenter::sharedInstance()->setVideoPushStreamWedge(true);
    zrvk::LogCapture capture;
    {
        ZRVKHardEncodeVideo encoder;
        ASSERT_TRUE(encoder.createEncodeSession(160, 120, 15, 300, 2));
        encoder.encodeSmapleBuffer(facadetest::pattern_buffer(0, 160, 120, kCVPixelFormatType_420YpCbCr8Planar),
                                   CMTimeMake(0, 1000));
        encoder.encodeSmapleBuffer(nullptr, CMTimeMake(66, 1000));  // refused picture: the session closes
        encoder.encodeSmapleBuffer(facadetest::pattern_buffer(2, 160, 120, kCVPixelFormatType_420YpCbCr8Planar),
                                   CMTimeMake(133, 1000));
        // One failure for the null picture and one for the valid picture after it, which finds the
        // session closed; the encoder does not reopen it by itself.
        EXPECT_EQ(2u, capture.Count("H264: VTCompressionSessionEncodeFrame failed with"));

        // Debug dump: bytes as written, with start codes where asked.
        testutil::TempDir dir("dump");
        ZRVKHardEncodeVideo dumper;
        // Written before openfile, so there is no file: the call logs one error and returns.
        dumper.writeH264Data("x", 1, true);
        EXPECT_EQ(1u, capture.Count("file null error, check if it open successed"));
        // Has to be set before openfile, which creates video.h264 in this folder.
        ZRVKCommonPrefs::sharedPrefs()->setDocumentsDirectory(dir.path());
        ZRVKHardEncodeVideo dumper2;
        dumper2.openfile();
        dumper2.writeH264Data("\x65\x88", 2, true);
        dumper2.writeH264Data("\x41", 1, false);
        // Closed before the file is read back, so that no bytes are still waiting in a buffer. The
        // true flag put 00 00 00 01 before 65 88; the false one added 41 alone.
        dumper2.closefile();
        ZRVKCommonPrefs::sharedPrefs()->setDocumentsDirectory("");
        EXPECT_EQ("00 00 00 01 65 88 41", testutil::hex(testutil::read_file(dir.file("video.h264"))));
    }
    // Counted after the inner block, when the encoder has been destroyed and can deliver nothing
    // more.
    EXPECT_EQ(1u, receiver->video_count()) << "the picture before the failure still comes out";
    facadetest::reset_routing_centre();
}

}  // namespace
