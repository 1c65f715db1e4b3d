// The RTMP session (LiveWriter through the rtmp_ functions) publishing
// streams made by ffmpeg to a real nginx RTMP server, checked in what the
// server recorded: ffprobe (codecs, size, packet counts, rising time stamps),
// onMetaData keys, and frame-exact decoding against the source. Then the
// faults: a server restart mid-stream, a retry window that runs out, a
// refused port, a server that never answers, name forms, forced reconnects
// and push addresses that carry client options.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../flv/flv_test_media.h"
#include "flv_reader.h"
#include "nginx_fixture.h"
#include "rtmp/LiveWriter.h"
#include "rtmp_test_common.h"
#include "test_util.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_utils.h"

namespace {

using namespace rtmptest;
using flvtest::Bytes;
using flvtest::Clip;

// ---- media ---------------------------------------------------------------------

struct Media {
    // Both clips and their checksums are made once for the whole run and only read by the tests,
    // so no test may change them.
    Clip h264;
    Clip h265;
    // One checksum per decoded frame of the source, in order. Comparing the whole list with that
    // of a recording shows a missing, extra, reordered or altered picture.
    std::vector<std::string> h264Md5;
    std::vector<std::string> h265Md5;
};

// Created and deleted by MediaEnvironment, not at static initialisation, so they are null outside
// the run of the tests.
Media* g_media = nullptr;
testutil::TempDir* g_dir = nullptr;

class MediaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = new testutil::TempDir("rtmpw");
        g_media = new Media();
        std::string log, path;
        testutil::TempDir& d = *g_dir;
        ASSERT_TRUE(flvtest::make_standard_clip(d, testutil::Codec::H264, g_media->h264, &log, &path)) << log;
        g_media->h264Md5 = testutil::framemd5(path);
        // Later numbers rest on this one: 50 frames at 25 frames a second make a loop of 2 s, and
        // a complete recording has 51 video packets with the end-of-stream tag.
        ASSERT_EQ(50u, g_media->h264Md5.size());
        ASSERT_TRUE(flvtest::make_standard_clip(d, testutil::Codec::H265, g_media->h265, &log, &path)) << log;
        g_media->h265Md5 = testutil::framemd5(path, "-f hevc");
        ASSERT_EQ(30u, g_media->h265Md5.size());
    }
    void TearDown() override {
        delete g_media;
        g_media = nullptr;
        delete g_dir;
        g_dir = nullptr;
    }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new MediaEnvironment);

// Hands a clip to a writer as the session does: video through
// rtmp_write_video (Annex B; H.265 with its descriptor), audio through
// rtmp_write_audio (ADTS), and, without video, the placeholder key frame
// after each audio frame until the writer no longer needs it. With `paced`
// the frames go out in real time.
struct FeedOptions {
    // Must match the clip handed to feed: it selects the descriptor, the parameter set length and
    // the picture size passed with each frame, and nothing checks it against the clip's codec.
    bool hevc = false;
    bool withVideo = true;
    bool withAudio = true;
    bool paced = false;
    int loops = 1;             // the clip again and again (time stamps go on)
    uint64_t start = 1000;
    // Runs on the feeding thread, after the pacing sleep and before the frame is written. A
    // callback that takes long therefore holds back the frames behind it.
    std::function<void(uint64_t)> onTime;  // called with each frame's time, e.g. to restart a server
};

void feed(LiveWriter* w, const Clip& clip, const FeedOptions& o) {
    // An Annex B start code and a single header byte: 0x65 & 0x1f is 5, the H.264 type of a key
    // picture, with no picture data behind it.
    static const uint8_t kFakeKey[] = {0, 0, 0, 1, 0x65};
    const auto t0 = Clock::now();
    uint64_t loopStart = o.start;
    // Taken from the video even when only audio is sent. For 50 frames at 25 a second it is 50 *
    // 1000 / 25 = 2000 ms, so loops starting at 1000 go on at 3000 and 5000.
    const uint64_t loopLength = clip.video.size() * 1000 / clip.fps;
    for (int loop = 0; loop < o.loops; ++loop, loopStart += loopLength) {
        auto pace = [&](uint64_t t) {
            if (o.paced) {
                // Each frame has a deadline counted from t0, so delays do not add up: after a
                // pause the overdue frames go out at once until the feed has caught up. A time
                // before o.start, such as 980 against 1000, becomes -20 ms in the signed duration,
                // which is already past and causes no sleep.
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(t - o.start));
            }
            if (o.onTime) {
                o.onTime(t);
            }
        };
        flvtest::feed(
            clip, loopStart, loopStart - 20,
            [&](size_t i, uint64_t t) {
                // Leaving before pace means that a frame that is not sent neither sleeps nor
                // reaches onTime.
                if (!o.withVideo) {
                    return;
                }
                pace(t);
                const Bytes& au = clip.video[i];
                if (o.hevc) {
                    // f is local to this block and the writer gets the address of its descriptor,
                    // so f has to stay alive across the call. The parameter set length is passed
                    // for key frames only; other frames give 0.
                    const flvtest::HevcFrame f(au);
                    EXPECT_EQ(0, rtmp_write_video(w, au.data(), au.size(), t, t, clip.key[i], true,
                                                  clip.key[i] ? f.paramLength : 0, 352, 288, &f.desc, false));
                } else {
                    EXPECT_EQ(0, rtmp_write_video(w, au.data(), au.size(), t, t, clip.key[i], false, 0, 320, 240,
                                                  nullptr, false));
                }
            },
            [&](size_t k, uint64_t t) {
                if (!o.withAudio) {
                    return;
                }
                pace(t);
                const Bytes& f = clip.audio[k];
                EXPECT_EQ(0, rtmp_write_audio(w, f.data(), f.size(), t));
                // Asked again after each audio frame, so the placeholders stop as soon as the
                // writer has taken note that there is no video. The last argument, true only in
                // this call, marks the frame as a placeholder; size and descriptor are left empty.
                if (!o.withVideo && !rtmp_is_no_video_notified(w)) {
                    rtmp_write_video(w, kFakeKey, sizeof(kFakeKey), t, t, true, false, 0, 0, 0, nullptr, true);
                }
            });
    }
}

