// Pause, resume, user data and watermarks through the C publishing
// interface, on relay sessions whose frames are read back from the
// recording relay sink, with the companion layer's clocks frozen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../session/session_test_util.h"
#include "GPWaterMark.h"
#include "zrvk_log.h"

using namespace sessiontest;
using testutil::bytes;
using testutil::Bytes;
using testutil::concat;
using testutil::hex;

namespace {

constexpr uint64_t kWall = 0x0000018C2F3A4B5CULL;  // frozen wall clock, ms
constexpr uint64_t kSteady = 10000;                 // frozen monotonic clock, ms

const Bytes kInter = bytes({0, 0, 0, 1, 0x41, 0x9A, 0x02});
const Bytes kPause264 = bytes({0, 0, 0, 1, 0x11});
const Bytes kPause265 = bytes({0, 0, 0, 1, 0x52, 0x01});

int send_inter(int handle, uint64_t t) {
    Bytes f = kInter;
    return publish_send_frame(handle, 1, f.data(), static_cast<int>(f.size()), t, t, nullptr);
}

// Relay frames whose payload is exactly `payload`.
size_t count_payload(const std::vector<RelayFrame>& frames, const Bytes& payload) {
    size_t n = 0;
    for (const auto& f : frames) n += f.payload == payload;
    return n;
}

// Decoding times of the relay frames that carry `payload`.
std::vector<uint64_t> dts_of(const std::vector<RelayFrame>& frames, const Bytes& payload) {
    std::vector<uint64_t> out;
    for (const auto& f : frames)
        if (f.payload == payload) out.push_back(f.dts);
    return out;
}

class PrivateSession : public SessionTest {};

// ---- pause and resume ----

TEST_F(PrivateSession, PauseSendsItsUnitDropsFramesAndResumeRemovesTheGap) {
    zrvk_test_clock_freeze(kWall, kSteady);
    zrvk::LogCapture log(ZLOG_LEVEL_DEBUG);
    RelaySession s;
    ASSERT_TRUE(s.open("pr-pause", media(PUB_VIDEO_H264)));
    relay_recording_sink()->Clear();

    ASSERT_EQ(send_inter(s.handle, 1000), 0);
    ASSERT_EQ(publish_session_pause(s.handle), 0);
    EXPECT_TRUE(log.Contains("Publisher::Pause buf_size=5"));
    EXPECT_EQ(send_inter(s.handle, 2000), 0);  // dropped, not an error
    zrvk_test_clock_advance(2500);
    ASSERT_EQ(publish_session_resume(s.handle), 0);
    EXPECT_TRUE(log.Contains("has resumed, elapsed time: 2s"));
    ASSERT_EQ(send_inter(s.handle, 4000), 0);
    ASSERT_EQ(send_inter(s.handle, 5000), 0);

    const auto frames = relay_frames(s.relay);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].dts, 1000u);
    // The pause unit: a frame of its own right behind the last video frame.
    EXPECT_EQ(hex(frames[1].payload), hex(kPause264));
    EXPECT_EQ(frames[1].dts, 1001u);
    EXPECT_EQ(frames[1].ptsArg, 1001u);
    EXPECT_EQ(frames[2].dts, 1500u);
    EXPECT_EQ(frames[3].dts, 2500u);
    EXPECT_EQ(frames[3].ptsArg, 2500u);
}

TEST_F(PrivateSession, H265PauseUnitHasTheTwoByteHeader) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-pause265", media(PUB_VIDEO_H265)));
    relay_recording_sink()->Clear();
    ASSERT_EQ(publish_session_pause(s.handle), 0);
    const auto frames = relay_frames(s.relay);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0].payload), hex(kPause265));
}

