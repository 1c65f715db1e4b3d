// Recording through the C interface: ffmpeg-made streams go in access unit
// by access unit with publish_send_frame, into a session that records to MP4
// only or records while it streams over the relay (the companion
// framework's recording sink). The files are checked with ffprobe and
// decoded by ffmpeg; their pictures must be the source's. A full disk ends
// the recording with event 9 and leaves the stream alone; freeing a session
// finishes its file at once, last frames included; a PCM session streaming
// Opus records AAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../session/session_test_util.h"
#include "mp4_test_common.h"
#include "record/mp4_record_parse.h"

using mp4test::Packet;
using sessiontest::Bytes;
using sessiontest::RelayFrame;

namespace {

// ---- sources ----

// An MPEG-TS file (Annex-B H.264 at 25 fps, ADTS AAC at 44.1 kHz mono) of
// `seconds`, or the concatenation of two such files of different picture
// sizes when `sizeChange` is set.
std::string MakeSource(const testutil::TempDir& dir, const std::string& videoArgs, bool video, bool sizeChange,
                       double seconds = 3.0, const std::string& size = "320x240") {
    auto make = [&](const std::string& path, const std::string& picture, double length) {
        std::ostringstream args;
        if (video) args << "-f lavfi -i testsrc2=size=" << picture << ":rate=25 ";
        args << "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " << length << " ";
        if (video) args << "-c:v libx264 -g 25 " << videoArgs << " ";
        args << "-c:a aac -b:a 64000 -ac 1 " << testutil::shell_quote(path);
        std::string log;
        EXPECT_TRUE(testutil::run_ffmpeg(args.str(), &log)) << log;
    };
    const std::string src = dir.file("src.ts");
    if (!sizeChange) {
        make(src, size, seconds);
        return src;
    }
    make(dir.file("a.ts"), "320x240", seconds / 2);
    make(dir.file("b.ts"), "640x360", seconds / 2);
    const std::string list = dir.file("list.txt");
    testutil::write_text(list, "file '" + dir.file("a.ts") + "'\nfile '" + dir.file("b.ts") + "'\n");
    std::string log;
    EXPECT_TRUE(testutil::run_ffmpeg("-f concat -safe 0 -i " + testutil::shell_quote(list) + " -c copy " +
                                         testutil::shell_quote(src),
                                     &log))
        << log;
    return src;
}

// Same ADTS frame with a CRC word (not checked by decoders of raw AAC): 9-byte header.
Bytes WithCrc(const Bytes& adts) {
    mp4rec::AdtsHeader h;
    if (mp4rec::ParseAdtsHeader(adts.data(), adts.size(), &h) != mp4rec::ADTS_OK || h.headerLength != 7) return adts;
    Bytes out(adts.begin(), adts.begin() + 7);
    out[1] &= 0xFE;  // protection_absent = 0
    const size_t len = h.frameLength + 2;
    out[3] = uint8_t((out[3] & 0xFC) | ((len >> 11) & 0x03));
    out[4] = uint8_t(len >> 3);
    out[5] = uint8_t((out[5] & 0x1F) | ((len & 7) << 5));
    out.push_back(0xAB);
    out.push_back(0xCD);
    out.insert(out.end(), adts.begin() + 7, adts.end());
    return out;
}

// The SPS of an access unit (without start code), empty when it has none.
Bytes SpsOf(const Bytes& au) {
    for (const auto& u : testutil::split_nal_units(au)) {
        if (testutil::nal_type(testutil::Codec::H264, u.data) == 7) return Bytes(u.data, u.data + u.size);
    }
    return {};
}

// ---- what ffmpeg and ffprobe say about a file ----

// framemd5 of the first video stream at each picture's own size.
std::vector<std::string> PictureMd5(const std::string& path) {
    testutil::CommandResult r = testutil::run_command("ffmpeg -hide_banner -nostdin -v error -i " +
                                                          testutil::shell_quote(path) +
                                                          " -map 0:v:0 -autoscale 0 -fps_mode passthrough -f framemd5 -",
                                                      120000);
    std::vector<std::string> md5s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        md5s.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return md5s;
}

std::string AudioMd5(const std::string& path) {
    return testutil::run_command("ffmpeg -hide_banner -nostdin -v error -i " + testutil::shell_quote(path) +
                                     " -map 0:a:0 -f md5 -",
                                 60000)
        .out;
}

// One column of ffprobe's packet or frame list for a stream ("v:0", "a:0").
std::vector<std::string> ProbeColumn(const std::string& path, const std::string& stream, const std::string& section,
                                     const std::string& entry, const std::string& inputArgs = "") {
    testutil::CommandResult r = testutil::run_command("ffprobe -hide_banner -v error " + inputArgs +
                                                          " -select_streams " + stream +
                                                          " -show_entries " + section + "=" + entry +
                                                          " -of csv=p=0 " + testutil::shell_quote(path),
                                                      60000);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line.substr(0, line.find(',')));
    }
    return out;
}