// ---- reading back ---------------------------------------------------------------

struct JsonDoc {
    // Owns the parsed tree; json_object_put in the destructor releases it with all its children.
    // Text that does not parse leaves root null, which jget passes on, so the loops over its
    // arrays simply do not run.
    json_object* root = nullptr;
    explicit JsonDoc(const std::string& text) : root(json_tokener_parse(text.c_str())) {}
    ~JsonDoc() {
        if (root) {
            json_object_put(root);
        }
    }
};
// The result is borrowed from the parent and must not be released. A null parent or a missing key
// both give null, so lookups can be nested without a check at each level.
json_object* jget(json_object* o, const char* key) {
    json_object* v = nullptr;
    return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

struct Probe {
    struct Stream {
        std::string type, codec;
        int width = 0, height = 0;
        // Taken from nb_read_packets, the number ffprobe counted while reading the file, not from
        // a claim in the file's header.
        int packets = 0;
    };
    std::vector<Stream> streams;
    std::map<int, std::vector<int64_t>> dts;  // per stream index
};

bool probe(const std::string& path, Probe& out, std::string* err) {
    // Without -count_packets ffprobe would leave out nb_read_packets; -show_packets adds the time
    // stamp of each packet, from which the dts lists are filled.
    auto r = testutil::run_command("ffprobe -hide_banner -v error -count_packets -show_streams -show_packets -of json " +
                                       testutil::shell_quote(path),
                                   60000);
    if (r.exitCode != 0) {
        *err = r.err;
        return false;
    }
    JsonDoc doc(r.out);
    json_object* streams = jget(doc.root, "streams");
    for (size_t i = 0; streams && i < json_object_array_length(streams); ++i) {
        json_object* s = json_object_array_get_idx(streams, i);
        Probe::Stream st;
        st.type = json_object_get_string(jget(s, "codec_type"));
        st.codec = json_object_get_string(jget(s, "codec_name"));
        // For an audio stream the key is missing and json-c turns the null into 0, so width and
        // height stay 0.
        st.width = json_object_get_int(jget(s, "width"));
        st.height = json_object_get_int(jget(s, "height"));
        // ffprobe writes this count as a JSON string, hence the conversion from text.
        st.packets = std::atoi(json_object_get_string(jget(s, "nb_read_packets")));
        out.streams.push_back(st);
    }
    json_object* packets = jget(doc.root, "packets");
    for (size_t i = 0; packets && i < json_object_array_length(packets); ++i) {
        json_object* p = json_object_array_get_idx(packets, i);
        // Packets of all streams come interleaved in one array. Sorting them by stream index while
        // keeping file order is what makes the checks for rising time stamps meaningful.
        out.dts[json_object_get_int(jget(p, "stream_index"))].push_back(json_object_get_int64(jget(p, "dts")));
    }
    return true;
}

// Video tags of a recording that carry frames (no sequence header), and
// whether each is the end-of-stream tag.
struct VideoFrames {
    // key and ts run in parallel, one entry for each frame tag in file order. Sequence headers and
    // end-of-stream tags are only counted, so key can be compared directly with the key list of
    // the source clip.
    std::vector<bool> key;
    std::vector<uint32_t> ts;
    size_t endOfStream = 0;
    size_t sequenceHeaders = 0;
};
VideoFrames video_frames(const flvreader::File& file) {
    VideoFrames v;
    for (const auto& t : file.tags) {
        flvreader::VideoTag vt;
        // FLV tag type 9 is video; audio, script data and video tags that do not parse are passed
        // over.
        if (t.type != 9 || !flvreader::parse_video(t, vt)) {
            continue;
        }
        if (vt.packetType == 0) {
            v.sequenceHeaders++;
            continue;
        }
        std::vector<flvreader::NalView> units;
        flvreader::split_length_prefixed(vt.payload, vt.payloadSize, 4, units);
        // A tag counts as the end of the stream only if its single unit is of type 11 in H.264 or
        // type 37 in H.265 (codec id 12). A frame that merely contains such a unit beside others
        // is still recorded as a frame.
        if (units.size() == 1 && (flvreader::nal_type(vt.codecId, units[0].first, units[0].second) ==
                                  (vt.codecId == 12 ? 37 : 11))) {
            v.endOfStream++;
            continue;
        }
        // Frame type 1 is a key frame in FLV.
        v.key.push_back(vt.frameType == 1);
        v.ts.push_back(t.timestamp);
    }
    return v;
}

// ---- sessions -----------------------------------------------------------------

struct Session {
    // Held by the session and handed to the writer as a shared pointer, so the tests can still
    // read the events after the writer has been destroyed.
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    LiveWriter* writer = nullptr;

    // The writer begins to connect on its own once it is built, so events may arrive before the
    // constructor's caller looks at the log. `window` is the retry window in seconds.
    Session(const std::string& url, uint32_t window, const LiveWriterOptions& options = LiveWriterOptions(),
            const sockaddr_storage* preset = nullptr) {
        writer = new LiveWriter(url.c_str(), preset, "sid-live", 25, 3, window, false, &EventLog::Callback, log,
                                options);
    }
    ~Session() { destroy(); }
    // May be called more than once: the pointer is cleared, so the destructor does nothing after
    // an explicit call. Tests call it before they look for the recording, because the end of the
    // connection lets the server finish the file.
    void destroy(bool isSwitch = false) {
        if (writer) {
            rtmp_destroy_session(writer, isSwitch);
            writer = nullptr;
        }
    }
    // n counts the publications since the session began, not new ones: waitPublished(2) waits for
    // the first reconnect and returns at once if that has already happened.
    bool waitPublished(size_t n = 1, std::chrono::milliseconds limit = 10s) {
        return wait_for([&] { return log->count(EEVENT_STREAM_PUBLISHED) >= n; }, limit);
    }
};

// Publishes `clip` in real time and, meanwhile, plays the stream from the
// server for a second: the server does not record onMetaData, but with "meta
// copy" it hands ours to every player as it came.
bool publish_while_playing(Session& s, const std::string& playUrl, const Clip& clip, FeedOptions o,
                           flvreader::AmfValue& meta, std::string* err) {
    // o is a copy, so forcing real time here leaves the caller's options as they were. Without
    // pacing the clip could be over before the player joins.
    o.paced = true;
    // The thread uses s, clip and o by reference, so it has to be joined on every way out. That is
    // why the join stands before the check of ok.
    std::thread publisher([&] { feed(s.writer, clip, o); });
    // Lets the stream get going first, so the player joins in the middle and receives the metadata
    // that the server has kept.
    std::this_thread::sleep_for(400ms);
    Bytes played;
    const bool ok = play_capture(playUrl, 800, played);
    publisher.join();
    if (!ok) {
        *err = "playing the stream failed";
        return false;
    }
    flvreader::File file;
    flvreader::parse_file(played.data(), played.size(), file);
    if (!flvreader::find_metadata(file, meta)) {
        *err = "no onMetaData in what a player receives";
        return false;
    }
    return true;
}

// For the tests that compare single onMetaData keys; those that read only the recording or the
// events use a server without it.
testutil::NginxRtmpServer::Options meta_copy() {
    testutil::NginxRtmpServer::Options o;
    o.extraAppConfig = "      meta copy;";
    return o;
}

class LiveWriterTest : public ::testing::Test {
protected:
    // The notification records are shared by the whole process. Clearing them before and after
    // each test lets a test count the records of its own session alone.
    void SetUp() override {
        ASSERT_TRUE(g_media);
        notify_test_clear();
    }
    void TearDown() override { notify_test_clear(); }
};

// ---- publishing ------------------------------------------------------------------

TEST_F(LiveWriterTest, H264AndAacArriveLikeTheSource) {
    testutil::NginxRtmpServer server(meta_copy());
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("h264"), 10);
    ASSERT_TRUE(s.waitPublished());
    flvreader::AmfValue meta;
    std::string err;
    ASSERT_TRUE(publish_while_playing(s, server.url("h264"), g_media->h264, FeedOptions(), meta, &err)) << err;
    // The feed returns when the frames are queued, not when they are sent. The counters below are
    // exact only once the queue is empty, and destroying the session earlier could cut off the
    // tail.
    ASSERT_TRUE(wait_for(
        [&] {
            stat_info_t st;
            return rtmp_get_stats(s.writer, &st) && st.queueLength == 0;
        },
        5s));
    stat_info_t st;
    ASSERT_TRUE(rtmp_get_stats(s.writer, &st));
    // The two kinds together make the 50 frames of the clip; with 2 key frames, 48 are left for
    // the others.
    EXPECT_EQ(50u, st.sentFrames[STAT_KIND_VIDEO_KEY] + st.sentFrames[STAT_KIND_VIDEO_INTER]);
    EXPECT_EQ(2u, st.sentFrames[STAT_KIND_VIDEO_KEY]);
    EXPECT_EQ(3u, st.sentFrames[STAT_KIND_HEADER]);  // metadata, video and audio sequence headers
    // Still the first connection: a silent reconnect would raise the tag and send the headers
    // again.
    EXPECT_EQ(1u, st.connectionTag);
    s.destroy();

    const std::string path = server.WaitForRecording("h264");
    ASSERT_FALSE(path.empty());
    Probe p;
    ASSERT_TRUE(probe(path, p, &err)) << err;
    ASSERT_EQ(2u, p.streams.size());
    std::map<std::string, Probe::Stream> byType;
    // Looked up by type, because the order of the streams in the file is not part of what is
    // tested.
    for (auto& x : p.streams) {
        byType[x.type] = x;
    }
    EXPECT_EQ("h264", byType["video"].codec);
    EXPECT_EQ(320, byType["video"].width);
    EXPECT_EQ(240, byType["video"].height);
    EXPECT_EQ("aac", byType["audio"].codec);

    flvreader::File file;
    ASSERT_TRUE(flvreader::read_file(path, file, &err)) << err;
    VideoFrames v = video_frames(file);
    // Compares number and positions of the key frames in one step: a lost frame makes the list
    // shorter, a swapped one moves a true.
    EXPECT_EQ(g_media->h264.key, v.key);
    EXPECT_EQ(1u, v.endOfStream) << "a stream that ends normally closes with the end-of-stream tag";
    EXPECT_EQ(1u, v.sequenceHeaders);
    EXPECT_EQ(51, byType["video"].packets);  // the frames and the end-of-stream tag
    const size_t audio = flvreader::count_aac_frames(file);
    // Up to two audio frames may be missing. The next check ties this count of tags to the packets
    // ffprobe found, so both ways of reading the file must agree.
    EXPECT_GE(audio + 2, g_media->h264.audio.size()) << "only frames before the headers may be missing";
    EXPECT_EQ(static_cast<int>(audio), byType["audio"].packets);
    for (auto& [index, dts] : p.dts) {
        // Sorted still allows equal neighbours; finding no equal neighbours as well makes the
        // order strict.
        EXPECT_TRUE(std::is_sorted(dts.begin(), dts.end())) << "stream " << index;
        EXPECT_EQ(dts.end(), std::adjacent_find(dts.begin(), dts.end()))
            << "time stamps rise strictly, stream " << index;
    }

    // 7 and 10 are the FLV codec numbers of H.264 and AAC. AMF stores numbers as doubles, and
    // whole numbers this small are exact in them, so plain equality will do.
    const std::map<std::string, double> numbers = {{"width", 320},       {"height", 240},        {"framerate", 25},
                                                   {"videocodecid", 7},  {"audiocodecid", 10},   {"stereo", 1},
                                                   {"audiosamplerate", 44100}, {"displayWidth", 320},
                                                   {"displayHeight", 240}};
    for (auto& [key, value] : numbers) {
        const flvreader::AmfValue* x = meta.find(key);
        ASSERT_TRUE(x) << key;
        EXPECT_EQ(value, x->number) << key;
    }
    ASSERT_TRUE(meta.find("hasVideo"));
    EXPECT_TRUE(meta.find("hasVideo")->boolean);
    ASSERT_TRUE(meta.find("hasAudio"));
    EXPECT_TRUE(meta.find("hasAudio")->boolean);
    ASSERT_TRUE(meta.find("copyright"));
    EXPECT_EQ("pmxo", meta.find("copyright")->string);

    // The decoded pictures are compared, so the repackaging into FLV may change the bytes around a
    // frame but not a single pixel.
    EXPECT_EQ(g_media->h264Md5, testutil::video_framemd5(path));
}