struct PauseCase {
    const char* name;
    // Steps: 'p' pause, 'r' resume, a number: advance the clock by that many ms.
    std::vector<std::string> steps;
    uint64_t pausedTotal;  // ms taken off later frames
    size_t pauseUnits;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseSequences : public SessionTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseSequences, PausedTotal) {
    const PauseCase& c = GetParam();
    zrvk_test_clock_freeze(kWall, kSteady);
    RelaySession s;
    ASSERT_TRUE(s.open(std::string("pr-seq-") + c.name, media(PUB_VIDEO_H264)));
    relay_recording_sink()->Clear();
    for (const std::string& step : c.steps) {
        if (step == "p") ASSERT_EQ(publish_session_pause(s.handle), 0);
        else if (step == "r") ASSERT_EQ(publish_session_resume(s.handle), 0);
        else zrvk_test_clock_advance(std::stoull(step));
    }
    ASSERT_EQ(send_inter(s.handle, 20000), 0);
    const auto frames = relay_frames(s.relay);
    EXPECT_EQ(count_payload(frames, kPause264), c.pauseUnits);
    const auto dts = dts_of(frames, kInter);
    ASSERT_EQ(dts.size(), 1u);
    EXPECT_EQ(dts[0], 20000u - c.pausedTotal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PauseSequences,
    ::testing::Values(PauseCase{"once", {"p", "2500", "r"}, 2500, 1},
                      PauseCase{"twice_counts_from_the_first", {"p", "1000", "p", "1500", "r"}, 2500, 1},
                      PauseCase{"resume_without_pause", {"r", "3000", "r"}, 0, 0},
                      PauseCase{"two_pauses_add_up", {"p", "1000", "r", "700", "p", "500", "r"}, 1500, 2},
                      PauseCase{"second_resume_changes_nothing", {"p", "1200", "r", "5000", "r"}, 1200, 1}),
    [](const ::testing::TestParamInfo<PauseCase>& i) { return std::string(i.param.name); });

TEST_F(PrivateSession, StillPausedSessionDropsFrames) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-still", media(PUB_VIDEO_H264)));
    ASSERT_EQ(publish_session_pause(s.handle), 0);
    relay_recording_sink()->Clear();
    EXPECT_EQ(send_inter(s.handle, 100), 0);
    EXPECT_EQ(relay_frames(s.relay).size(), 0u);
}

// The paused time follows the monotonic clock: a wall-clock step while
// paused (back an hour, forward a day) changes nothing.
TEST_F(PrivateSession, WallClockStepDoesNotChangeThePausedTime) {
    for (int64_t step : {-3600000LL, 86400000LL}) {
        zrvk_test_clock_freeze(kWall, kSteady);
        RelaySession s;
        ASSERT_TRUE(s.open("pr-wall" + std::to_string(step), media(PUB_VIDEO_H264)));
        ASSERT_EQ(publish_session_pause(s.handle), 0);
        zrvk_test_clock_freeze(static_cast<uint64_t>(static_cast<int64_t>(kWall) + step), kSteady + 2500);
        ASSERT_EQ(publish_session_resume(s.handle), 0);
        relay_recording_sink()->Clear();
        ASSERT_EQ(send_inter(s.handle, 10000), 0);
        const auto dts = dts_of(relay_frames(s.relay), kInter);
        ASSERT_EQ(dts.size(), 1u);
        EXPECT_EQ(dts[0], 7500u) << step;
    }
}

TEST_F(PrivateSession, TimesBelowThePausedTotalDoNotWrap) {
    zrvk_test_clock_freeze(kWall, kSteady);
    RelaySession s;
    ASSERT_TRUE(s.open("pr-wrap", media(PUB_VIDEO_H264)));
    ASSERT_EQ(publish_session_pause(s.handle), 0);
    zrvk_test_clock_advance(2500);
    ASSERT_EQ(publish_session_resume(s.handle), 0);
    relay_recording_sink()->Clear();
    ASSERT_EQ(send_inter(s.handle, 1000), 0);
    Bytes aac = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
    ASSERT_EQ(publish_send_frame(s.handle, 0, aac.data(), int(aac.size()), 100, 100, nullptr), 0);
    for (const auto& f : relay_frames(s.relay)) {
        EXPECT_LT(f.dts, 1u << 31) << "type " << f.messageType;
        EXPECT_LT(f.ptsArg, 1u << 31) << "type " << f.messageType;
    }
}

// ---- user data ----