// Duration of the last sample as stored (ffmpeg shortens the last packet of
// a track that starts with an empty edit by the length of that edit).
double LastSampleDurationMs(const std::string& path, const std::string& stream) {
    std::vector<std::string> d = ProbeColumn(path, stream, "packet", "duration_time", "-ignore_editlist 1");
    return d.empty() ? NAN : std::stod(d.back()) * 1000.0;
}

double StartTime(const std::string& path, const std::string& stream) {
    auto kv = mp4test::ProbeStream(path, stream, "start_time");
    return kv.count("start_time") ? std::stod(kv["start_time"]) : NAN;
}

// ---- the session ----

// Events of a session as its event callback receives them (worker thread).
class EventLog {
public:
    struct Event {
        int event;
        int kind;
        int64_t value;
    };
    static void OnEvent(int, EEvent event, const void* parameter, void* context) {
        auto* self = static_cast<EventLog*>(context);
        const auto* p = static_cast<const event_param_t*>(parameter);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(Event{static_cast<int>(event), p ? p->kind : 0, p ? p->value : 0});
    }
    // Events of type `event` once the framework's queue has drained.
    std::vector<Event> Of(int event) {
        core_test_wait_idle(5000);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Event> out;
        for (const Event& e : m_events) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// AAC frames handed to the encoded-frame callback.
struct EncodedCount {
    std::mutex mutex;
    size_t aac = 0;
    static void OnFrame(int, int kind, const uint8_t*, int, uint64_t, void* context) {
        auto* self = static_cast<EncodedCount*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (kind == EFRAME_AAC) self->aac++;
    }
};

struct Recording {
    int handle = 0;
    int base = 0;
    int relay = -1;
    std::string name;

    // A session recording to `mp4`, file-only or streaming over the relay, connected.
    bool Open(const std::string& sessionName, const std::string& mp4, bool fileOnly, media_settings_t media,
              EventLog* events, EncodedCount* encoded = nullptr) {
        name = sessionName;
        publish_settings_t ps;
        std::memset(&ps, 0, sizeof(ps));
        ps.base.name = const_cast<char*>(name.c_str());
        ps.base.eventCB = &EventLog::OnEvent;
        ps.base.eventContext = events;
        ps.mp4FilePath = const_cast<char*>(mp4.c_str());
        ps.isOnlyToFile = fileOnly;
        if (encoded != nullptr) {
            ps.encodedCB = &EncodedCount::OnFrame;
            ps.encodedContext = encoded;
        }
        handle = publish_new_session(&ps);
        if (handle == 0) return false;
        base = sessiontest::base_of(handle);
        if (publish_media_settings(handle, &media) != 0) return false;
        if (publish_session_connect(handle) != 0) return false;
        if (!core_test_wait_idle(5000) || !core_is_started(base)) return false;
        relay = core_get_relay_handle(base);
        return fileOnly ? relay < 1 : relay > 0;
    }
    int Send(const Packet& p) {
        Bytes data = p.data;
        return publish_send_frame(handle, p.video ? 1 : 0, data.data(), static_cast<int>(data.size()), p.pts,
                                  p.video ? p.dts : p.pts, nullptr);
    }
    int Close() {
        const int r = publish_free_session(handle, 0, false);
        handle = 0;
        return r;
    }
    ~Recording() {
        if (handle != 0) publish_free_session(handle, 0, false);
    }
};

// Relay frames of one connection by kind; the end-of-stream unit and the close frame are not counted.
struct RelayCounts {
    size_t video = 0, aac = 0, opus = 0;
};
RelayCounts CountRelay(int relay) {
    RelayCounts c;
    for (const RelayFrame& f : sessiontest::relay_frames(relay)) {
        if (f.messageType == 10) c.aac++;
        if (f.messageType == 4) c.opus++;
        if ((f.messageType == 2 || f.messageType == 3) && f.payload != Bytes({0, 0, 0, 1, 0x0B})) c.video++;
    }
    return c;
}

class RecorderSessionEvents : public sessiontest::SessionTest {};

// ---- a table of streams, file-only and streaming ----

struct StreamCase {
    const char* name;
    const char* videoArgs;  // x264 options of the source
    bool video;             // false: audio-only session (input video format 1)
    bool crc;               // ADTS frames with CRC
    int skipVideo;          // video frames left out at the start: the stream starts on an inter frame
    bool sizeChange;        // the picture size changes half way
    mp4test::Timing timing = mp4test::Timing::AsMade;
};

class RecorderSession : public sessiontest::SessionTest,
                        public ::testing::WithParamInterface<std::tuple<StreamCase, bool>> {};

TEST_P(RecorderSession, RecordsTheStreamAsSent) {
    const StreamCase& c = std::get<0>(GetParam());
    const bool fileOnly = std::get<1>(GetParam());
    testutil::TempDir dir("rec-session");
    const std::string src = MakeSource(dir, c.videoArgs, c.video, c.sizeChange);
    std::vector<Packet> packets = mp4test::ReadPackets(src);
    ASSERT_FALSE(packets.empty());
    ASSERT_TRUE(mp4test::Retime(packets, c.timing)) << mp4test::TimingName(c.timing);

    // What goes in, and which source pictures the file must hold: from the
    // first key frame that is sent.
    std::vector<Packet> feed;
    size_t videoSeen = 0, videoSent = 0, audioSent = 0, firstRecorded = 0, recorded = 0;
    bool keySeen = false;
    for (Packet& p : packets) {
        if (p.video) {
            if (videoSeen++ < static_cast<size_t>(c.skipVideo)) continue;
            if (!keySeen && p.key) {
                keySeen = true;
                firstRecorded = videoSeen - 1;
            }
            videoSent++;
            if (keySeen) recorded++;
        } else {
            if (c.crc) p.data = WithCrc(p.data);
            audioSent++;
        }
        feed.push_back(p);
    }
    ASSERT_TRUE(!c.video || recorded > 30);
    ASSERT_TRUE(c.skipVideo == 0 || videoSent > recorded) << "the stream must start on inter frames";

    EventLog events;
    const std::string mp4 = dir.file("rec.mp4");
    Recording s;
    media_settings_t m = sessiontest::media(c.video ? PUB_VIDEO_H264 : PUB_VIDEO_NONE);
    ASSERT_TRUE(s.Open(std::string("rec-") + c.name, mp4, fileOnly, m, &events));
    const size_t sinkBefore = relay_recording_sink()->Frames().size();
    Bytes firstSps;
    bool announced = false;
    for (size_t i = 0; i < feed.size(); ++i) {
        const Packet& p = feed[i];
        if (c.sizeChange && p.video) {
            // The host announces the new size with the first frame of it.
            const Bytes sps = SpsOf(p.data);
            if (firstSps.empty()) {
                firstSps = sps;
            } else if (!sps.empty() && sps != firstSps && !announced) {
                EXPECT_EQ(publish_update_resolution(s.handle, 640, 360), 0);
                announced = true;
            }
        }
        ASSERT_EQ(s.Send(p), 0) << (p.video ? "video" : "audio") << " packet " << i;
    }
    EXPECT_EQ(announced, c.sizeChange);
    const int relay = s.relay;
    ASSERT_EQ(s.Close(), 0);

    // The stream itself.
    if (fileOnly) {
        EXPECT_EQ(relay_recording_sink()->Frames().size(), sinkBefore) << "a file-only session sends nothing";
    } else {
        const RelayCounts sent = CountRelay(relay);
        EXPECT_EQ(sent.video, c.video ? videoSent : 0u);
        EXPECT_EQ(sent.aac, audioSent);
    }
    EXPECT_TRUE(events.Of(EEVENT_RECORD_FAILURE).empty());

    // The file: decodes without a word, every frame that was sent from the first key frame on.
    EXPECT_EQ(mp4test::DecodeErrors(mp4), "");
    auto a = mp4test::ProbeStream(mp4, "a:0", "codec_name,nb_frames,sample_rate,channels");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "44100");
    EXPECT_EQ(a["channels"], "1");
    EXPECT_EQ(a["nb_frames"], std::to_string(audioSent));
    EXPECT_EQ(AudioMd5(mp4), AudioMd5(src)) << "the same AAC frames, CRC or not";
    EXPECT_NEAR(LastSampleDurationMs(mp4, "a:0"), 1024000.0 / 44100, 1.0);
    if (!c.video) {
        EXPECT_EQ(mp4test::CountStreams(mp4, "v"), 0);
        return;
    }
    auto v = mp4test::ProbeStream(mp4, "v:0", "codec_name,nb_frames,width,height");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["nb_frames"], std::to_string(recorded));
    EXPECT_EQ(v["width"], "320");
    EXPECT_EQ(v["height"], "240");
    EXPECT_NEAR(LastSampleDurationMs(mp4, "v:0"), 40.0, 0.5);

