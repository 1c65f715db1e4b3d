// The bitrate adjustment as a pure step, driven by scripted tables: each
// script is a start state, parameters and a list of steps (queue length,
// drop total, connection tag, time) with the bitrate and the changes each
// step must give. Then the parameters a cloud record gives each kind of
// stream, and the cloud overrides of the media settings.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bitrate_adjust.h"
#include "session_util.h"

namespace {

using adjust::Change;
using adjust::Params;
using adjust::State;
using adjust::StreamKind;
using testutil::cloud_none;

constexpr uint32_t U = adjust::kUnit;  // 8,192 bit/s
constexpr uint32_t kFps = 15;
constexpr uint32_t kConfigured = 100 * U;
constexpr uint32_t kPeak = 120 * U;

struct Step {
    int repeat;            // the same input this many times
    uint32_t queue;
    uint32_t drops;        // drop total of the connection
    uint32_t tag;          // connection tag
    uint64_t atMs;         // monotonic time of the (first) step
    uint64_t everyMs;      // time advance between repetitions
    uint32_t bitrate;      // adjusted bitrate after the last repetition
    std::string changes;   // changes over all repetitions: L lowered, R raised, C recovered
};

struct Script {
    const char* name;
    State start;
    Params params;
    uint32_t fps;
    std::vector<Step> steps;
};

State start_at(uint32_t bitrate, uint64_t lastChangeMs = 0, uint32_t tag = 1) {
    State s;
    s.bitrate = bitrate;
    s.lastChangeMs = lastChangeMs;
    s.lastConnectionTag = tag;
    return s;
}

Params defaults() {
    Params p;
    p.maxUnits = kPeak >> adjust::kUnitShift;
    return p;
}

State lowered_at(uint32_t bitrate, uint64_t lastChangeMs) {
    State s = start_at(bitrate, lastChangeMs);
    s.lowered = true;
    return s;
}

Params with(Params p, uint32_t minUnits, uint32_t maxUnits) {
    p.minUnits = minUnits;
    p.maxUnits = maxUnits;
    return p;
}

std::vector<Script> scripts() {
    const Params d = defaults();
    return {
        // 8 x 15 x 60 = 7,200 calm frames at the configured rate, then +5 units; never above the peak.
        {"CalmFramesRaiseUpToThePeak", start_at(kConfigured), d, kFps,
         {{7200, 0, 0, 1, 0, 0, 100 * U, ""},
          {1, 2, 0, 1, 0, 0, 105 * U, "R"},
          {3 * 7201, 1, 0, 1, 0, 0, 120 * U, "RRR"},
          {7201, 0, 0, 1, 0, 0, 120 * U, ""}}},
        // Below the configured rate one calm period is 15 x 60 frames.
        {"BelowTheConfiguredRateOneCalmPeriodSuffices", start_at(60 * U), d, kFps,
         {{900, 0, 0, 1, 0, 0, 60 * U, ""}, {1, 0, 0, 1, 0, 0, 65 * U, "R"}}},
        {"QueueOf160LowersByTwoSteps", start_at(kConfigured), d, kFps,
         {{1, 160, 0, 1, 3000, 0, 100 * U, ""},      // not yet more than 3 s
          {1, 160, 0, 1, 3001, 0, 76 * U, "L"},
          {1, 160, 0, 1, 6001, 0, 76 * U, ""},      // the wait starts again
          {1, 160, 0, 1, 6002, 0, 52 * U, "L"}}},
        {"QueueOf50LowersByOneStep", start_at(kConfigured), d, kFps, {{1, 50, 0, 1, 3001, 0, 88 * U, "L"}}},
        {"QueueOverTheLimitGoesToTheMinimum", start_at(kConfigured), d, kFps, {{1, 301, 0, 1, 3001, 0, 40 * U, "L"}}},
        {"NewDropGoesToTheMinimum", start_at(kConfigured), d, kFps,
         {{1, 0, 4, 1, 2000, 0, 100 * U, ""},        // within the wait: only the calm count goes
          {1, 0, 4, 1, 3001, 0, 100 * U, ""},        // the same total is no news
          {1, 0, 5, 1, 3002, 0, 40 * U, "L"},
          {1, 0, 9, 1, 9000, 0, 40 * U, ""}}},       // at the minimum already
        // After a reduction the first calm step past the wait gives one unit back, once.
        {"RecoveryAddsOneUnitOnce", start_at(kConfigured), d, kFps,
         {{1, 50, 0, 1, 3001, 0, 88 * U, "L"},
          {1, 0, 0, 1, 6001, 0, 88 * U, ""},
          {1, 0, 0, 1, 6002, 0, 89 * U, "C"},
          {5, 0, 0, 1, 20000, 1000, 89 * U, ""}}},
        {"RecoveryStopsAtTheMaximum", lowered_at(120 * U - 1000, 0), d, kFps, {{1, 0, 0, 1, 3001, 0, 120 * U, "C"}}},
        {"RecoveryAtTheMaximumOnlyClearsTheFlag", lowered_at(120 * U, 0), d, kFps,
         {{1, 0, 0, 1, 3001, 0, 120 * U, ""}, {1, 50, 0, 1, 3002, 0, 120 * U, ""}}},
        // The session's drop total goes on across a reconnection: what was
        // counted before is no burst of new drops.
        {"ReconnectionKeepsCountingTheDrops", [] {
             State s = start_at(kConfigured, 0, 1);
             s.lastDropTotal = 50;
             return s;
         }(),
         d, kFps,
         {{1, 0, 50, 2, 10000, 0, 100 * U, ""},
          {1, 0, 50, 2, 10001, 0, 100 * U, ""},
          {1, 0, 53, 2, 10002, 0, 40 * U, "L"}}},
        {"SmallerTotalOnTheSameConnectionIsNoDrop", [] {
             State s = start_at(kConfigured, 0, 7);
             s.lastDropTotal = 50;
             return s;
         }(),
         d, kFps, {{1, 0, 10, 7, 10000, 0, 100 * U, ""}}},
        // Times come from a monotonic clock; a time before the last change waits.
        {"TimeBeforeTheLastChangeWaits", start_at(kConfigured, 50000), d, kFps,
         {{1, 160, 0, 1, 1000, 0, 100 * U, ""}, {1, 160, 0, 1, 53001, 0, 76 * U, "L"}}},
        // 40 frames at 15 fps is congestion without a reduction: the calm count restarts.
        {"QueueOf40OnlyRestartsTheCalmCount", start_at(60 * U), d, kFps,
         {{899, 0, 0, 1, 0, 0, 60 * U, ""},
          {1, 40, 0, 1, 5000, 0, 60 * U, ""},
          {900, 0, 0, 1, 5000, 0, 60 * U, ""},
          {1, 0, 0, 1, 5000, 0, 65 * U, "R"}}},
        // Queue 3..fps lets the calm count fall but not below zero.
        {"ShortQueueDrainsTheCalmCount", start_at(60 * U), d, kFps,
         {{10, 0, 0, 1, 0, 0, 60 * U, ""},
          {20, 5, 0, 1, 0, 0, 60 * U, ""},
          {901, 0, 0, 1, 0, 0, 65 * U, "R"}}},
        // A reduction and a rise never exceed the bounds, whatever the step sizes.
        {"HugeStepsStayWithinTheBounds", start_at(kConfigured), [&] {
             Params p = with(d, 40, 110);
             p.downUnits = 4000000000u;
             p.upUnits = 4000000000u;
             p.calmFactor = 1;
             return p;
         }(),
         kFps,
         {{1, 50, 0, 1, 3001, 0, 40 * U, "L"},
          {1, 0, 0, 1, 3002, 0, 40 * U, ""},
          {14, 0, 0, 1, 3002, 0, 40 * U, ""},
          {1, 0, 0, 1, 3002, 0, 110 * U, "R"}}},
        {"BoundsBeyond32BitsAreClamped", start_at(kConfigured), [&] {
             Params p = with(d, 40, 4000000000u);
             p.upUnits = 4000000000u;
             p.calmFactor = 1;
             return p;
         }(),
         kFps, {{121, 0, 0, 1, 0, 0, uint32_t(std::numeric_limits<int32_t>::max()), "R"}}},
        // Without a frame rate every frame counts as one second's worth.
        {"NoFrameRateCountsAsOne", start_at(kConfigured), d, 0,
         {{1, 1, 0, 1, 3001, 0, 100 * U, ""}, {1, 4, 0, 1, 3002, 0, 88 * U, "L"}}},
    };
}

std::string letters(const adjust::Result& r) {
    std::string out;
    for (int i = 0; i < r.changeCount; ++i)
        out += r.changes[i].kind == Change::Lowered ? 'L' : r.changes[i].kind == Change::Raised ? 'R' : 'C';
    return out;
}

class AdjustScript : public ::testing::TestWithParam<Script> {};

TEST_P(AdjustScript, StepsGiveTheScriptedBitrates) {
    const Script& script = GetParam();
    State state = script.start;
    int stepNo = 0;
    for (const Step& step : script.steps) {
        ++stepNo;
        std::string changes;
        for (int i = 0; i < step.repeat; ++i) {
            adjust::Input in;
            in.queue = step.queue;
            in.dropTotal = step.drops;
            in.connectionTag = step.tag;
            in.nowMs = step.atMs + uint64_t(i) * step.everyMs;
            in.fps = script.fps;
            in.configuredBitrate = kConfigured;
            const adjust::Result r = adjust::step(state, in, script.params);
            changes += letters(r);
            for (int c = 0; c < r.changeCount; ++c) {
                ASSERT_GE(r.changes[c].bitrate, std::min(script.params.minUnits * U, script.start.bitrate))
                    << "step " << stepNo;
            }
            // What a step leaves behind always follows the connection.
            ASSERT_EQ(r.state.lastQueue, step.queue);
            ASSERT_EQ(r.state.lastDropTotal, step.drops);
            ASSERT_EQ(r.state.lastConnectionTag, step.tag);
            state = r.state;
        }
        EXPECT_EQ(state.bitrate, step.bitrate) << "step " << stepNo << " (" << state.bitrate / U << " units)";
        EXPECT_EQ(changes, step.changes) << "step " << stepNo;
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, AdjustScript, ::testing::ValuesIn(scripts()),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(AdjustStep, CongestionReportsNewDropsAndResetsTheCalmCount) {
    State s = start_at(kConfigured);
    s.calm = 500;
    s.lastDropTotal = 3;
    adjust::Input in;
    in.queue = 0;
    in.dropTotal = 10;
    in.connectionTag = 1;
    in.nowMs = 100;  // within the wait
    in.fps = kFps;
    in.configuredBitrate = kConfigured;
    const adjust::Result r = adjust::step(s, in, defaults());
    EXPECT_TRUE(r.congested);
    EXPECT_EQ(r.newDrops, 7u);
    EXPECT_EQ(r.state.calm, 0);
    EXPECT_EQ(r.changeCount, 0);
    EXPECT_FALSE(r.state.lowered);
    EXPECT_EQ(r.state.lastChangeMs, 0u) << "no change, no new time";
}

TEST(AdjustStep, ObservingKeepsTheBitrateAndFollowsTheConnection) {
    State s = lowered_at(70 * U, 1234);
    s.calm = 9;
    adjust::Input in;
    in.queue = 77;
    in.dropTotal = 5;
    in.connectionTag = 3;
    in.nowMs = 999999;
    const State o = adjust::observe(s, in);
    EXPECT_EQ(o.bitrate, 70 * U);
    EXPECT_EQ(o.calm, 9);
    EXPECT_TRUE(o.lowered);
    EXPECT_EQ(o.lastChangeMs, 1234u);
    EXPECT_EQ(o.lastQueue, 77u);
    EXPECT_EQ(o.lastDropTotal, 5u);
    EXPECT_EQ(o.lastConnectionTag, 3u);
}

// ---- parameters from the cloud record ----

CloudControlPubAll cloud_all(uint16_t enable) {
    CloudControlPubAll c = cloud_none();
    c.vbMin = 10;
    c.vbMax = 90;
    c.vbMinH265 = 11;
    c.vbMaxH265 = 91;
    c.vbMin_soft = 12;
    c.vbMax_soft = 92;
    c.vbHigher = 7;
    c.vbLower = 8;
    c.intervalAA = 9;
    c.intervalAA_lower = 5;
    c.intervalAA_lower_soft = 6;
    c.tolerateMaxQueueLen = 100;
    c.enable = enable;
    return c;
}

struct ParamCase {
    const char* name;
    CloudControlPubAll cloud;
    uint32_t peak;
    uint32_t configured;
    StreamKind kind;
    bool active;
    Params expect;  // when active
};

Params P(uint32_t mn, uint32_t mx, uint32_t down, uint32_t up, uint32_t wait, uint32_t calm, uint32_t limit) {
    Params p;
    p.minUnits = mn;
    p.maxUnits = mx;
    p.downUnits = down;
    p.upUnits = up;
    p.waitSeconds = wait;
    p.calmFactor = calm;
    p.queueLimit = limit;
    return p;
}

std::vector<ParamCase> param_cases() {
    CloudControlPubAll hwOff = cloud_all(1);
    hwOff.autoAdjust = 0;
    CloudControlPubAll swOff = cloud_all(1);
    swOff.autoAdjust_soft = 0;
    CloudControlPubAll bothOff = cloud_all(1);
    bothOff.autoAdjust = 0;
    bothOff.autoAdjust_soft = 0;
    CloudControlPubAll offButDisabled = bothOff;
    offButDisabled.enable = 0;
    CloudControlPubAll shortWait = cloud_none();
    shortWait.enable = 1;
    shortWait.intervalAA_lower = 1;
    CloudControlPubAll inverted = cloud_none();
    inverted.enable = 1;
    inverted.vbMin = 200;
    inverted.vbMax = 100;
    return {
        {"DefaultsWithoutARecord", cloud_none(), kPeak, kConfigured, StreamKind::HardwareH264, true,
         P(40, 120, 12, 5, 3, 60, 300)},
        {"EnableZeroChangesNothing", cloud_all(0), kPeak, kConfigured, StreamKind::SoftwareH264, true,
         P(40, 120, 12, 5, 3, 60, 300)},
        {"EnableZeroIgnoresTheSwitches", offButDisabled, kPeak, kConfigured, StreamKind::HardwareH264, true,
         P(40, 120, 12, 5, 3, 60, 300)},
        {"HardwareH264", cloud_all(1), kPeak, kConfigured, StreamKind::HardwareH264, true, P(10, 90, 8, 7, 5, 9, 100)},
        {"SoftwareH264", cloud_all(1), kPeak, kConfigured, StreamKind::SoftwareH264, true, P(12, 92, 8, 7, 6, 9, 100)},
        {"H265", cloud_all(1), kPeak, kConfigured, StreamKind::H265, true, P(11, 91, 8, 7, 5, 9, 100)},
        {"HardwareSwitchOff", hwOff, kPeak, kConfigured, StreamKind::HardwareH264, false, {}},
        {"HardwareSwitchOffLeavesSoftware", hwOff, kPeak, kConfigured, StreamKind::SoftwareH264, true,
         P(12, 92, 8, 7, 6, 9, 100)},
        {"SoftwareSwitchOff", swOff, kPeak, kConfigured, StreamKind::SoftwareH264, false, {}},
        {"SoftwareSwitchOffLeavesHardware", swOff, kPeak, kConfigured, StreamKind::HardwareH264, true,
         P(10, 90, 8, 7, 5, 9, 100)},
        {"H265IgnoresTheSwitches", bothOff, kPeak, kConfigured, StreamKind::H265, true, P(11, 91, 8, 7, 5, 9, 100)},
        {"ShortWaitBecomesTwoSeconds", shortWait, kPeak, kConfigured, StreamKind::HardwareH264, true,
         P(40, 120, 12, 5, 2, 60, 300)},
        {"MinimumAboveMaximumIsCapped", inverted, kPeak, kConfigured, StreamKind::HardwareH264, true,
         P(100, 100, 12, 5, 3, 60, 300)},
        {"NoPeakUsesTheConfiguredBitrate", cloud_none(), 0, kConfigured, StreamKind::HardwareH264, true,
         P(40, 100, 12, 5, 3, 60, 300)},
        {"TinyPeakLowersTheMinimum", cloud_none(), 20 * U, kConfigured, StreamKind::HardwareH264, true,
         P(20, 20, 12, 5, 3, 60, 300)},
        {"NoBoundsAtAll", cloud_none(), 0, 0, StreamKind::HardwareH264, false, {}},
        {"PeakBelowOneUnit", cloud_none(), 100, 100, StreamKind::SoftwareH264, false, {}},
    };
}

class AdjustParams : public ::testing::TestWithParam<ParamCase> {};

TEST_P(AdjustParams, CloudRecordGivesTheseParameters) {
    const ParamCase& c = GetParam();
    Params p;
    ASSERT_EQ(adjust::params_for(c.cloud, c.peak, c.configured, c.kind, &p), c.active);
    if (!c.active) return;
    EXPECT_EQ(p.minUnits, c.expect.minUnits);
    EXPECT_EQ(p.maxUnits, c.expect.maxUnits);
    EXPECT_EQ(p.downUnits, c.expect.downUnits);
    EXPECT_EQ(p.upUnits, c.expect.upUnits);
    EXPECT_EQ(p.waitSeconds, c.expect.waitSeconds);
    EXPECT_EQ(p.calmFactor, c.expect.calmFactor);
    EXPECT_EQ(p.queueLimit, c.expect.queueLimit);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjustParams, ::testing::ValuesIn(param_cases()),
                         [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

// An inverted cloud record ends at the ceiling, not at its floor.
TEST(AdjustParams, InvertedBoundsNeverLowerToAnAbsurdFloor) {
    CloudControlPubAll c = cloud_none();
    c.enable = 1;
    c.vbMin = 1000;  // 8 Mbit/s floor
    c.vbMax = 50;
    Params p;
    ASSERT_TRUE(adjust::params_for(c, kPeak, kConfigured, StreamKind::HardwareH264, &p));
    adjust::Input in;
    in.dropTotal = 1;
    in.connectionTag = 1;
    in.nowMs = 5000;
    in.fps = kFps;
    in.configuredBitrate = kConfigured;
    const adjust::Result r = adjust::step(start_at(kConfigured), in, p);
    ASSERT_EQ(r.changeCount, 1);
    EXPECT_EQ(r.changes[0].bitrate, 50 * U);
}

// ---- cloud overrides of the media settings ----

media_settings_t base_settings() {
    media_settings_t m;
    std::memset(&m, 0, sizeof(m));
    m.inputVideoFormat = 0;
    m.fps = 25;
    m.bitrate = 800000;
    m.peekBitrate = 1000000;
    m.audioBitrate = 64000;
    m.outputWidth = 640;
    m.outputHeight = 360;
    m.IDRInterval = 50;
    m.isHEAAC = true;
    return m;
}

struct OverrideCase {
    const char* name;
    CloudControlPubAll cloud;
    media_settings_t expect;
    int autoAdjust;
    int skipped;
};

std::vector<OverrideCase> override_cases() {
    std::vector<OverrideCase> out;
    {
        CloudControlPubAll c = cloud_none();
        c.enable = 1;
        out.push_back({"NothingGiven", c, base_settings(), -1, 0});
    }
    {
        CloudControlPubAll c = cloud_none();
        c.enable = 1;
        c.fps = 15;
        c.vb = 1000001;
        c.ab = 32000;
        c.w = 1280;
        c.h = 720;
        c.IDRInterval = 30;
        c.heAAC = 0;
        c.autoAdjust = 0;
        media_settings_t m = base_settings();
        m.fps = 15;
        m.bitrate = 1000001;
        m.peekBitrate = 1200001;  // 1.2 x, truncated
        m.audioBitrate = 32000;
        m.outputWidth = 1280;
        m.outputHeight = 720;
        m.IDRInterval = 30;
        m.isHEAAC = false;
        out.push_back({"EveryFieldAndZeroSwitches", c, m, 0, 0});
    }
    {
        CloudControlPubAll c = cloud_none();
        c.enable = 1;
        c.heAAC = 1;
        c.autoAdjust = 1;
        c.w = 320;  // the height stays
        out.push_back({"OneSwitchesAndOneSide", c, [] {
                           media_settings_t m = base_settings();
                           m.outputWidth = 320;
                           return m;
                       }(),
                       1, 0});
    }
    {
        CloudControlPubAll c = cloud_none();
        c.enable = 1;
        c.vb = 2000000000u;  // x 1.2 does not fit 32 bits
        media_settings_t m = base_settings();
        m.bitrate = 2000000000;
        m.peekBitrate = std::numeric_limits<int32_t>::max();
        out.push_back({"PeakOfAHugeBitrateIsCapped", c, m, -1, 0});
    }
    {
        CloudControlPubAll c = cloud_none();
        c.enable = 1;
        c.vb = 3000000000u;
        c.fps = 0x80000000u;
        c.w = 0xFFFFFFFFu;
        c.IDRInterval = -5;
        out.push_back({"ValuesBeyondTheFieldsAreLeftUnused", c, base_settings(), -1, 4});
    }
    return out;
}

class CloudOverrides : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(CloudOverrides, SettingsAfterTheOverrides) {
    const OverrideCase& c = GetParam();
    media_settings_t m = base_settings();
    int autoAdjust = 99;
    EXPECT_EQ(adjust::apply_cloud(c.cloud, &m, &autoAdjust), c.skipped);
    EXPECT_EQ(autoAdjust, c.autoAdjust);
    EXPECT_EQ(m.fps, c.expect.fps);
    EXPECT_EQ(m.bitrate, c.expect.bitrate);
    EXPECT_EQ(m.peekBitrate, c.expect.peekBitrate);
    EXPECT_EQ(m.audioBitrate, c.expect.audioBitrate);
    EXPECT_EQ(m.outputWidth, c.expect.outputWidth);
    EXPECT_EQ(m.outputHeight, c.expect.outputHeight);
    EXPECT_EQ(m.IDRInterval, c.expect.IDRInterval);
    EXPECT_EQ(m.isHEAAC, c.expect.isHEAAC);
    EXPECT_EQ(m.inputVideoFormat, c.expect.inputVideoFormat);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloudOverrides, ::testing::ValuesIn(override_cases()),
                         [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

}  // namespace
