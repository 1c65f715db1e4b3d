// The C interface: unknown handles, publish_get_sn codes, address routing,
// creation failures, the debug-line cap, encoded-frame delivery and the
// bounds of the frame, user-data and watermark entry points.
#include <gtest/gtest.h>

#include <functional>

#include "session_test_util.h"
#include "silent_listener.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"

using namespace sessiontest;

namespace {

// A positive value that the tests take as never handed out by the handle manager, so a call given
// it has to fail at the lookup.
const int kUnknown = 0x7FFF0001;

// Shared by several tests, so a test sets it to 0 before it counts. It is a plain int read right
// after the send calls, which works because the callback is expected to have run by the time the
// call returns.
int g_freed = 0;
// Frees nothing: the frames passed with it are arrays on the test's stack, so only the number of
// calls matters.
void count_free(void*) { ++g_freed; }

// Each row pairs one entry point with the code it gives for a handle that has no session. Most
// answer -1; publish_get_sn has its own code for this, -3, and publish_get_adjust_bitrate returns
// a rate rather than a status, so its answer is 0.
TEST_F(SessionTest, UnknownHandlesNeverReachASession) {
    uint8_t frame[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};
    char sn[16];
    stat_info_t stats;
    StatisticsBriefInfo brief;
    media_settings_t m = media(PUB_VIDEO_H264);
    const uint8_t record[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<int()> call;
        int want;
    };
    // The lambdas hold references to the locals above, so they must run inside this test. The last
    // rows wrap calls whose result is not used and return 0 themselves: for these the row shows
    // just that the call comes back.
    const Case cases[] = {
        {"media_settings", [&] { return publish_media_settings(kUnknown, &m); }, -1},
        {"free_session", [&] { return publish_free_session(kUnknown, 0, false); }, -1},
        {"connect", [&] { return publish_session_connect(kUnknown); }, -1},
        {"get_stats", [&] { return publish_get_stats(kUnknown, &stats); }, -1},
        {"get_brief_stats", [&] { return publish_get_brief_stats(kUnknown, &brief); }, -1},
        {"get_sn", [&] { return publish_get_sn(kUnknown, sn, sizeof(sn)); }, -3},
        {"water_mark_state", [&] { return publish_set_water_mark_state(kUnknown, true); }, -1},
        {"add_water_mark", [&] { return publish_add_water_mark(kUnknown, record, 4, record, 4, 0, 0, 1, 1); }, -1},
        {"remove_water_marks", [&] { return publish_remove_all_water_mark(kUnknown); }, -1},
        {"avcC", [&] { return publish_update_avcC_extra_data(kUnknown, record, 4); }, -1},
        {"ios_avcC", [&] { return publish_update_ios_avcC_extra_data(kUnknown, record, 4, record, 4, record, 4); }, -1},
        {"resolution", [&] { return publish_update_resolution(kUnknown, 640, 480); }, -1},
        {"send_frame", [&] { return publish_send_frame(kUnknown, 1, frame, 8, 0, 0, count_free); }, -1},
        {"send_frame2", [&] { return publish_send_frame2(kUnknown, 1, frame, 8, frame, 4, frame, 4, 0, count_free); }, -1},
        {"respawn", [&] { return publish_session_respawn(kUnknown, record, 4); }, -1},
        {"autoadjust", [&] { return publish_set_autoadjust_state(kUnknown, true); }, -1},
        {"adjust_bitrate", [&] { return static_cast<int>(publish_get_adjust_bitrate(kUnknown)); }, 0},
        {"pause", [&] { return publish_session_pause(kUnknown); }, -1},
        {"resume", [&] { return publish_session_resume(kUnknown); }, -1},
        {"userdata", [&] { return publish_session_send_userdata(kUnknown, record, 4, true); }, -1},
        {"status_immediate", [&] { return publish_session_notify_stream_status_immediate(kUnknown); }, -1},
        {"start_encoded", [&] { publish_start_encoded_callback(kUnknown); return 0; }, 0},
        {"stop_encoded", [&] { publish_stop_encoded_callback(kUnknown); return 0; }, 0},
        {"force_reconnect", [&] { publish_force_reconnect_with_new(kUnknown, "sid", "127.0.0.1", 1935); return 0; }, 0},
    };
    // The counter may hold calls from an earlier test in the same process. Both send rows pass
    // count_free, so a callback run for a refused handle would show up here.
    g_freed = 0;
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_EQ(g_freed, 0) << "the free callback runs only for frames that reached a session";

    // A registered object that is not a publishing session counts as unknown too.
    auto other = std::make_shared<BaseClass>("not-a-session");
    // This handle is found in the manager, but its object has the wrong type. The refusal must
    // therefore rest on what the object is, not just on the handle being registered.
    const int h = HandleManager::GetHM()->Create(other);
    EXPECT_EQ(publish_session_connect(h), -1);
    EXPECT_EQ(publish_send_frame(h, 1, frame, 8, 0, 0, count_free), -1);
    EXPECT_EQ(g_freed, 0);
    HandleManager::GetHM()->DestroyHandle(0, h);
}

TEST_F(SessionTest, NewSessionWithoutSettingsLogsOnlyItsEntry) {
    zrvk::LogCapture capture(ZLOG_LEVEL_TRACE);
    EXPECT_EQ(publish_new_session(nullptr), 0);
    // Counts the lines that carry this text; the entry line has to be written even though the
    // settings pointer is null.
    EXPECT_EQ(capture.Count("publish_new_session["), 1u);
}

// The codes by cause: -1 no buffer, -2 size zero or below, -3 unknown handle, -4 an object without
// a base, -5 a name that was cut to fit. The publishing handle and its base handle both lead to
// the same name.
TEST_F(SessionTest, GetSnCodes) {
    RelaySession s;
    ASSERT_TRUE(s.open("stream-name-1", media(PUB_VIDEO_H264)));
    auto plain = std::make_shared<ObjectB>();
    const int plainHandle = HandleManager::GetHM()->Create(plain);
    struct Case {
        const char* name;
        int handle;
        bool nullBuffer;
        int size;
        int want;
        // The text expected in the buffer afterwards; null skips that check, for the rows where
        // the call has no usable buffer. An empty string means that the call must terminate the
        // buffer even though it fails.
        const char* text;
    };
    // The name has 13 characters, so 14 bytes hold it with its terminator and give 0. With 7
    // bytes, 6 characters and the terminator fit, which leaves "stream" and -5; with 1 byte there
    // is room for the terminator alone.
    const Case cases[] = {
        {"null_buffer", s.handle, true, 16, -1, nullptr},
        {"size_0", s.handle, false, 0, -2, nullptr},
        {"size_negative", s.handle, false, -4, -2, nullptr},
        {"unknown", kUnknown, false, 16, -3, ""},
        {"no_base", plainHandle, false, 16, -4, ""},
        {"session", s.handle, false, 64, 0, "stream-name-1"},
        {"base_object", s.base, false, 64, 0, "stream-name-1"},
        {"exact_fit", s.handle, false, 14, 0, "stream-name-1"},
        {"one_byte", s.handle, false, 1, -5, ""},
        {"cut", s.handle, false, 7, -5, "stream"},
    };
    for (const Case& c : cases) {
        char buf[64];
        // Filled with a visible character so that a call that writes nothing cannot pass as one
        // that left an empty string. The sizes in the table must not exceed these 64 bytes.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(publish_get_sn(c.handle, c.nullBuffer ? nullptr : buf, c.size), c.want) << c.name;
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text) << c.name;
        }
    }
    HandleManager::GetHM()->Destroy(plainHandle);
}