    std::vector<std::string> want = PictureMd5(src);
    ASSERT_GE(want.size(), firstRecorded + recorded);
    want = std::vector<std::string>(want.begin() + static_cast<long>(firstRecorded),
                                    want.begin() + static_cast<long>(firstRecorded + recorded));
    EXPECT_EQ(PictureMd5(mp4), want);

    std::vector<bool> keys = testutil::ffprobe_key_flags(src);
    ASSERT_GE(keys.size(), firstRecorded + recorded);
    keys = std::vector<bool>(keys.begin() + static_cast<long>(firstRecorded),
                             keys.begin() + static_cast<long>(firstRecorded + recorded));
    EXPECT_EQ(testutil::ffprobe_key_flags(mp4), keys) << "sync samples are the key frames";

    // Audio and video start as far apart as they were sent.
    uint64_t firstVideo = UINT64_MAX, firstAudio = UINT64_MAX;
    size_t videoIndex = 0;
    for (const Packet& p : feed) {
        if (p.video && videoIndex++ >= videoSent - recorded) firstVideo = std::min(firstVideo, p.pts);
        if (!p.video) firstAudio = std::min(firstAudio, p.pts);
    }
    EXPECT_NEAR(StartTime(mp4, "v:0") - StartTime(mp4, "a:0"), (double(firstVideo) - double(firstAudio)) / 1000.0,
                0.002);

