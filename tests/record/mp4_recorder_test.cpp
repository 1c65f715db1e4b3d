// The MP4 recorder fed as the session feeds it: frames of ffmpeg-made
// MPEG-TS files (Annex-B H.264, ADTS AAC) in file order. The recordings must
// hold every frame, decode like the source and keep audio and video in sync;
// failures reach the owner as events.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mp4_test_common.h"
#include "record/mp4_record_parse.h"
#include "record/MP4Recorder2.h"
#include "test_util.h"
#include "zrvk_core.h"
#include "zrvk_handle.h"

using mp4test::Bytes;
using mp4test::Packet;

namespace {

// A registered owner whose events the test collects.
class Owner {
public:
    // kind and value stay 0 when the event came without a parameter, so a 0 in them doesn't prove
    // that one was given.
    struct Event {
        int event;
        int kind;
        int64_t value;
    };

    // The callback context is the raw address of this object, so an Owner must stay where it was
    // built until the destructor has destroyed the handle. The mutex member already rules out
    // copying and moving.
    Owner() {
        Initialize(0);
        m_base = std::make_shared<BaseClass>("mp4rec");
        m_handle = HandleManager::GetHM()->Create(m_base);
        BaseSettings s{};
        s.name = const_cast<char*>("mp4rec");
        s.eventCB = &Owner::OnEvent;
        s.eventContext = this;
        core_init_base2(m_handle, &s, nullptr, m_handle);
    }
    // The handle goes before Cleanup, the reverse of the constructor. m_base is released only
    // after this body, so this object's own reference keeps weak pointers from Weak() alive until
    // then.
    ~Owner() {
        HandleManager::GetHM()->DestroyHandle(0, m_handle);
        Cleanup(0);
    }
    // Gives a recorder a reference that doesn't keep the owner alive. The last test needs this to
    // let the owner die before its recorder.
    std::weak_ptr<Object> Weak() const { return m_base; }
    // Waits for pending events, then copies the list. The wait must come before the lock: OnEvent
    // takes the same mutex, so waiting with it held would block the very callbacks being waited
    // for.
    std::vector<Event> Events() {
        core_test_wait_idle(5000);
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Goes through Events(), so each call waits for the queue first. An empty result is therefore
    // checked after pending events had their chance to arrive.
    std::vector<Event> Of(int event) {
        std::vector<Event> out;
        for (const Event& e : Events()) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }

private:
    // Static so that it fits the plain callback pointer; the object comes back through context.
    // The values are copied out here, and a null parameter gives zeros.
    static void OnEvent(int, EEvent event, const void* parameter, void* context) {
        auto* self = static_cast<Owner*>(context);
        const auto* p = static_cast<const event_param_t*>(parameter);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(Event{event, p ? p->kind : 0, p ? p->value : 0});
    }

    std::shared_ptr<BaseClass> m_base;
    int m_handle = 0;
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// Makes a three-second file: 75 pictures at 25 fps with a key frame at least every 25, mono AAC,
// or both. A failed ffmpeg run is only recorded with EXPECT, because ASSERT can't be used in a
// function that returns a value; the path comes back either way.
std::string MakeTs(const testutil::TempDir& dir, const std::string& name, const std::string& videoArgs,
                   bool audio, bool video = true) {
    std::string path = dir.file(name + ".ts");
    std::string args;
    if (video) args += "-f lavfi -i testsrc2=size=320x240:rate=25 ";
    if (audio) args += "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
    // Must follow the inputs: as an output option it ends the file at 3 seconds, while the
    // generated sources have no end of their own.
    args += "-t 3 ";
    if (video) args += "-c:v libx264 -g 25 " + videoArgs + " ";
    if (audio) args += "-c:a aac -b:a 64000 -ac 1 ";
    args += testutil::shell_quote(path);
    std::string log;
    EXPECT_TRUE(testutil::run_ffmpeg(args, &log)) << log;
    return path;
}

// Same ADTS frame with a (dummy) CRC: 9-byte header.
Bytes WithCrc(const Bytes& adts) {
    mp4rec::AdtsHeader h;
    // A frame that doesn't parse, or whose header isn't the 7-byte form, comes back unchanged.
    if (mp4rec::ParseAdtsHeader(adts.data(), adts.size(), &h) != mp4rec::ADTS_OK || h.headerLength != 7) return adts;
    Bytes out(adts.begin(), adts.begin() + 7);
    out[1] &= 0xFE;  // protection_absent = 0
    // The 13-bit ADTS length counts the header too, so it grows by the two CRC bytes. It is spread
    // over three bytes: top 2 bits, middle 8, low 3. For a frame of 200 bytes len is 202: out[3]
    // gets 0, out[4] gets 25 and the top of out[5] gets 2, as 25 * 8 + 2 = 202. The masks keep the
    // neighbouring header bits.
    size_t len = h.frameLength + 2;
    out[3] = uint8_t((out[3] & 0xFC) | ((len >> 11) & 0x03));
    out[4] = uint8_t(len >> 3);
    out[5] = uint8_t((out[5] & 0x1F) | ((len & 7) << 5));
    // The CRC sits between header and payload. The payload itself is copied untouched, which lets
    // the test compare the decoded audio with the source.
    out.push_back(0xAB);
    out.push_back(0xCD);
    out.insert(out.end(), adts.begin() + 7, adts.end());
    return out;
}

// Expects each frame to be accepted, so it suits only recordings that must succeed; the failure
// tests call WriteData themselves. Audio passes 0 as its dts and carries its time in pts alone.
void Feed(MP4Recorder2& rec, const std::vector<Packet>& packets) {
    for (const Packet& p : packets) {
        if (p.video) {
            EXPECT_TRUE(rec.WriteData(p.data.data(), p.data.size(), true, p.key, p.pts, p.dts, false, 0, 320, 240));
        } else {
            EXPECT_TRUE(rec.WriteData(p.data.data(), p.data.size(), false, false, p.pts, 0, false, 0, 0, 0));
        }
    }
}

// Returns NAN when ffprobe reports no start time. EXPECT_NEAR fails on NAN, so a missing track
// can't pass as a matching one.
double StartTime(const std::string& path, const std::string& stream) {
    auto kv = mp4test::ProbeStream(path, stream, "start_time");
    return kv.count("start_time") ? std::stod(kv["start_time"]) : NAN;
}

// Hashes the decoded samples, not the file bytes, so an MPEG-TS source and an MP4 recording of the
// same AAC frames give the same text.
std::string AudioMd5(const std::string& path) {
    return testutil::run_command("ffmpeg -hide_banner -nostdin -v error -i " + testutil::shell_quote(path) +
                                     " -map 0:a:0 -f md5 -",
                                 60000)
        .out;
}

struct RecorderCase {
    const char* name;
    const char* videoArgs;     // x264 options of the source
    // When false, the source has no video input and the recorder is put into audio-only mode.
    bool video;
    bool crc;                  // ADTS frames with CRC
    int skipVideo;             // video packets left out at the start (the stream starts on an inter frame)
    mp4test::Timing timing = mp4test::Timing::AsMade;
};

class RecorderInputs : public ::testing::TestWithParam<RecorderCase> {};

TEST_P(RecorderInputs, RecordsEveryFrameInSync) {
    const RecorderCase& c = GetParam();
    testutil::TempDir dir("mp4r");
    std::string src = MakeTs(dir, "src", c.videoArgs, true, c.video);
    std::vector<Packet> packets = mp4test::ReadPackets(src);
    ASSERT_FALSE(packets.empty());
    // Retiming comes before the feed is built, so the expected gap between the tracks is computed
    // from the stamps the recorder really gets.
    ASSERT_TRUE(mp4test::Retime(packets, c.timing)) << mp4test::TimingName(c.timing);

    std::vector<Packet> feed;
    int videoSeen = 0, videoFed = 0, audioFed = 0, firstFedKey = -1;
    for (Packet& p : packets) {
        if (p.video) {
            // The count goes up for skipped pictures too, so videoSeen - 1 is the index in the
            // source. With skipVideo 3 and the next key frame at picture 25, pictures 0 to 2 stop
            // here, 3 to 24 stop two lines below, and firstFedKey becomes 25. Of 75 pictures, 50
            // are fed. Audio is never skipped.
            if (videoSeen++ < c.skipVideo) continue;
            if (firstFedKey < 0 && p.key) firstFedKey = videoSeen - 1;
            if (firstFedKey < 0) continue;  // what the recorder must skip itself is tested below
            videoFed++;
        } else {
            ASSERT_EQ(mp4rec::ParseAdtsHeader(p.data.data(), p.data.size(), nullptr), mp4rec::ADTS_OK);
            if (c.crc) p.data = WithCrc(p.data);
            audioFed++;
        }
        feed.push_back(p);
    }

    // Declared outside the recorder's block so that it outlives the recorder and can still collect
    // what is reported at the end.
    Owner owner;
    std::string out = dir.file("rec.mp4");
    {
        MP4Recorder2 rec(out, owner.Weak());
        ASSERT_TRUE(rec.IsOpen());
        if (!c.video) rec.setRecordOnlyAudio();
        if (c.skipVideo) {
            // inter frames before the first key frame are accepted and not recorded
            for (const Packet& p : packets) {
                // Sends a single inter frame, taken from packets because feed begins with a key
                // frame. It must be accepted, yet it is missing from videoFed, so the sample count
                // below fails if it gets recorded.
                if (p.video && !p.key) {
                    EXPECT_TRUE(rec.WriteData(p.data.data(), p.data.size(), true, false, 10, 10, false, 0, 320, 240));
                    break;
                }
            }
        }
        Feed(rec, feed);
        // The counters are read after Stop, because accepted frames wait in a queue before they
        // are written.
        rec.Stop();
        EXPECT_EQ(rec.VideoSamplesWritten(), uint64_t(videoFed));
        EXPECT_EQ(rec.AudioSamplesWritten(), uint64_t(audioFed));
    }

    EXPECT_EQ(mp4test::DecodeErrors(out), "");
    EXPECT_TRUE(owner.Of(EEVENT_RECORD_FAILURE).empty());
    auto a = mp4test::ProbeStream(out, "a:0", "codec_name,nb_frames,sample_rate");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "44100");
    EXPECT_EQ(a["nb_frames"], std::to_string(audioFed));
    EXPECT_EQ(AudioMd5(out), AudioMd5(src));  // same AAC frames, CRC or not
    if (!c.video) {
        EXPECT_EQ(mp4test::CountStreams(out, "v"), 0);
        return;
    }
    auto v = mp4test::ProbeStream(out, "v:0", "codec_name,nb_frames,width,height");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["nb_frames"], std::to_string(videoFed));
    std::vector<std::string> want = mp4test::VideoMd5(src);
    ASSERT_GE(want.size(), size_t(firstFedKey + videoFed));
    // Cuts the recorded pictures out of the decoded source. firstFedKey counts packets while this
    // list is in display order; the two agree because the B-frame cases skip nothing and start at
    // 0.
    want = std::vector<std::string>(want.begin() + firstFedKey, want.begin() + firstFedKey + videoFed);
    EXPECT_EQ(mp4test::VideoMd5(out), want);