// The counter is process-wide: this test sends the first frames of its
// process (CTest runs every test in a process of its own).
TEST_F(SessionTest, DebugLinesOfFrameSendsStopAfterTheFirstHundred) {
    RelaySession s;
    ASSERT_TRUE(s.open("debug-cap", media(PUB_VIDEO_NONE)));  // video frames are ignored at once
    zrvk::LogCapture capture(ZLOG_LEVEL_TRACE);
    uint8_t frame[6] = {0, 0, 0, 1, 0x41, 0};
    // One call more than the cap: calls 1 to 100 add a debug line, call 101 must not, so a count
    // of exactly 100 shows both that the lines appear and that they stop.
    for (int i = 0; i < 101; ++i) ASSERT_EQ(publish_send_frame(s.handle, 1, frame, 6, 0, 0, nullptr), 0);
    // The same text is also logged at trace level, so the level has to be compared too. rfind with
    // position 0 matches at the start of the line only.
    auto debugLines = [&] {
        size_t n = 0;
        for (const auto& l : capture.Lines())
            if (l.level == ZLOG_LEVEL_DEBUG && l.text.rfind("publish_send_frame[", 0) == 0) ++n;
        return n;
    };
    EXPECT_EQ(debugLines(), 100u) << "the first hundred calls repeat their line at debug level";
    // Drops the lines of the first 101 calls, so the counts below belong to the next call alone.
    capture.Clear();
    EXPECT_EQ(publish_send_frame(s.handle, 1, frame, 6, 0, 0, nullptr), 0);
    EXPECT_EQ(debugLines(), 0u) << "past the hundredth call only the trace line remains";
    EXPECT_GE(capture.Count("publish_send_frame["), 1u);
}