    if (c.sizeChange) {
        const std::vector<std::string> widths = ProbeColumn(mp4, "v:0", "frame", "width");
        ASSERT_EQ(widths.size(), recorded);
        EXPECT_EQ(widths.front(), "320");
        EXPECT_EQ(widths.back(), "640");
    }
}

const StreamCase kStreams[] = {
    {"h264_aac", "-bf 0", true, false, 0, false},
    {"audio_only", "", false, false, 0, false},
    {"starts_on_inter_frame", "-bf 0", true, false, 3, false},
    {"adts_with_crc", "-bf 0", true, true, 0, false},
    {"b_frames", "-bf 2", true, false, 0, false},
    {"size_change", "-bf 0", true, false, 0, true},
    {"b_frames_from_dts_0", "-bf 2", true, false, 0, false, mp4test::Timing::FromDtsZero},
    {"repeated_stamp", "-bf 0", true, false, 0, false, mp4test::Timing::RepeatedStamp},
};

INSTANTIATE_TEST_SUITE_P(Streams, RecorderSession, ::testing::Combine(::testing::ValuesIn(kStreams), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<StreamCase, bool>>& i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_file_only" : "_streaming");
                         });

// ---- a full disk ----

// The recorder's write fails half way: event 9 with the write-failure detail
// reaches the session's event callback once, and the stream goes on.
TEST_F(RecorderSessionEvents, FullDiskRaisesEventAndStreamingGoesOn) {
    testutil::TempDir dir("rec-full");
    // Big enough pictures that the first half overflows the file's write buffer.
    const std::vector<Packet> packets =
        mp4test::ReadPackets(MakeSource(dir, "-bf 0 -b:v 3M", true, false, 4.0, "640x480"));
    ASSERT_FALSE(packets.empty());
    EventLog events;
    Recording s;
    ASSERT_TRUE(s.Open("rec-full", "/dev/full", false, sessiontest::media(PUB_VIDEO_H264), &events));

    const size_t half = packets.size() / 2;
    size_t video = 0, audio = 0;
    for (size_t i = 0; i < half; ++i) {
        ASSERT_EQ(s.Send(packets[i]), 0) << "packet " << i;
        (packets[i].video ? video : audio)++;
    }
    std::vector<EventLog::Event> failures;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         failures.empty() && std::chrono::steady_clock::now() < end;) {
        failures = events.Of(EEVENT_RECORD_FAILURE);
        if (failures.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(failures.size(), 1u) << "the write failure is reported while the session runs";
    EXPECT_EQ(failures[0].kind, 4);
    EXPECT_EQ(failures[0].value, WRITE_LOCAL_WRITE_FAILED);

    for (size_t i = half; i < packets.size(); ++i) {
        ASSERT_EQ(s.Send(packets[i]), 0) << "packet " << i << ", after the recording failed";
        (packets[i].video ? video : audio)++;
    }
    const int relay = s.relay;
    ASSERT_EQ(s.Close(), 0);
    const RelayCounts sent = CountRelay(relay);
    EXPECT_EQ(sent.video, video);
    EXPECT_EQ(sent.aac, audio);
    EXPECT_EQ(events.Of(EEVENT_RECORD_FAILURE).size(), 1u) << "one reason is enough";
}

// In a file-only session the file is the one output: once it failed, frames fail.
TEST_F(RecorderSessionEvents, FullDiskFailsTheFramesOfAFileOnlySession) {
    testutil::TempDir dir("rec-full1");
    const std::vector<Packet> packets =
        mp4test::ReadPackets(MakeSource(dir, "-bf 0 -b:v 3M", true, false, 4.0, "640x480"));
    ASSERT_FALSE(packets.empty());
    EventLog events;
    Recording s;
    ASSERT_TRUE(s.Open("rec-full-file", "/dev/full", true, sessiontest::media(PUB_VIDEO_H264), &events));
    // The writer may fail while the first half still goes in: from then on its frames fail.
    size_t i = 0;
    bool failed = false;
    for (; i < packets.size() / 2; ++i) {
        const int r = s.Send(packets[i]);
        if (!failed && r == -999) failed = true;
        ASSERT_EQ(r, failed ? -999 : 0) << "packet " << i;
    }
    std::vector<EventLog::Event> failures;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         failures.empty() && std::chrono::steady_clock::now() < end;) {
        failures = events.Of(EEVENT_RECORD_FAILURE);
        if (failures.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].value, WRITE_LOCAL_WRITE_FAILED);
    for (; i < packets.size(); ++i) EXPECT_EQ(s.Send(packets[i]), -999) << "packet " << i;
}