TEST_F(LiveWriterTest, H265AndAacArriveLikeTheSource) {
    testutil::NginxRtmpServer server(meta_copy());
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("h265"), 10);
    ASSERT_TRUE(s.waitPublished());
    FeedOptions o;
    o.hevc = true;
    flvreader::AmfValue meta;
    std::string err;
    ASSERT_TRUE(publish_while_playing(s, server.url("h265"), g_media->h265, o, meta, &err)) << err;
    ASSERT_TRUE(wait_for(
        [&] {
            stat_info_t st;
            return rtmp_get_stats(s.writer, &st) && st.queueLength == 0;
        },
        5s));
    s.destroy();

    const std::string path = server.WaitForRecording("h265");
    ASSERT_FALSE(path.empty());
    flvreader::File file;
    ASSERT_TRUE(flvreader::read_file(path, file, &err)) << err;
    VideoFrames v = video_frames(file);
    EXPECT_EQ(g_media->h265.key, v.key);
    EXPECT_EQ(1u, v.sequenceHeaders);
    EXPECT_EQ(1u, v.endOfStream);
    // Here the strict rise is read from the tags themselves, with the same pair of checks that the
    // H.264 test applies to ffprobe's time stamps.
    EXPECT_TRUE(std::is_sorted(v.ts.begin(), v.ts.end()));
    EXPECT_EQ(v.ts.end(), std::adjacent_find(v.ts.begin(), v.ts.end()));
    for (const auto& t : file.tags) {
        flvreader::VideoTag vt;
        if (t.type == 9 && flvreader::parse_video(t, vt)) {
            // Holds for the sequence header and the end-of-stream tag too, not just for the
            // frames.
            EXPECT_EQ(12, vt.codecId);
            if (vt.packetType == 0) {
                flvreader::HvccConfig c;
                ASSERT_TRUE(flvreader::parse_hvcc(vt.payload, vt.payloadSize, c));
                // H.265 needs three parameter sets to start decoding: video, sequence and picture.
                // The configuration record has to carry them, since a player may join with nothing
                // else.
                EXPECT_EQ(3u, c.nalus.size());
            }
        }
    }
    EXPECT_GE(flvreader::count_aac_frames(file) + 2, g_media->h265.audio.size());
    EXPECT_EQ(12, meta.find("videocodecid")->number);
    EXPECT_EQ(352, meta.find("width")->number);
    EXPECT_EQ(288, meta.find("height")->number);

    // The video taken back out of the tags, without our private units, decodes like the source.
    Bytes es;
    // The listed unit types are left out while the stream is rebuilt with start codes; 37 is the
    // end-of-stream unit, which has no counterpart in the source either.
    ASSERT_TRUE(flvreader::video_to_annexb(file, es, &err, {37, 41, 42, 43, 44})) << err;
    const std::string hevc = g_dir->file("recorded.hevc");
    ASSERT_TRUE(testutil::write_file(hevc, es));
    EXPECT_EQ(g_media->h265Md5, testutil::framemd5(hevc, "-f hevc"));
}