    // the tracks start as far apart as in the source
    uint64_t firstVideoPts = UINT64_MAX, firstAudioPts = UINT64_MAX;
    for (const Packet& p : feed) {
        // The minimum is taken rather than the first packet, since with B-frames packets don't
        // come in display order.
        if (p.video) firstVideoPts = std::min(firstVideoPts, p.pts);
        if (!p.video) firstAudioPts = std::min(firstAudioPts, p.pts);
    }
    // Converted to double before subtracting, because the unsigned difference would wrap when
    // video starts first: 1400 against 1423 must give -0.023 seconds.
    double wantGap = (double(firstVideoPts) - double(firstAudioPts)) / 1000.0;
    EXPECT_NEAR(StartTime(out, "v:0") - StartTime(out, "a:0"), wantGap, 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RecorderInputs,
    ::testing::Values(RecorderCase{"h264_aac", "-bf 0", true, false, 0},
                      RecorderCase{"audio_only", "", false, false, 0},
                      RecorderCase{"starts_on_inter_frame", "-bf 0", true, false, 3},
                      RecorderCase{"adts_with_crc", "-bf 0", true, true, 0},
                      RecorderCase{"b_frames", "-bf 2", true, false, 0},
                      RecorderCase{"b_frames_from_dts_0", "-bf 2", true, false, 0, mp4test::Timing::FromDtsZero},
                      RecorderCase{"repeated_stamp", "-bf 0", true, false, 0, mp4test::Timing::RepeatedStamp}),
    [](const ::testing::TestParamInfo<RecorderCase>& i) { return std::string(i.param.name); });

// A new SPS mid-stream (another picture size) stays in the samples, so the
// second part decodes at its own size.
TEST(Recorder, PictureSizeChangeMidStream) {
    testutil::TempDir dir("mp4s");
    std::string a = dir.file("a.ts"), b = dir.file("b.ts");
    ASSERT_TRUE(testutil::run_ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -bf 0 -g 25 " +
                                     testutil::shell_quote(a)));
    ASSERT_TRUE(testutil::run_ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25 -t 1 -c:v libx264 -bf 0 -g 25 " +
                                     testutil::shell_quote(b)));
    std::vector<Packet> pa = mp4test::ReadPackets(a), pb = mp4test::ReadPackets(b);
    ASSERT_EQ(pa.size(), 25u);
    ASSERT_EQ(pb.size(), 25u);
    Owner owner;
    std::string out = dir.file("rec.mp4");
    {
        MP4Recorder2 rec(out, owner.Weak());
        // Both files carry their own stamps, so one clock replaces them: 40 ms per picture at 25
        // fps, with the second file starting at 1000 + 25 * 40 = 2000. Using t for both pts and
        // dts works because neither file has B-frames.
        uint64_t t = 1000;
        for (auto* list : {&pa, &pb}) {
            for (const Packet& p : *list) {
                // No picture size is passed, so the width of 320 expected below has to come from
                // the stream itself.
                EXPECT_TRUE(rec.WriteData(p.data.data(), p.data.size(), true, p.key, t, t, false, 0, 0, 0));
                t += 40;
            }
        }
    }
    // Nothing called Stop, so this also checks that the destructor finishes the file.
    EXPECT_EQ(mp4test::DecodeErrors(out), "");
    auto v = mp4test::ProbeStream(out, "v:0", "nb_frames,width,height");
    EXPECT_EQ(v["nb_frames"], "50");
    EXPECT_EQ(v["width"], "320");
    testutil::CommandResult r = testutil::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries frame=width -of csv=p=0 " + testutil::shell_quote(out));
    EXPECT_NE(r.out.find("320\n"), std::string::npos);
    // ffprobe prints one width per line for each frame, so the last four characters are the width
    // of the last picture.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "640\n");
}