// ---- the end of a session ----

// publish_free_session finishes the file before it returns, even while the
// session object lives on elsewhere (here: a reference the test keeps); the
// last video and audio frames are in it with the duration of the frames
// before them.
TEST_F(RecorderSessionEvents, FreeFinishesTheFileWithItsLastFrames) {
    testutil::TempDir dir("rec-free");
    const std::vector<Packet> packets = mp4test::ReadPackets(MakeSource(dir, "-bf 0", true, false));
    ASSERT_FALSE(packets.empty());
    for (bool fileOnly : {true, false}) {
        SCOPED_TRACE(fileOnly ? "file-only" : "streaming");
        EventLog events;
        const std::string mp4 = dir.file(fileOnly ? "file.mp4" : "stream.mp4");
        Recording s;
        ASSERT_TRUE(s.Open("rec-free", mp4, fileOnly, sessiontest::media(PUB_VIDEO_H264), &events));
        size_t video = 0, audio = 0;
        for (const Packet& p : packets) {
            ASSERT_EQ(s.Send(p), 0);
            (p.video ? video : audio)++;
        }
        std::shared_ptr<Publisher> kept = sessiontest::session_of(s.handle);
        ASSERT_TRUE(kept);
        ASSERT_EQ(s.Close(), 0);

        EXPECT_EQ(mp4test::DecodeErrors(mp4), "");
        EXPECT_EQ(mp4test::ProbeStream(mp4, "v:0", "nb_frames")["nb_frames"], std::to_string(video));
        EXPECT_EQ(mp4test::ProbeStream(mp4, "a:0", "nb_frames")["nb_frames"], std::to_string(audio));
        EXPECT_NEAR(LastSampleDurationMs(mp4, "v:0"), 40.0, 0.5);
        EXPECT_NEAR(LastSampleDurationMs(mp4, "a:0"), 1024000.0 / 44100, 1.0);
        kept.reset();
        EXPECT_TRUE(events.Of(EEVENT_RECORD_FAILURE).empty());
    }
}