TEST_F(PrivateSession, UserDataRefusesBadArguments) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-ud-bad", media(PUB_VIDEO_H264)));
    relay_recording_sink()->Clear();
    const Bytes big(static_cast<size_t>(Publisher::kMaxUserDataLength) + 1, 0x41);
    const uint8_t one = 1;
    struct Case {
        const uint8_t* data;
        int length;
    } cases[] = {{nullptr, 4}, {&one, 0}, {&one, -1}, {big.data(), int(big.size())}, {big.data(), INT32_MIN}};
    for (bool immediate : {true, false}) {
        for (const Case& c : cases) EXPECT_EQ(publish_session_send_userdata(s.handle, c.data, c.length, immediate), -2);
    }
    EXPECT_EQ(publish_session_send_userdata(987654, &one, 1, true), -1);
    ASSERT_EQ(send_inter(s.handle, 40), 0);
    const auto frames = relay_frames(s.relay);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, kInter);
}

TEST_F(PrivateSession, ImmediateUserDataIsAFrameOfItsOwn) {
    for (bool hevc : {false, true}) {
        RelaySession s;
        ASSERT_TRUE(s.open(std::string("pr-ud-now") + (hevc ? "265" : "264"), media(hevc ? PUB_VIDEO_H265 : PUB_VIDEO_H264)));
        relay_recording_sink()->Clear();
        if (!hevc) {
            ASSERT_EQ(send_inter(s.handle, 3000), 0);
        }
        const Bytes data = bytes({0, 0, 1, 'h', 'i', 0, 0});
        ASSERT_EQ(publish_session_send_userdata(s.handle, data.data(), int(data.size()), true), 0);
        const auto frames = relay_frames(s.relay);
        ASSERT_EQ(frames.size(), hevc ? 1u : 2u);
        const Bytes header = hevc ? bytes({0x58, 0x01}) : bytes({0x16});
        EXPECT_EQ(hex(frames.back().payload),
                  hex(concat({bytes({0, 0, 0, 1}), header, bytes({0, 0, 3, 1, 'h', 'i', 0, 0})})));
        EXPECT_EQ(frames.back().dts, hevc ? 1u : 3001u);
        EXPECT_EQ(frames.back().messageType, frames.front().messageType);
    }
}

TEST_F(PrivateSession, DeferredUserDataGoesInFrontOfTheNextFrameInCallOrder) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-ud-later", media(PUB_VIDEO_H264)));
    relay_recording_sink()->Clear();
    const Bytes first = bytes({'A'}), second = bytes({0, 0, 0});
    ASSERT_EQ(publish_session_send_userdata(s.handle, first.data(), int(first.size()), false), 0);
    ASSERT_EQ(publish_session_send_userdata(s.handle, second.data(), int(second.size()), false), 0);
    EXPECT_EQ(relay_frames(s.relay).size(), 0u);
    ASSERT_EQ(send_inter(s.handle, 500), 0);
    ASSERT_EQ(send_inter(s.handle, 540), 0);
    const auto frames = relay_frames(s.relay);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(hex(frames[0].payload),
              hex(concat({bytes({0, 0, 0, 1, 0x16, 'A'}), bytes({0, 0, 0, 1, 0x16, 0, 0, 3, 0}), kInter})));
    EXPECT_EQ(frames[0].dts, 500u);
    EXPECT_EQ(frames[1].payload, kInter);
}