TEST_F(LiveWriterTest, AudioOnlyStreamCarriesNoVideo) {
    testutil::NginxRtmpServer server(meta_copy());
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("audio"), 10);
    ASSERT_TRUE(s.waitPublished());
    // Kept for the checks while the session lives; it points to nothing valid after s.destroy().
    LiveWriter* w = s.writer;
    FeedOptions o;
    o.withVideo = false;
    flvreader::AmfValue meta;
    std::string err;
    ASSERT_TRUE(publish_while_playing(s, server.url("audio"), g_media->h264, o, meta, &err)) << err;
    // Has to be read before destroy. It shows that the placeholders did their work, while the
    // recording further down shows that none of them was sent.
    EXPECT_TRUE(rtmp_is_no_video_notified(w));
    ASSERT_TRUE(wait_for(
        [&] {
            stat_info_t st;
            return rtmp_get_stats(w, &st) && st.queueLength == 0;
        },
        5s));
    s.destroy();

    const std::string path = server.WaitForRecording("audio");
    ASSERT_FALSE(path.empty());
    flvreader::File file;
    ASSERT_TRUE(flvreader::read_file(path, file, &err)) << err;
    EXPECT_GE(flvreader::count_aac_frames(file) + 2, g_media->h264.audio.size());
    VideoFrames v = video_frames(file);
    EXPECT_TRUE(v.key.empty()) << "the placeholder key frames never leave the writer";
    ASSERT_TRUE(meta.find("hasVideo"));
    // The key is present and false, whereas size and video codec are left out altogether instead
    // of being sent as 0.
    EXPECT_FALSE(meta.find("hasVideo")->boolean);
    EXPECT_FALSE(meta.find("width"));
    EXPECT_FALSE(meta.find("videocodecid"));
    EXPECT_EQ(44100, meta.find("audiosamplerate")->number);

    Probe p;
    ASSERT_TRUE(probe(path, p, &err)) << err;
    // Counts the AAC streams only, so the check does not depend on what else ffprobe may list for
    // the file.
    size_t audioStreams = 0;
    for (auto& x : p.streams) {
        audioStreams += x.type == "audio" && x.codec == "aac";
    }
    EXPECT_EQ(1u, audioStreams);
}