// A session whose file cannot be created is not created, and its recorder,
// which never had a file, reports nothing.
TEST_F(RecorderSessionEvents, UnopenableFileFailsTheSessionQuietly) {
    for (int round = 0; round < 5; ++round) {
        EventLog events;
        publish_settings_t ps;
        std::memset(&ps, 0, sizeof(ps));
        ps.base.name = const_cast<char*>("rec-nofile");
        ps.base.eventCB = &EventLog::OnEvent;
        ps.base.eventContext = &events;
        ps.mp4FilePath = const_cast<char*>("/nonexistent-dir/rec.mp4");
        const size_t objects = HandleManager::GetHM()->Count();
        EXPECT_EQ(publish_new_session(&ps), 0);
        EXPECT_EQ(HandleManager::GetHM()->Count(), objects);
        EXPECT_TRUE(events.Of(EEVENT_RECORD_FAILURE).empty()) << "round " << round;
    }
}

// The AAC frames' own headers describe them: media settings that name
// another sample rate or channel count do not make the file unplayable.
TEST_F(RecorderSessionEvents, AdtsHeadersWinOverMismatchedSettings) {
    testutil::TempDir dir("rec-asc");
    const std::string src = MakeSource(dir, "-bf 0", true, false);
    const std::vector<Packet> packets = mp4test::ReadPackets(src);
    ASSERT_FALSE(packets.empty());
    for (bool fileOnly : {true, false}) {
        SCOPED_TRACE(fileOnly ? "file-only" : "streaming");
        media_settings_t m = sessiontest::media(PUB_VIDEO_H264);
        m.sampleRate = 48000;  // the stream is 44.1 kHz mono
        m.channels = 2;
        EventLog events;
        const std::string mp4 = dir.file(fileOnly ? "file.mp4" : "stream.mp4");
        Recording s;
        ASSERT_TRUE(s.Open("rec-asc", mp4, fileOnly, m, &events));
        for (const Packet& p : packets) ASSERT_EQ(s.Send(p), 0);
        ASSERT_EQ(s.Close(), 0);
        EXPECT_EQ(mp4test::DecodeErrors(mp4), "");
        auto a = mp4test::ProbeStream(mp4, "a:0", "sample_rate,channels");
        EXPECT_EQ(a["sample_rate"], "44100");
        EXPECT_EQ(a["channels"], "1");
        EXPECT_EQ(AudioMd5(mp4), AudioMd5(src));
    }
}

// ---- PCM in, Opus out, AAC recorded ----