// Recording to a full disk: event 9 with the write-failure detail, and the
// recorder refuses frames from then on.
TEST(RecorderEvents, FullDiskRaisesWriteFailure) {
    testutil::TempDir dir("mp4f");
    std::vector<Packet> packets = mp4test::ReadPackets(MakeTs(dir, "src", "-bf 0", true));
    Owner owner;
    {
        // On Linux this device opens normally and fails writes with "no space left", so the
        // recorder starts out open and fails only later.
        MP4Recorder2 rec("/dev/full", owner.Weak());
        ASSERT_TRUE(rec.IsOpen());
        for (const Packet& p : packets) {
            if (p.video) {
                // The result is ignored: the write may fail at any packet, and frames are refused
                // from then on.
                rec.WriteData(p.data.data(), p.data.size(), true, p.key, p.pts, p.dts, false, 0, 320, 240);
            } else {
                rec.WriteData(p.data.data(), p.data.size(), false, false, p.pts, 0, false, 0, 0, 0);
            }
        }
        rec.Stop();
        EXPECT_FALSE(rec.IsOpen());
        EXPECT_FALSE(rec.WriteData(packets[0].data.data(), packets[0].data.size(), false, false, 1, 0, false, 0, 0, 0));
    }
    std::vector<Owner::Event> ev = owner.Of(EEVENT_RECORD_FAILURE);
    // Exactly one event: the failed recording must not be reported as too short as well.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, 4);
    EXPECT_EQ(ev[0].value, WRITE_LOCAL_WRITE_FAILED);
}