TEST_F(LiveWriterTest, PublishesOverLocalhostAndIPv6) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    std::vector<std::pair<std::string, std::string>> hosts = {{"localhost", "lh"}};
    // "localhost" may resolve to either address family, so the address in the event is checked for
    // the literal ::1 alone.
    if (server.hasIPv6()) {
        hosts.push_back({"::1", "v6"});
    }
    for (auto& [host, stream] : hosts) {
        SCOPED_TRACE(host);
        Session s(server.url(stream, host), 10);
        ASSERT_TRUE(s.waitPublished());
        auto connected = s.log->of(EEVENT_CONNECTED);
        ASSERT_EQ(1u, connected.size());
        if (host == "::1") {
            EXPECT_STREQ("::1", connected[0].info.ip);
            EXPECT_EQ(AF_INET6, connected[0].info.connectAddr.ss_family);
        }
        feed(s.writer, g_media->h264, FeedOptions());
        ASSERT_TRUE(wait_for(
            [&] {
                stat_info_t st;
                return rtmp_get_stats(s.writer, &st) && st.queueLength == 0;
            },
            5s));
        s.destroy();
        const std::string path = server.WaitForRecording(stream);
        ASSERT_FALSE(path.empty());
        flvreader::File file;
        ASSERT_TRUE(flvreader::read_file(path, file));
        EXPECT_EQ(g_media->h264.key, video_frames(file).key);
    }
}

// ---- faults -----------------------------------------------------------------------

// A session whose audio never reaches the writer as AAC with a configuration
// (Opus goes elsewhere, raw AAC without its AudioSpecificConfig, no audio):
// the video must not wait for it for ever.
TEST_F(LiveWriterTest, VideoStartsWithoutAnAudioConfiguration) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("noasc"), 10);
    ASSERT_TRUE(s.waitPublished());
    FeedOptions o;
    o.withAudio = false;
    // Two loops make 100 frames, or 4 s of stream time. If the wait uses up the first second, the
    // 50 frames demanded below are still reached with a wide margin.
    o.loops = 2;
    feed(s.writer, g_media->h264, o);
    ASSERT_TRUE(wait_for(
        [&] {
            stat_info_t st;
            return rtmp_get_stats(s.writer, &st) && st.queueLength == 0;
        },
        5s));
    s.destroy();
    const std::string path = server.WaitForRecording("noasc");
    ASSERT_FALSE(path.empty());
    flvreader::File file;
    ASSERT_TRUE(flvreader::read_file(path, file));
    VideoFrames v = video_frames(file);
    ASSERT_GE(v.key.size(), 50u) << "at most the first second waits for an audio configuration";
    // Whatever was held back, the recording must begin where a decoder can begin.
    EXPECT_TRUE(v.key.front());
    EXPECT_EQ(0u, flvreader::count_aac_frames(file));
}

TEST_F(LiveWriterTest, ServerRestartMidStreamReconnectsWithHeadersFirst) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("restart"), 10);
    ASSERT_TRUE(s.waitPublished());
    // onTime comes with each frame, so the flag keeps the restart to a single one. With o.start at
    // 1000 it happens at the first frame from 2500 on, inside the first loop.
    bool restarted = false;
    FeedOptions o;
    o.paced = true;
    o.loops = 3;  // 6 s
    o.onTime = [&](uint64_t t) {
        if (!restarted && t >= o.start + 1500) {
            restarted = true;
            // The assertion leaves only this lambda, so the feed goes on and the test body has to
            // check for itself that the restart was reached.
            ASSERT_TRUE(server.Restart()) << server.last_error();
        }
    };
    feed(s.writer, g_media->h264, o);
    ASSERT_TRUE(restarted);
    // The second publication may come shortly after the last frame, so it gets its own time limit.
    EXPECT_TRUE(s.waitPublished(2, 5s)) << "reconnected within the retry window";
    EXPECT_EQ(0u, s.log->count(EEVENT_BROKEN)) << "a break within the retry window is no broken session";
    EXPECT_EQ(0u, s.log->count(EEVENT_CONNECT_FAILED));
    EXPECT_GE(s.log->count(EEVENT_CONNECTED), 2u);
    ASSERT_TRUE(wait_for(
        [&] {
            stat_info_t q;
            return rtmp_get_stats(s.writer, &q) && q.queueLength == 0;
        },
        5s));
    stat_info_t st;
    ASSERT_TRUE(rtmp_get_stats(s.writer, &st));
    EXPECT_GE(st.connectionTag, 2u) << "the connection tag is that of the new connection";
    // Multiplied by the connections made: two of them give 6 headers. A reconnect that forgot one
    // of the three would break the equation.
    EXPECT_EQ(3u * s.log->count(EEVENT_CONNECTED), st.sentFrames[STAT_KIND_HEADER])
        << "metadata and both sequence headers went out on every connection";
    EXPECT_GT(st.sentFrames[STAT_KIND_VIDEO_KEY], 0u);
    // Every frame is accounted for across the connections: sent, or lost
    // with the broken one (queued, cut or refused) and counted as dropped.
    uint64_t video = 0, audio = 0;
    // Sent and dropped are added across the three video kinds, because the total handed in is
    // known but not where the break fell. The sum must come to 3 * 50 = 150.
    for (int k : {STAT_KIND_VIDEO_KEY, STAT_KIND_VIDEO_OTHER, STAT_KIND_VIDEO_INTER})
        video += st.sentFrames[k] + st.droppedFrames[k];
    audio = st.sentFrames[STAT_KIND_AUDIO] + st.droppedFrames[STAT_KIND_AUDIO];
    EXPECT_EQ(3u * g_media->h264.video.size(), video);
    EXPECT_EQ(3u * g_media->h264.audio.size(), audio);
    uint32_t dropped = 0;
    for (int k = 0; k < STAT_KIND_COUNT; ++k) dropped += st.droppedFrames[k];
    EXPECT_GT(dropped, 0u) << "frames went with the broken connection";
    s.destroy();

    // Run 1 is the server before the restart and run 2 the one after it, each with a recording of
    // its own.
    for (int run : {1, 2}) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string path = server.WaitForRecording("restart", run);
        ASSERT_FALSE(path.empty());
        flvreader::File file;
        ASSERT_TRUE(flvreader::read_file(path, file));
        // Every connection opens with the sequence headers, then a key
        // frame (the server keeps the metadata to itself; see the statistics
        // below for it).
        ASSERT_GE(file.tags.size(), 3u);
        // Video and audio are interleaved in an order that is not fixed, so the first tag of each
        // kind is searched for separately. The pointers lead into file.tags, which must not change
        // while they are used.
        const flvreader::Tag* firstVideo = nullptr;
        const flvreader::Tag* firstAudio = nullptr;
        for (const auto& t : file.tags) {
            if (t.type == 9 && !firstVideo) firstVideo = &t;
            if (t.type == 8 && !firstAudio) firstAudio = &t;
        }
        ASSERT_TRUE(firstVideo && firstAudio);
        flvreader::VideoTag vt;
        ASSERT_TRUE(flvreader::parse_video(*firstVideo, vt));
        EXPECT_EQ(0, vt.packetType) << "video starts with its sequence header";
        flvreader::AudioTag at;
        ASSERT_TRUE(flvreader::parse_audio(*firstAudio, at));
        EXPECT_EQ(0, at.aacPacketType) << "audio starts with its AudioSpecificConfig";
        VideoFrames v = video_frames(file);
        ASSERT_FALSE(v.key.empty());
        EXPECT_TRUE(v.key.front()) << "the first frame of a connection is a key frame";
        // Only a falling time stamp is an error here; unlike in the tests without a break, equal
        // neighbours are allowed.
        EXPECT_TRUE(std::is_sorted(v.ts.begin(), v.ts.end()));
    }
}