// Deferred user data waits for a video frame; it must not pile up without
// bound, and a session without video never sends it.
TEST_F(PrivateSession, DeferredUserDataIsBounded) {
    {
        RelaySession s;
        ASSERT_TRUE(s.open("pr-ud-audio", media(PUB_VIDEO_NONE)));
        const uint8_t d = 7;
        EXPECT_EQ(publish_session_send_userdata(s.handle, &d, 1, false), -2);
    }
    RelaySession s;
    ASSERT_TRUE(s.open("pr-ud-cap", media(PUB_VIDEO_H264)));
    relay_recording_sink()->Clear();
    const Bytes chunk(static_cast<size_t>(Publisher::kMaxUserDataLength), 0x5A);
    int accepted = 0, refusedAt = -1;
    for (int i = 0; i < 16 && refusedAt < 0; ++i) {
        const int r = publish_session_send_userdata(s.handle, chunk.data(), int(chunk.size()), false);
        if (r == 0) {
            ++accepted;
        } else {
            refusedAt = i;
            EXPECT_EQ(r, -2);
        }
    }
    ASSERT_GE(refusedAt, 1) << "deferred user data is never refused";
    EXPECT_LE(static_cast<size_t>(accepted) * chunk.size(), Publisher::kMaxPendingUserData);
    // The next frame takes everything that was accepted; then there is room again.
    ASSERT_EQ(send_inter(s.handle, 10), 0);
    auto frames = relay_frames(s.relay);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), accepted * (chunk.size() + 5) + kInter.size());
    EXPECT_EQ(publish_session_send_userdata(s.handle, chunk.data(), int(chunk.size()), false), 0);
}

// ---- watermarks ----

constexpr int kW = 320, kH = 240;  // media() picture size

struct Picture {
    Bytes picture, mask;
    int width, height;
    Picture(int w, int h, uint8_t y, uint8_t a) : width(w), height(h) {
        picture.assign(size_t(GPWaterMark::pictureSize(w, h)), y);
        for (size_t i = size_t(w) * h; i < picture.size(); ++i) picture[i] = uint8_t(60 + i % 7);
        mask.assign(size_t(w) * h, a);
    }
    int add(int handle, int x, int y) const {
        return publish_add_water_mark(handle, picture.data(), int(picture.size()), mask.data(), int(mask.size()), x, y,
                                      width, height);
    }
};

Bytes nv21_frame() {
    Bytes f(size_t(GPWaterMark::frameSize(kW, kH)));
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(40 + (i * 7) % 150);
    return f;
}

TEST_F(PrivateSession, WatermarkListHoldsFourAndRefillsAfterRemoveAll) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-wm-list", media(PUB_VIDEO_RAW_NV21)));
    const Picture p(16, 16, 200, 255);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.add(s.handle, 8 * i, 8), 0) << i;
    EXPECT_EQ(p.add(s.handle, 0, 0), -3);
    EXPECT_EQ(publish_remove_all_water_mark(s.handle), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.add(s.handle, 0, 0), 0) << i;
    EXPECT_EQ(p.add(s.handle, 0, 0), -3);
    EXPECT_EQ(publish_add_water_mark(987654, p.picture.data(), 1, p.mask.data(), 1, 0, 0, 1, 1), -1);
}

TEST_F(PrivateSession, WatermarkIsBlendedInPlaceOnlyWhenSwitchedOn) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-wm-blend", media(PUB_VIDEO_RAW_NV21)));
    const Picture p(64, 32, 230, 255);
    // x is the frame row, y counts columns from the right edge.
    const int x = 16, y = 32;
    ASSERT_EQ(p.add(s.handle, x, y), 0);
    const Bytes original = nv21_frame();

    Bytes frame = original;
    ASSERT_EQ(publish_send_frame(s.handle, 1, frame.data(), int(frame.size()), 0, 0, nullptr), 0);
    EXPECT_EQ(frame, original) << "blended while switched off";

    ASSERT_EQ(publish_set_water_mark_state(s.handle, true), 0);
    frame = original;
    ASSERT_EQ(publish_send_frame(s.handle, 1, frame.data(), int(frame.size()), 40, 40, nullptr), 0);
    Bytes want = original;
    GPWaterMark(p.picture.data(), int(p.picture.size()), p.mask.data(), int(p.mask.size()), kW - y - p.width, x,
                p.width, p.height, kW, kH)
        .filterWaterMark(want.data(), want.size());
    EXPECT_EQ(frame, want);
    // The rectangle: rows 16..47, columns 224..287; alpha 255 gives W - 1.
    EXPECT_EQ(frame[size_t(x) * kW + (kW - y - p.width)], 229);
    EXPECT_EQ(frame[size_t(x + p.height - 1) * kW + (kW - y - 1)], 229);
    EXPECT_EQ(frame[size_t(x) * kW + (kW - y)], original[size_t(x) * kW + (kW - y)]);
    EXPECT_EQ(frame[size_t(x - 1) * kW + (kW - y - 1)], original[size_t(x - 1) * kW + (kW - y - 1)]);

    ASSERT_EQ(publish_set_water_mark_state(s.handle, false), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p.add(s.handle, 0, 0), 0);
    frame = original;
    ASSERT_EQ(publish_send_frame(s.handle, 1, frame.data(), int(frame.size()), 80, 80, nullptr), 0);
    EXPECT_EQ(frame, original) << "switched off with four watermarks";
}