// The second AAC encoder of an Opus session feeds only the recorder: the
// file gets AAC (every frame the encoder made), the relay only Opus.
class OpusRecording : public sessiontest::SessionTest,
                      public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(OpusRecording, RecordsAacWhileStreamingOpus) {
    const bool fileOnly = std::get<0>(GetParam());
    const bool heAac = std::get<1>(GetParam());  // the recording encoder adds SBR
    testutil::TempDir dir("rec-opus");
    std::vector<Packet> video;
    for (Packet& p : mp4test::ReadPackets(MakeSource(dir, "-bf 0", true, false))) {
        if (p.video) video.push_back(std::move(p));
    }
    ASSERT_FALSE(video.empty());
    const std::string raw = dir.file("pcm.raw");
    ASSERT_TRUE(testutil::run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -f s16le -ac 1 " +
                                     testutil::shell_quote(raw)));
    const Bytes pcm = testutil::read_file(raw);
    ASSERT_EQ(pcm.size(), 3u * 48000 * 2);

    media_settings_t m = sessiontest::media(PUB_VIDEO_H264, PUB_AUDIO_PCM);
    m.targetAudioFormat = PUB_AUDIO_OPUS;
    m.sampleRate = 48000;
    m.isHEAAC = heAac;
    EventLog events;
    EncodedCount encoded;
    Recording s;
    const std::string mp4 = dir.file("rec.mp4");
    ASSERT_TRUE(s.Open("rec-opus", mp4, fileOnly, m, &events, &encoded));
    publish_start_encoded_callback(s.handle);

    // 20 ms of PCM at a time, interleaved with the pictures by time.
    const size_t chunk = 960 * 2;
    const uint64_t start = video.front().dts;
    size_t v = 0, offset = 0;
    while (v < video.size() || offset < pcm.size()) {
        const uint64_t audioPts = start + offset / 96;
        if (offset < pcm.size() && (v == video.size() || audioPts <= video[v].dts)) {
            Bytes piece(pcm.begin() + static_cast<long>(offset), pcm.begin() + static_cast<long>(offset + chunk));
            ASSERT_EQ(publish_send_frame(s.handle, 0, piece.data(), static_cast<int>(piece.size()), audioPts, audioPts,
                                         nullptr),
                      0)
                << "PCM at " << offset;
            offset += chunk;
        } else {
            ASSERT_EQ(s.Send(video[v]), 0) << "video " << v;
            ++v;
        }
    }
    publish_stop_encoded_callback(s.handle);
    const int relay = s.relay;
    ASSERT_EQ(s.Close(), 0);
    size_t aacFrames;
    {
        std::lock_guard<std::mutex> lock(encoded.mutex);
        aacFrames = encoded.aac;
    }
    EXPECT_GE(aacFrames, 3u * 48000 / (heAac ? 2048 : 1024) - 2);

    if (fileOnly) {
        EXPECT_LT(relay, 1);
    } else {
        const RelayCounts sent = CountRelay(relay);
        EXPECT_EQ(sent.aac, 0u) << "AAC goes only to the file";
        EXPECT_EQ(sent.opus, 3u * 1000 / 40);
        EXPECT_EQ(sent.video, video.size());
    }
    EXPECT_EQ(mp4test::DecodeErrors(mp4), "");
    auto a = mp4test::ProbeStream(mp4, "a:0", "codec_name,profile,nb_frames,sample_rate,channels");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "48000");
    if (heAac) {
        // Implicitly signalled SBR; ffmpeg then also allows for PS and decodes mono to two channels.
        EXPECT_EQ(a["profile"].compare(0, 6, "HE-AAC"), 0) << a["profile"];
    } else {
        EXPECT_EQ(a["profile"], "LC");
        EXPECT_EQ(a["channels"], "1");
    }
    EXPECT_EQ(a["nb_frames"], std::to_string(aacFrames));
    EXPECT_EQ(mp4test::ProbeStream(mp4, "v:0", "nb_frames")["nb_frames"], std::to_string(video.size()));
    EXPECT_TRUE(events.Of(EEVENT_RECORD_FAILURE).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, OpusRecording, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& i) {
                             return std::string(std::get<0>(i.param) ? "file_only" : "streaming") +
                                    (std::get<1>(i.param) ? "_he_aac" : "_aac_lc");
                         });

}  // namespace