// ---- routing of the push address ----

// Addresses use %PORT% for a loopback listener that never answers, so an RTMP
// attempt stays in progress while the test asks for a second connect.
struct RouteCase {
    // Names the test instance and, as "route-" plus this name, the session; the relay sink's
    // connections are matched by that session name.
    const char* name;
    const char* address;
    bool rtmp;
};

std::string with_port(const char* address, int port) {
    if (!address) return {};
    std::string s(address);
    const size_t at = s.find("%PORT%");
    if (at != std::string::npos) s.replace(at, 6, std::to_string(port));
    return s;
}

// The fixture already comes from SessionTest, so just the parameter interface is added to it.
class AddressRouting : public SessionTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(AddressRouting, RtmpPrefixInAnyCaseOpensRtmpElseRelay) {
    const RouteCase& c = GetParam();
    const std::string name = std::string("route-") + c.name;
    // Declared before the session is made and alive until the test ends, so the port stays open
    // while the RTMP attempt is pending.
    testutil::SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    std::string address = with_port(c.address, listener.port());
    // Opened before the session is created, so the search for the stream key at the end also
    // covers the lines written during creation, connect and release.
    zrvk::LogCapture capture(ZLOG_LEVEL_TRACE);
    // Null and empty are separate cases: with_port turns both into an empty string, so null is
    // passed through here explicitly.
    const int h = testutil::new_session(name, nullptr, c.address ? address.c_str() : nullptr);
    ASSERT_NE(h, 0);
    media_settings_t m = media(PUB_VIDEO_H264);
    ASSERT_EQ(publish_media_settings(h, &m), 0);
    const int base = base_of(h);
    const int ret = publish_session_connect(h);
    // The sink is read next; the wait gives work started by the connect time to finish, so that a
    // relay connection is not missed.
    ASSERT_TRUE(core_test_wait_idle(5000));
    bool relayConnected = false;
    for (const auto& conn : relay_recording_sink()->Connections())
        if (conn.sid == name) relayConnected = true;
    if (c.rtmp) {
        EXPECT_FALSE(relayConnected);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(core_get_protocol(base), ETRANS_PROTO_RTMP);
    } else {
        EXPECT_EQ(ret, 0);
        EXPECT_TRUE(relayConnected);
        EXPECT_EQ(core_get_protocol(base), ETRANS_PROTO_RELAY);
    }
    // Guarded so that a failed first connect is reported once, by the checks above, and not again
    // as a wrong code for the second.
    if (ret == 0) {
        EXPECT_EQ(publish_session_connect(h), -5) << "a second connect is refused";
    }
    EXPECT_EQ(publish_free_session(h, 0, false), 0);
    for (const auto& line : capture.Lines())
        EXPECT_EQ(line.text.find("streamkey42"), std::string::npos) << "stream key in a log line: " << line.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressRouting,
    ::testing::Values(RouteCase{"lower", "rtmp://127.0.0.1:%PORT%/live/streamkey42", true},
                      RouteCase{"upper", "RTMP://127.0.0.1:%PORT%/live/streamkey42", true},
                      RouteCase{"mixed", "RtMp://127.0.0.1:%PORT%/live/streamkey42?token=streamkey42", true},
                      RouteCase{"rtmpx", "rtmpx://127.0.0.1:1/live/streamkey42", false},
                      RouteCase{"six_chars", "rtmp:/", false},
                      RouteCase{"http", "http://127.0.0.1/live/streamkey42", false},
                      RouteCase{"empty", "", false},
                      RouteCase{"null", nullptr, false}),
    [](const ::testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

// ---- creation ----

TEST_F(SessionTest, FailedCreationLeavesNoHandleBehind) {
    testutil::TempDir dir("session-create");
    // Both counts are taken before the first attempt and compared after each one, so a handle or
    // state left behind is reported under the case that first leaked it.
    const size_t handles = HandleManager::GetHM()->Count();
    const size_t states = core_test_state_count();
    // The directories in this path are not created, so opening the file for writing fails. The
    // string must outlive the table, which keeps its c_str pointer.
    const std::string missing = dir.file("no/such/dir/out.mp4");
    struct Case {
        const char* name;
        const char* path;
        bool onlyToFile;
    };
    const Case cases[] = {{"unopenable_file", missing.c_str(), false}, {"file_only_without_file", nullptr, true},
                          {"file_only_empty_file", "", true}};
    for (const Case& c : cases) {
        publish_settings_t ps;
        // Zeroed so that every setting the case does not name is off or null, and the failure
        // comes from the path and the flag alone.
        std::memset(&ps, 0, sizeof(ps));
        ps.base.name = const_cast<char*>(c.name);
        ps.mp4FilePath = const_cast<char*>(c.path);
        ps.isOnlyToFile = c.onlyToFile;
        EXPECT_EQ(publish_new_session(&ps), 0) << c.name;
        EXPECT_EQ(HandleManager::GetHM()->Count(), handles) << c.name;
        EXPECT_EQ(core_test_state_count(), states) << c.name;
    }
}

// ---- frame input ----

TEST_F(SessionTest, FrameInputResults) {
    RelaySession s;
    // Made step by step instead of with s.open, because the first checks need the session before
    // it has media settings and before it is connected.
    const int h = testutil::new_session("frame-input");
    ASSERT_NE(h, 0);
    s.handle = h;
    uint8_t frame[6] = {0, 0, 0, 1, 0x41, 0};
    EXPECT_EQ(publish_send_frame(h, 1, frame, 6, 0, 0, nullptr), -4) << "no chain yet";
    media_settings_t m = media(PUB_VIDEO_H264);
    ASSERT_EQ(publish_media_settings(h, &m), 0);
    EXPECT_EQ(publish_send_frame(h, 1, frame, 6, 0, 0, nullptr), -4) << "not connected";
    EXPECT_EQ(publish_send_frame(h, 0, frame, 6, 0, 0, nullptr), -4) << "not connected";
    ASSERT_EQ(publish_session_connect(h), 0);
    ASSERT_TRUE(core_test_wait_idle(5000));
    g_freed = 0;
    EXPECT_EQ(publish_send_frame(h, 1, frame, 6, 0, 0, count_free), 0);
    EXPECT_EQ(g_freed, 1);
    // This call and the next two pass no callback, so they leave g_freed at 1.
    EXPECT_EQ(publish_send_frame(h, 2, frame, 6, 0, 0, nullptr), -2) << "unknown kind";
    EXPECT_EQ(publish_send_frame(h, 1, nullptr, 6, 0, 0, nullptr), -2);
    EXPECT_EQ(publish_send_frame(h, 1, frame, 0, 0, 0, nullptr), -2);
    // Planar input belongs to raw I420 sessions only.
    EXPECT_EQ(publish_send_frame2(h, 1, frame, 320, frame, 160, frame, 160, 0, count_free), -2);
    // One call for the frame that was accepted, plus three for the refused planar call, one per
    // plane: a refusal by a known session still releases the caller's buffers, unlike the refusal
    // of an unknown handle.
    EXPECT_EQ(g_freed, 4);

    // Each attempt starts from settings that are otherwise valid and spoils one value, so the -2
    // can be traced to that value.
    media_settings_t bad = media(PUB_VIDEO_H264);
    bad.inputVideoFormat = 7;
    EXPECT_EQ(publish_media_settings(h, &bad), -2);
    bad = media(PUB_VIDEO_H264, 1234);
    EXPECT_EQ(publish_media_settings(h, &bad), -2);
    bad = media(PUB_VIDEO_H264, PUB_AUDIO_PCM);
    bad.targetAudioFormat = 9;
    EXPECT_EQ(publish_media_settings(h, &bad), -2);

    // An audio encoder that failed to start is not kept: audio finds none.
    struct AudioCase {
        const char* name;
        int target;
        void (*spoil)(media_settings_t&);
    };
    const AudioCase audioCases[] = {
        {"aac_8_bit", PUB_AUDIO_AAC, [](media_settings_t& a) { a.bitsPerSample = 8; }},
        {"aac_9_channels", PUB_AUDIO_AAC, [](media_settings_t& a) { a.channels = 9; }},
        {"opus_500_hz", PUB_AUDIO_OPUS, [](media_settings_t& a) { a.sampleRate = 500; }},
    };
    uint8_t pcm[4096] = {0};
    // Each round first restores working settings and sends audio with success. The -4 after the
    // spoiled settings then comes from this round's failed encoder and not from the round before.
    // The refused settings still take the old audio path away, while video keeps going.
    for (const AudioCase& c : audioCases) {
        media_settings_t good = media(PUB_VIDEO_H264);
        ASSERT_EQ(publish_media_settings(h, &good), 0) << c.name;
        ASSERT_EQ(publish_send_frame(h, 0, frame, 6, 0, 0, nullptr), 0) << c.name << ": the AAC pass-through";
        bad = media(PUB_VIDEO_H264, PUB_AUDIO_PCM);
        bad.targetAudioFormat = c.target;
        c.spoil(bad);
        EXPECT_EQ(publish_media_settings(h, &bad), -2) << c.name;
        EXPECT_EQ(publish_send_frame(h, 0, pcm, sizeof(pcm), 40, 40, nullptr), -4) << c.name;
        EXPECT_EQ(publish_send_frame(h, 1, frame, 6, 40, 40, nullptr), 0) << c.name << ": video goes on";
    }
}

// Lengths are checked before anything is copied or allocated, and the
// entry points answer with a code and a log line, never an exception.
TEST_F(SessionTest, AbsurdLengthsAreRefusedBeforeAnyCopy) {
    RelaySession s;
    ASSERT_TRUE(s.open("lengths", media(PUB_VIDEO_H264)));
    const uint8_t small[8] = {'e', 'y', 'J', 'z', 'b', 'i', 'I', '6'};
    struct Case {
        const char* name;
        const uint8_t* data;
        uint64_t length;
    };
    // The buffer holds 8 bytes, so the lengths here must be refused from the number alone, before
    // the data is read. The third is 65,537, one above the 65,536 limit; the last has a small
    // length but no data.
    const Case cases[] = {
        {"uint64_max", small, UINT64_MAX},
        {"above_size_max", small, uint64_t(1) << 63},
        {"one_past_the_largest_record", small, 64 * 1024 + 1},
        {"null_with_length", nullptr, 5},
    };
    for (const Case& c : cases) {
        zrvk::LogCapture capture(ZLOG_LEVEL_DEBUG);
        EXPECT_EQ(publish_session_respawn(s.handle, c.data, c.length), -999) << c.name;
        EXPECT_TRUE(capture.Contains("illegal respawn info")) << c.name;
    }
    // Asked of the base handle after four refused respawns: a bad record must not stop or restart
    // the running session.
    EXPECT_TRUE(core_is_started(s.base)) << "the session is untouched";

    // A record the chain cannot take is logged; the result stays 0.
    const uint8_t record[4] = {1, 0x42, 0, 0x1E};
    // The return value is 0 in every row, so the log line is the one visible difference; the
    // refused flag is compared both ways, so a line for the accepted record fails too.
    const struct {
        const char* name;
        const uint8_t* data;
        int length;
        bool refused;
    } records[] = {
        {"null", nullptr, 4, true},
        {"empty", record, 0, true},
        {"negative", record, -1, true},
        {"short", record, 4, false},
    };
    for (const auto& r : records) {
        zrvk::LogCapture capture(ZLOG_LEVEL_TRACE);
        EXPECT_EQ(publish_update_avcC_extra_data(s.handle, r.data, r.length), 0) << r.name;
        EXPECT_EQ(capture.Contains("refused the record"), r.refused) << r.name;
    }
}

TEST_F(SessionTest, UserDataAndWatermarkBounds) {
    RelaySession s;
    media_settings_t m = media(PUB_VIDEO_RAW_NV21);
    m.inputWidth = 64;
    m.inputHeight = 48;
    ASSERT_TRUE(s.open("bounds", m));
    std::vector<uint8_t> data(16, 0x5A);
    EXPECT_EQ(publish_session_send_userdata(s.handle, nullptr, 4, true), -2);
    EXPECT_EQ(publish_session_send_userdata(s.handle, data.data(), 0, false), -2);
    EXPECT_EQ(publish_session_send_userdata(s.handle, data.data(), -1, false), -2);
    // The vector holds 16 bytes, so this length has to be refused before the data is touched.
    EXPECT_EQ(publish_session_send_userdata(s.handle, data.data(), 0x7FFFFFFF, false), -2);
    EXPECT_EQ(publish_session_send_userdata(s.handle, data.data(), 16, false), 0);

    // A 16 x 8 watermark needs 16 * 8 * 3 / 2 = 192 picture bytes and 16 * 8 = 128 mask bytes. The
    // short cases claim one byte less while the buffers keep their full size.
    std::vector<uint8_t> pic(16 * 8 * 3 / 2, 0x80), mask(16 * 8, 0xFF);
    struct Case {
        const char* name;
        int picLen, maskLen, x, y, w, h;
        int want;
    };
    // Frame 64 x 48; x is the row, the column is 64 - y - width.
    const Case cases[] = {
        {"inside", 192, 128, 0, 0, 16, 8, 0},
        {"bottom_right", 192, 128, 40, 48, 16, 8, 0},
        {"rows_past_the_frame", 192, 128, 41, 0, 16, 8, -2},
        {"columns_past_the_frame", 192, 128, 0, -1, 16, 8, -2},
        {"negative_column", 192, 128, 0, 60, 16, 8, -2},
        {"negative_row", 192, 128, -1, 0, 16, 8, -2},
        {"short_picture", 191, 128, 0, 0, 16, 8, -2},
        {"short_mask", 192, 127, 0, 0, 16, 8, -2},
        {"empty", 192, 128, 0, 0, 0, 8, -2},
    };
    // With x 40 and height 8 the mark covers rows 40 to 47, the last that fit; x 41 would need row
    // 48. With width 16, y 48 gives column 64 - 48 - 16 = 0, y -1 gives column 49 and an end at
    // 65, past the width, and y 60 gives column -12.
    for (const Case& c : cases)
        EXPECT_EQ(publish_add_water_mark(s.handle, pic.data(), c.picLen, mask.data(), c.maskLen, c.x, c.y, c.w, c.h),
                  c.want)
            << c.name;
}

TEST_F(SessionTest, AudioOnlySessionKeepsNoDeferredUserData) {
    RelaySession s;
    ASSERT_TRUE(s.open("audio-only-userdata", media(PUB_VIDEO_NONE)));
    uint8_t data[4] = {1, 2, 3, 4};
    uint8_t frame[6] = {0, 0, 0, 1, 0x41, 0};
    EXPECT_EQ(publish_send_frame(s.handle, 1, frame, 6, 0, 0, nullptr), 0) << "video of an audio-only session is ignored";
    // The same arguments return 0 in the raw video session of the bounds test; without video they
    // are refused.
    EXPECT_EQ(publish_session_send_userdata(s.handle, data, 4, false), -2);
}

// ---- encoded-frame delivery ----

struct Delivered {
    // The two vectors grow together, so index i in both belongs to the same delivery.
    std::vector<int> kinds;
    std::vector<Bytes> data;
};

// Copies the bytes out, so the test can compare them after the send calls have returned. The
// context is the pointer given as encodedContext at creation.
void on_encoded(int handle, int frameType, const uint8_t* data, int length, uint64_t pts, void* context) {
    (void)handle;
    (void)pts;
    auto* d = static_cast<Delivered*>(context);
    d->kinds.push_back(frameType);
    d->data.emplace_back(data, data + length);
}

TEST_F(SessionTest, EncodedDeliveryStartsWithTheAudioConfiguration) {
    testutil::TempDir dir("session-encoded");
    const std::string aac = dir.file("a.aac");
    testutil::AudioFixture af;
    af.seconds = 0.5;
    ASSERT_TRUE(testutil::make_aac_fixture(aac, af));
    const std::vector<Bytes> frames = split_adts(testutil::read_file(aac));
    // The test sends frames 0 to 4; the margin guards the indexing below against a fixture that
    // came out too short.
    ASSERT_GT(frames.size(), 6u);

    // Declared before the session object, so it is destroyed after it and the context pointer
    // stays valid for as long as the session can call back.
    Delivered delivered;
    const std::string mp4 = dir.file("rec.mp4");
    const std::string name = "encoded-delivery";
    publish_settings_t ps;
    std::memset(&ps, 0, sizeof(ps));
    ps.base.name = const_cast<char*>(name.c_str());
    ps.mp4FilePath = const_cast<char*>(mp4.c_str());
    ps.encodedCB = on_encoded;
    ps.encodedContext = &delivered;
    RelaySession s;
    s.handle = publish_new_session(&ps);
    ASSERT_NE(s.handle, 0);
    media_settings_t m = media(PUB_VIDEO_NONE);
    ASSERT_EQ(publish_media_settings(s.handle, &m), 0);
    ASSERT_EQ(publish_session_connect(s.handle), 0);
    ASSERT_TRUE(core_test_wait_idle(5000));

    // A copy, so the originals stay as they were read for the comparison at the end.
    Bytes f0 = frames[0];
    ASSERT_EQ(publish_send_frame(s.handle, 0, f0.data(), static_cast<int>(f0.size()), 0, 0, nullptr), 0);
    EXPECT_TRUE(delivered.kinds.empty()) << "nothing before delivery starts";
    publish_start_encoded_callback(s.handle);
    // An AAC frame holds 1,024 samples, about 23 ms at 44.1 kHz, hence the step; the frame after
    // the stop follows at 4 * 23 = 92.
    for (int i = 1; i <= 3; ++i) {
        Bytes f = frames[static_cast<size_t>(i)];
        ASSERT_EQ(publish_send_frame(s.handle, 0, f.data(), static_cast<int>(f.size()), i * 23, i * 23, nullptr), 0);
    }
    publish_stop_encoded_callback(s.handle);
    Bytes f4 = frames[4];
    ASSERT_EQ(publish_send_frame(s.handle, 0, f4.data(), static_cast<int>(f4.size()), 92, 92, nullptr), 0);

    // One configuration (7), then the three audio frames (5) sent between start and stop; frames 0
    // and 4 must be missing. The configuration packs 5 bits 00010, 4 bits 0100, 4 bits 0001 and
    // three zero bits, which gives the bytes 0x12 0x08.
    ASSERT_EQ(delivered.kinds, (std::vector<int>{7, 5, 5, 5}));
    // AudioSpecificConfig of mono AAC-LC at 44.1 kHz: object type 2, index 4, one channel.
    EXPECT_EQ(delivered.data[0], Bytes({0x12, 0x08}));
    // The indices line up because the configuration takes place 0 and frame 0 was sent before
    // delivery started. The frames must come back byte for byte as they were sent.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(delivered.data[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]);
}

}  // namespace