// Short recordings: too few video samples is reported; an audio-only
// recording that holds audio is not a failure.
TEST(RecorderEvents, TooShortOnlyForVideoRecordings) {
    testutil::TempDir dir("mp4t");
    std::vector<Packet> packets = mp4test::ReadPackets(MakeTs(dir, "src", "-bf 0", true));
    for (bool audioOnly : {false, true}) {
        // A fresh owner for each round keeps the events of the first recording out of the second.
        Owner owner;
        {
            MP4Recorder2 rec(dir.file(audioOnly ? "a.mp4" : "v.mp4"), owner.Weak());
            if (audioOnly) rec.setRecordOnlyAudio();
            int video = 0;
            for (const Packet& p : packets) {
                // Only the first 10 pictures go in, 0.4 seconds' worth, while all the audio does.
                // The length of the audio therefore can't hide the shortage of video. Later
                // pictures match neither branch and are dropped.
                if (p.video && !audioOnly && video++ < 10) {
                    rec.WriteData(p.data.data(), p.data.size(), true, p.key, p.pts, p.dts, false, 0, 320, 240);
                } else if (!p.video) {
                    rec.WriteData(p.data.data(), p.data.size(), false, false, p.pts, 0, false, 0, 0, 0);
                }
            }
            rec.Stop();
        }
        std::vector<Owner::Event> ev = owner.Of(EEVENT_RECORD_FAILURE);
        if (audioOnly) {
            EXPECT_TRUE(ev.empty());
        } else {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].value, WRITE_LOCAL_TOO_SHORT);
        }
    }
}