TEST_F(LiveWriterTest, ExhaustedRetryWindowIsReportedOnceAndAForcedReconnectReopensIt) {
    testutil::NginxRtmpServer::Options so;
    testutil::NginxRtmpServer server(so);
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("window"), 1);
    ASSERT_TRUE(s.waitPublished());
    // Stopped after publishing, so the outage is the loss of a working connection and not a failed
    // first attempt.
    ASSERT_TRUE(server.Stop());
    FeedOptions o;
    o.paced = true;
    // Longer than the window of 1 s, so frames keep arriving well after the writer has given up.
    // They must neither cause a second event nor start another attempt.
    o.loops = 2;  // 4 s of frames into a dead connection
    feed(s.writer, g_media->h264, o);
    EXPECT_EQ(1u, s.log->count(EEVENT_BROKEN)) << "one outage, one event";
    const uint32_t attempts = s.writer->connection_count();
    // The count includes the first, successful connection.
    EXPECT_LE(attempts, 5u) << "at most one attempt per second within the window";
    // Longer than the one second between attempts, so a writer that was still retrying would have
    // raised the count by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(attempts, s.writer->connection_count()) << "no attempts after the window ran out";

    // An explicit reconnect starts a new window.
    ASSERT_TRUE(server.Start()) << server.last_error();
    // No address and port 0 mean the URL's own host and port.
    EXPECT_EQ(0, rtmp_force_reconnect(s.writer, nullptr, 0));
    o.loops = 1;
    o.paced = false;
    // The condition itself feeds the clip on every poll, so the writer has frames at hand whenever
    // the new connection is ready. The time stamps begin at o.start again each time.
    const bool back = wait_for(
        [&] {
            feed(s.writer, g_media->h264, o);
            return s.log->count(EEVENT_STREAM_PUBLISHED) >= 2;
        },
        8s);
    EXPECT_TRUE(back);
    EXPECT_EQ(1u, s.log->count(EEVENT_BROKEN));
}