TEST_F(PrivateSession, WatermarkOutsideTheFrameOrWithShortBuffersIsRefused) {
    RelaySession s;
    ASSERT_TRUE(s.open("pr-wm-bad", media(PUB_VIDEO_RAW_NV21)));
    const Picture p(64, 32, 200, 255);
    struct Case {
        const char* name;
        int x, y, pictureLength, maskLength;
    };
    const int pl = int(p.picture.size()), ml = int(p.mask.size());
    const Case cases[] = {
        {"below_bottom", kH - 31, 0, pl, ml},       {"left_of_frame", 0, kW - 63, pl, ml},
        {"right_of_frame", 0, -1, pl, ml},          {"above_top", -1, 0, pl, ml},
        {"far_away", 1 << 30, 1 << 30, pl, ml},     {"picture_short", 0, 0, pl - 1, ml},
        {"picture_luma_only", 0, 0, 64 * 32, ml},   {"mask_short", 0, 0, pl, ml - 1},
        {"negative_length", 0, 0, -pl, ml},
    };
    for (const Case& c : cases)
        EXPECT_EQ(publish_add_water_mark(s.handle, p.picture.data(), c.pictureLength, p.mask.data(), c.maskLength, c.x,
                                         c.y, p.width, p.height),
                  -2)
            << c.name;
    EXPECT_EQ(publish_add_water_mark(s.handle, nullptr, pl, p.mask.data(), ml, 0, 0, 64, 32), -2);
    EXPECT_EQ(publish_add_water_mark(s.handle, p.picture.data(), pl, nullptr, ml, 0, 0, 64, 32), -2);
    EXPECT_EQ(publish_add_water_mark(s.handle, p.picture.data(), pl, p.mask.data(), ml, 0, 0, 0, 32), -2);
    // Exactly at the edges is inside.
    EXPECT_EQ(p.add(s.handle, kH - 32, kW - 64), 0);
    EXPECT_EQ(p.add(s.handle, 0, 0), 0);
    ASSERT_EQ(publish_set_water_mark_state(s.handle, true), 0);
    Bytes frame = nv21_frame();
    EXPECT_EQ(publish_send_frame(s.handle, 1, frame.data(), int(frame.size()), 0, 0, nullptr), 0);
}

TEST_F(PrivateSession, WatermarkNeedsMediaSettings) {
    const int handle = testutil::new_session("pr-wm-nosettings");
    ASSERT_NE(handle, 0);
    const Picture p(16, 16, 200, 255);
    EXPECT_EQ(p.add(handle, 0, 0), -2);
    publish_free_session(handle, 0, false);
}

// Only raw NV21 input is blended: I420 has another chroma layout and encoded
// frames are no pictures at all.
TEST_F(PrivateSession, OtherInputFormatsAreNeverBlended) {
    for (int format : {PUB_VIDEO_RAW_I420, PUB_VIDEO_H264}) {
        RelaySession s;
        ASSERT_TRUE(s.open("pr-wm-fmt" + std::to_string(format), media(format)));
        const Picture p(64, 32, 230, 255);
        ASSERT_EQ(p.add(s.handle, 0, 0), 0);
        ASSERT_EQ(publish_set_water_mark_state(s.handle, true), 0);
        const Bytes original = format == PUB_VIDEO_H264 ? concat({kInter, Bytes(200000, 0x55)}) : nv21_frame();
        Bytes frame = original;
        EXPECT_EQ(publish_send_frame(s.handle, 1, frame.data(), int(frame.size()), 0, 0, nullptr), 0);
        EXPECT_EQ(frame, original) << format;
    }
}

}  // namespace