// A writer that cannot keep up (a pipe nobody reads): the queue stays
// bounded, WriteData refuses frames, the owner hears of the drops.
TEST(RecorderEvents, BoundedQueueRefusesAndReportsDrops) {
    // Writing to a pipe without a reader raises SIGPIPE, which would end the test process.
    // Ignored, it leaves the write to fail with an error the recorder can report. The setting
    // holds for the whole process and isn't restored.
    std::signal(SIGPIPE, SIG_IGN);
    testutil::TempDir dir("mp4q");
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the recorder, because opening a FIFO for writing alone waits for a reader.
    // O_NONBLOCK lets this side open without a writer. Nothing ever reads from it, so the pipe
    // fills up.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Owner owner;
    std::vector<uint8_t> frame(100000, 0);
    // an ADTS frame of 100000 bytes would not fit 13 bits: raw AAC
    frame[0] = 0x21;
    size_t refused = 0;
    {
        MP4Recorder2 rec(fifo, owner.Weak());
        ASSERT_TRUE(rec.IsOpen());
        static const uint8_t asc[2] = {0x12, 0x08};
        // Raw AAC has no header to describe it, so the configuration is handed over before the
        // first frame.
        rec.SetAudioSpecificConfig(asc, 2);
        rec.setRecordOnlyAudio();
        // Stops at the first refusal. The limit of 2000 frames, 200 MB in all, ends the loop if
        // the queue should grow without bound.
        for (uint64_t i = 0; i < 2000 && refused == 0; ++i) {
            if (!rec.WriteData(frame.data(), frame.size(), false, false, i * 23, 0, false, 0, 0, 0)) refused++;
        }
        EXPECT_GT(refused, 0u);
        EXPECT_GT(rec.FramesRefused(), 0u);
        // one more accepted frame after the drops reports them
        close(reader);  // the writer now fails and drains
        // Tries for up to 200 rounds, since the queue needs time to drain before a frame is
        // accepted again. The stamps from 100000 up lie beyond the highest one used above, 1999 *
        // 23 = 45977.
        for (int i = 0; i < 200 && owner.Of(EEVENT_FRAMES_DROPPED).empty(); ++i) {
            rec.WriteData(frame.data(), 10, false, false, 100000 + i, 0, false, 0, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<Owner::Event> drops = owner.Of(EEVENT_FRAMES_DROPPED);
    ASSERT_FALSE(drops.empty());
    EXPECT_GE(drops[0].value, 1);
    // Closing the reader made the writes fail, so the recording must be reported as failed besides
    // the drops.
    EXPECT_FALSE(owner.Of(EEVENT_RECORD_FAILURE).empty());
}

TEST(RecorderEvents, NoFileRefusesFramesAndNoEventAfterOwnerIsGone) {
    // Held by pointer so that it can be destroyed in the middle of the test, while both recorders
    // still exist.
    auto owner = std::make_unique<Owner>();
    MP4Recorder2 bad("/nonexistent-dir/rec.mp4", owner->Weak());
    EXPECT_FALSE(bad.IsOpen());
    uint8_t b[8] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0};
    EXPECT_FALSE(bad.WriteData(b, sizeof(b), false, false, 0, 0, false, 0, 0, 0));

    testutil::TempDir dir("mp4o");
    auto rec = std::make_unique<MP4Recorder2>(dir.file("x.mp4"), owner->Weak());
    // The order of these two resets is the point of the test: the recorder finishes its file when
    // its weak reference to the owner has expired and Cleanup has already run.
    owner.reset();  // the owner dies first: the too-short event goes nowhere, nothing crashes
    rec.reset();
}

}  // namespace