TEST_F(LiveWriterTest, AttemptsFollowTheSteadyClockOncePerSecondWithinTheWindow) {
    const int port = testutil::free_tcp_port();
    for (uint32_t window : {0u, 2u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        // Frozen before the session exists, so its very first attempt already runs on the frozen
        // clock. From here on a second passes only when the test advances it, and the sleeps below
        // are real time in which an unwanted attempt could show itself.
        zrvk_test_clock_freeze(1700000000000ull, 5000000ull);
        {
            Session s("rtmp://127.0.0.1:" + std::to_string(port) + "/live/clock", window);
            // The first attempt fails, the outage opens and the next attempt
            // starts in the same second; then the second is used up.
            uint32_t expected = 2;
            ASSERT_TRUE(wait_for([&] { return s.writer->connection_count() == expected; }, 3s));
            // Traced for a window of 2: 2 attempts at the start, 3 after the first step, 4 after
            // the second, and the third step, below the loop, ends the window. For a window of 0
            // the loop does not run and the count stays at 2.
            for (uint32_t second = 1; second <= window; ++second) {
                std::this_thread::sleep_for(300ms);
                EXPECT_EQ(expected, s.writer->connection_count()) << "one attempt per second";
                zrvk_test_clock_advance(1000);
                ++expected;
                ASSERT_TRUE(wait_for([&] { return s.writer->connection_count() == expected; }, 3s));
            }
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(0u, s.log->count(EEVENT_BROKEN));
            zrvk_test_clock_advance(1000);  // now the window has run out
            ASSERT_TRUE(wait_for([&] { return s.log->count(EEVENT_BROKEN) == 1; }, 3s));
            // Far beyond the window: time passing after the end must bring neither a second event
            // nor a further attempt.
            zrvk_test_clock_advance(5000);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(1u, s.log->count(EEVENT_BROKEN));
            EXPECT_EQ(expected, s.writer->connection_count());
            EXPECT_EQ(1u, s.log->count(EEVENT_CONNECT_FAILED));
        }
        // The inner block has ended and with it the session, so no writer thread sees the clock
        // jump back to real time.
        zrvk_test_clock_release();
    }
}

TEST_F(LiveWriterTest, RefusedPortReportsTheFirstFailureAndKeepsRetryingWithoutFrames) {
    // Nothing listens on this port, so each attempt is refused at once and the test measures the
    // retry rule, not a time-out.
    const int port = testutil::free_tcp_port();
    const auto t0 = Clock::now();
    Session s("rtmp://127.0.0.1:" + std::to_string(port) + "/live/refused", 2);
    // No frame is ever written: the link-check thread alone retries, once a
    // second, until the window has run out.
    ASSERT_TRUE(wait_for([&] { return s.log->count(EEVENT_BROKEN) == 1; }, 8s));
    EXPECT_LT(ms_since(t0), 6000);
    auto failed = s.log->of(EEVENT_CONNECT_FAILED);
    ASSERT_EQ(1u, failed.size()) << "the first attempt's failure reaches the session";
    // Stage and error together show how far the attempt came: the address was known, the TCP
    // connection was refused.
    EXPECT_EQ(RTMP_STAGE_TCP_CONNECT, failed[0].info.stage);
    EXPECT_EQ(ECONNREFUSED, failed[0].info.firstError);
    EXPECT_EQ(port, failed[0].info.port);
    auto results = notify_test_records("connection_result");
    EXPECT_GE(results.size(), 2u) << "later attempts report to the companion layer";
    for (auto& r : results) {
        // The first two values of a record are the stage and the error number; later attempts must
        // report the same cause as the first.
        EXPECT_EQ(RTMP_STAGE_TCP_CONNECT, r.ints[0]);
        EXPECT_EQ(ECONNREFUSED, r.ints[1]);
    }
    // Longer than the interval between attempts, to catch a second report of the same outage.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(1u, s.log->count(EEVENT_BROKEN));
}

TEST_F(LiveWriterTest, ServerAppearingLaterIsFoundWithoutFrames) {
    testutil::NginxRtmpServer::Options so;
    // The port is fixed in the options before the server starts, because the session needs the
    // final address while nobody is listening there.
    so.port = testutil::free_tcp_port();
    testutil::NginxRtmpServer server(so);
    Session s(server.url("late"), 20);
    std::this_thread::sleep_for(2500ms);  // several refused attempts, several rate-limited checks
    // The refused retries since then have raised no further event: only the first attempt reports
    // its failure this way.
    ASSERT_EQ(1u, s.log->count(EEVENT_CONNECT_FAILED));
    ASSERT_TRUE(server.Start()) << server.last_error();
    EXPECT_TRUE(s.waitPublished(1, 4s));
}

TEST_F(LiveWriterTest, SilentServerGivesUpInTimeAndDestroyIsPrompt) {
    // It takes the TCP connection but never answers, so the failure must show up at the handshake
    // stage and not while connecting.
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    {
        LiveWriterOptions opts;
        opts.linkTimeoutSeconds = 1;
        const auto t0 = Clock::now();
        Session s(silent.url(), 30, opts);
        ASSERT_TRUE(wait_for([&] { return s.log->count(EEVENT_CONNECT_FAILED) == 1; }, 5s));
        // Leaves room above the link time-out of 1 s but stays far below the retry window of 30 s.
        EXPECT_LT(ms_since(t0), 3500);
        EXPECT_EQ(RTMP_STAGE_HANDSHAKE, s.log->of(EEVENT_CONNECT_FAILED)[0].info.stage);
        // Destroying it while the next attempt waits for the server.
        std::this_thread::sleep_for(300ms);
        const auto t1 = Clock::now();
        s.destroy();
        EXPECT_LT(ms_since(t1), 2000);
    }
    {
        Session s(silent.url(), 30);  // 30 s link time-out
        std::this_thread::sleep_for(300ms);
        const auto t1 = Clock::now();
        // Destroyed long before the link time-out could end the wait, so stopping within 2 s shows
        // that destroy interrupts it. The attempt cut short in this way is not reported as failed.
        s.destroy();
        EXPECT_LT(ms_since(t1), 2000);
        EXPECT_EQ(0u, s.log->count(EEVENT_CONNECT_FAILED));
    }
}

TEST_F(LiveWriterTest, ForcedReconnectTakesTheGivenAddress) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    Session s(server.url("forced", "localhost"), 10);
    ASSERT_TRUE(s.waitPublished());

    // One forced reconnect and what should come of it. The rows share one session and run in
    // order, so each starts from the connection that the row before it left.
    struct Case {
        const char* ip;
        uint16_t port;
        int result;
        const char* expectIp;  // null: no new connection
        int family;
    };
    std::vector<Case> cases = {
        {"not-an-address", static_cast<uint16_t>(server.port()), PUB_ERR_BAD_PARAM, nullptr, 0},
        {"127.0.0.1", static_cast<uint16_t>(server.port()), 0, "127.0.0.1", AF_INET},
        {"", 0, 0, "127.0.0.1", AF_INET},  // the URL's host, resolved again
    };
    if (server.hasIPv6()) {
        // Put in before the last row, so the empty address is tried right after a preset IPv6 one
        // and must return to the URL's host instead of keeping the old preset.
        cases.insert(cases.begin() + 2, {"::1", static_cast<uint16_t>(server.port()), 0, "::1", AF_INET6});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        // The log keeps the events of earlier rows, so each row is measured against the count at
        // its start.
        const size_t before = s.log->count(EEVENT_CONNECTED);
        EXPECT_EQ(c.result, rtmp_force_reconnect(s.writer, c.ip, c.port));
        if (!c.expectIp) {
            // Nothing may happen after a refused address, which only waiting can show; the time
            // exceeds the one second between attempts.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(before, s.log->count(EEVENT_CONNECTED));
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return s.log->count(EEVENT_CONNECTED) == before + 1; }, 5s));
        auto info = s.log->of(EEVENT_CONNECTED).back().info;
        EXPECT_STREQ(c.expectIp, info.ip);
        EXPECT_EQ(c.family, info.connectAddr.ss_family);
        // With a given address no name is looked up, so the time for it is 0. The row without an
        // address makes no claim, since a local lookup may itself take less than a millisecond.
        if (*c.ip) {
            EXPECT_EQ(0, info.dnsTime);
        }
    }
    EXPECT_EQ(0u, s.log->count(EEVENT_BROKEN));
}

TEST_F(LiveWriterTest, PushAddressesFollowTheClientsOptionRules) {
    // Collects messages from warning level up over all the rows, so the counts at the end cover
    // the whole table.
    zrvk::LogCapture capture(ZLOG_LEVEL_WARN);
    // 22 characters and 250 more make 272, beyond the 255 that the client's stored copy holds; the
    // address must be accepted all the same.
    const std::string longUrl = "rtmp://127.0.0.1/live/" + std::string(250, 'k');
    const std::vector<std::pair<std::string, bool>> cases = {
        {"rtmp://127.0.0.1:1/live/s", true},
        {"RTMP://127.0.0.1:1/live/s", true},
        {"rtmp://[::1]:1/live/s", true},
        // Options after a blank are the client's; only a proxy is refused.
        {"rtmp://127.0.0.1:1/live/k3y socks=127.0.0.1:1080", false},
        {"rtmp://127.0.0.1:1/live/k3y live=1 socks=127.0.0.1:1080", false},
        {"rtmp://127.0.0.1:1/live/k3y tcUrl=rtmp://elsewhere/live", true},
        {"rtmp://127.0.0.1:1/live/k3y live=1", true},
        {"rtmp://127.0.0.1:1/x/k3y app=live conn=S:abc flashVer=FMLE/3.0", true},
        {"rtmp://127.0.0.1:1/ app=live playpath=k3y", true},
        {"rtmp://127.0.0.1:1/live/k3y\tapp=x", false},
        // Without application or stream name there is nothing to publish to.
        {"rtmp://127.0.0.1:19350", false},
        {"rtmp://127.0.0.1:19350/", false},
        {"rtmp://127.0.0.1:19350/live", false},
        {"rtmp://127.0.0.1:19350/live/", false},
        {"rtmp://127.0.0.1:19350 app=live playpath=k3y", false},
        {"rtmp://127.0.0.1:1/live/k3y\n", false},
        {"rtmp://", false},
        {"rtmp:///live/s", false},
        {"http://127.0.0.1/live/s", false},
        {"rtmpx://127.0.0.1/live/s", false},
        {"rtmp://user:pw@127.0.0.1/live/s", false},
        {"rtmp://[::1/live/s", false},
        {"rtmp://[zz::1]/live/s", false},
        // The client reads its host up to ':' or '/': a '?' before them hides the rest from the check.
        {"rtmp://127.0.0.1?@10.0.0.1/live/s", false},
        {"rtmp://127.0.0.1?x/live/s", false},
        {"rtmp://127.0.0.1:1?x/live/s", true},
        {"rtmp://127.0.0.1:1/live/s?token=1", true},
        // Only the client's stored copy is cut at 255 characters.
        {longUrl, true},
        // A host name the client would not keep.
        {"rtmp://" + std::string(256, 'h') + "/live/s", false},
    };
    for (auto& [url, ok] : cases) {
        SCOPED_TRACE(url);
        auto log = std::make_shared<EventLog>();
        // Null is the only sign of a refusal. Accepted rows do start a session, mostly towards
        // port 1, but it is destroyed straight away and no connection is expected.
        LiveWriter* w =
            rtmp_create_session(url.c_str(), nullptr, "sid-url", 25, 3, 1, false, &EventLog::Callback, log);
        EXPECT_EQ(ok, w != nullptr);
        // Refused rows pass null here, so rtmp_destroy_session has to accept it.
        rtmp_destroy_session(w, false);
    }
    // A missing address and a missing session id are refused before anything is built; the absent
    // callback plays no part in it.
    EXPECT_EQ(nullptr, rtmp_create_session(nullptr, nullptr, "sid", 25, 3, 1, false, nullptr, {}));
    EXPECT_EQ(nullptr, rtmp_create_session("rtmp://127.0.0.1/live/s", nullptr, nullptr, 25, 3, 1, false, nullptr, {}));
    EXPECT_GE(capture.Count("refused the push address"), 10u);
    // The stream name k3y occurs in accepted and in refused rows, so zero hits covers both.
    EXPECT_EQ(0u, capture.Count("k3y")) << "the refused address is logged masked";
    EXPECT_EQ(2u, capture.Count("the socks option is not supported"));
    EXPECT_GE(capture.Count("refused: no application"), 3u);
    EXPECT_GE(capture.Count("refused: no stream name"), 2u);
    // One for the row with the tab and one for the row with the line feed.
    EXPECT_EQ(2u, capture.Count("refused: control character"));
}

// Addresses with the client's options, and a long signed one, publish to a
// real server under the stream name they carry.
TEST_F(LiveWriterTest, AddressesWithClientOptionsPublish) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(server.port());
    // Makes the opt5 address longer than the 255 characters of the stored copy, so publishing
    // works only if the full text is used. The server records it under the name before the '?'.
    const std::string token(380, 't');
    struct Case {
        std::string url;
        std::string stream;  // as the server records it
    };
    const Case cases[] = {
        {base + "/live/opt1 live=1", "opt1"},
        {base + "/elsewhere/opt2 app=live", "opt2"},
        {base + "/live/opt3 conn=S:hello flashVer=FMLE/3.0", "opt3"},
        {base + "/ app=live playpath=opt4", "opt4"},
        {base + "/live/opt5?sign=" + token, "opt5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        Session s(c.url, 10);
        ASSERT_TRUE(s.waitPublished()) << "the address with options connects";
        FeedOptions o;
        // Without audio the writer may hold the video back for up to the first second, so what
        // gets through depends on a later key frame of the clip.
        o.withAudio = false;
        feed(s.writer, g_media->h264, o);
        ASSERT_TRUE(wait_for(
            [&] {
                stat_info_t st;
                // An empty queue alone could also mean that nothing has been let through yet; a
                // key frame sent shows that the stream really began.
                return rtmp_get_stats(s.writer, &st) && st.queueLength == 0 && st.sentFrames[STAT_KIND_VIDEO_KEY] > 0;
            },
            5s));
        s.destroy();
        EXPECT_FALSE(server.WaitForRecording(c.stream).empty());
    }
}

TEST_F(LiveWriterTest, WriterDestroyedBeforeItsFirstTagStopsPromptly) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    // Round 0 destroys the session while it may still be connecting, round 1 once it is published,
    // and round 2 does the same with the switch flag set. No frame is written in any of them.
    for (int i = 0; i < 3; ++i) {
        Session s(server.url("early" + std::to_string(i)), 10);
        if (i > 0) {
            ASSERT_TRUE(s.waitPublished());
        }
        const auto t0 = Clock::now();
        s.destroy(i == 2);
        EXPECT_LT(ms_since(t0), 1500);
    }
}

}  // namespace
