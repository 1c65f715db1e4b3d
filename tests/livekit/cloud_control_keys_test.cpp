// The cloud-control keys: a dictionary from the companion layer becomes the
// publishing core's record with the right defaults, scaling and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ZRVKDictionary.h"
#include "publishing/ZRVKCloudControlKeys.h"

namespace {

// Turns small JSON texts into dictionaries, converts each to a CloudControlPubAll and compares the
// result with a record built separately. That expected record is what defaults() returns plus the
// one change its table row describes. The converter's return value is checked too: it counts the
// keys whose values were refused, and a refused key must leave its default in place. Each row
// starts with new records, so nothing carries over from one to the next.
CloudControlPubAll defaults() {
    CloudControlPubAll d;
    // Fields not assigned below, such as w, h, heAAC and both autoAdjust flags, have 0 as their
    // default, and expect_same compares them as well.
    memset(&d, 0, sizeof d);
    d.fps = 15;
    // This is the value after scaling: vb and ab are multiplied by 1000 on the way in, so a
    // dictionary vb of 1000 gives the same number. vbMin and vbMax are taken over unscaled.
    d.vb = 1000000;
    d.vbMin = 1000;
    d.vbMax = 400;
    d.vbMinH265 = 300;
    d.vbMaxH265 = 1200;
    d.vbMin_soft = 300;
    d.vbMax_soft = 1200;
    d.vbHigher = 5;
    d.vbLower = 15;
    d.ab = 40000;
    d.IDRInterval = 2;
    d.intervalAA = 30;
    d.intervalAA_lower = 3;
    d.intervalAA_lower_soft = 0;
    d.tolerateMaxQueueLen = 300;
    d.streamStatusInterval = 10;
    d.enable = 1;
    d.trans.ipSchedulingTimeout = 1.0;
    d.trans.dropFrameCounts = 500;
    return d;
}

// Field by field, so a failure names the field (the record has padding).
void expect_same(const CloudControlPubAll& a, const CloudControlPubAll& e) {
// EXPECT carries on after a mismatch, so one run lists all differing fields. A field added to the
// record needs its own SAME entry, or a wrong value in it goes unnoticed.
#define SAME(f) EXPECT_EQ(a.f, e.f) << #f
    SAME(fps); SAME(vb); SAME(vbMin); SAME(vbMax); SAME(vbMinH265); SAME(vbMaxH265); SAME(vbMin_soft);
    SAME(vbMax_soft); SAME(vbHigher); SAME(vbLower); SAME(ab); SAME(w); SAME(h); SAME(IDRInterval); SAME(heAAC);
    SAME(autoAdjust); SAME(autoAdjust_soft); SAME(intervalAA); SAME(intervalAA_lower); SAME(intervalAA_lower_soft);
    SAME(tolerateMaxQueueLen); SAME(streamStatusInterval); SAME(enable); SAME(trans.ipSchedulingTimeout);
    SAME(trans.dropFrameCounts); SAME(trans.dropFrameSeconds); SAME(trans.transHealthyEnable);
    SAME(trans.transNotHealthyMax); SAME(trans.transHealthyPer);
#undef SAME
}

TEST(CloudControlKeysTest, EmptyDictionaryGivesExactlyTheDefaults) {
    CloudControlPubAll out;
    memset(&out, 0xAB, sizeof out);  // the record starts zeroed whatever it held
    EXPECT_EQ(zrvk_cloud_control_from_dictionary(ZRVKDictionary(), &out), 0);
    expect_same(out, defaults());
}

struct KeyCase {
    const char* json;
    // The expected return value. It counts keys, not dictionaries: a string fps, a fractional ab
    // and a boolean width together give 3. Unknown keys are not counted.
    int refused;
    std::function<void(CloudControlPubAll&)> change;  // applied to the defaults
};

TEST(CloudControlKeysTest, ValuesAreScaledOrRefusedAsTheKeyTableSays) {
    // Limits are tested on both sides. 5000000 * 1000 is 5e9, above the uint32 maximum of
    // 4294967295; enable takes 65535 but not 65536; -2147483648 passes for idr_interval while
    // 2147483648 is refused for fps. Keys are judged one by one, so a vb_min above vb_max is
    // accepted. intervalAA_lower_soft is a field of the record but not a key, so its 9 is ignored.
    const KeyCase cases[] = {
        {R"({"vb":800})", 0, [](CloudControlPubAll& c) { c.vb = 800000; }},
        {R"({"ab":64})", 0, [](CloudControlPubAll& c) { c.ab = 64000; }},
        {R"({"width":640,"height":360})", 0, [](CloudControlPubAll& c) { c.w = 640; c.h = 360; }},
        {R"({"vb_min":200,"vb_max":100})", 0, [](CloudControlPubAll& c) { c.vbMin = 200; c.vbMax = 100; }},
        {R"({"idr_interval":-3,"use_heaac":-1})", 0, [](CloudControlPubAll& c) { c.IDRInterval = -3; c.heAAC = -1; }},
        {R"({"use_autoadjust_hw":1,"use_autoadjust_soft":1})", 0,
         [](CloudControlPubAll& c) { c.autoAdjust = 1; c.autoAdjust_soft = 1; }},
        {R"({"stream_status_interval":20})", 0, [](CloudControlPubAll& c) { c.streamStatusInterval = 20; }},
        {R"({"enable":0})", 0, [](CloudControlPubAll& c) { c.enable = 0; }},
        {R"({"enable":65535})", 0, [](CloudControlPubAll& c) { c.enable = 65535; }},
        {R"({"ip_scheduling_timeout":3,"trans_healthy_per":70})", 0,
         [](CloudControlPubAll& c) { c.trans.ipSchedulingTimeout = 3.0; c.trans.transHealthyPer = 70.0; }},
        {R"({"trans_healthy_enable":5,"trans_not_healthy_max":4})", 0,
         [](CloudControlPubAll& c) { c.trans.transHealthyEnable = true; c.trans.transNotHealthyMax = 4; }},
        {R"({"drop_frame_counts":0,"drop_frame_seconds":7})", 0,
         [](CloudControlPubAll& c) { c.trans.dropFrameCounts = 0; c.trans.dropFrameSeconds = 7; }},
        // Out of range or of the wrong type: the default, counted as refused.
        {R"({"vb":5000000})", 1, [](CloudControlPubAll&) {}},          // x 1000 beyond uint32
        {R"({"vb":-1})", 1, [](CloudControlPubAll&) {}},
        {R"({"fps":-15})", 1, [](CloudControlPubAll&) {}},
        {R"({"enable":65536})", 1, [](CloudControlPubAll&) {}},
        {R"({"enable":-1})", 1, [](CloudControlPubAll&) {}},
        {R"({"fps":2147483648})", 1, [](CloudControlPubAll&) {}},     // beyond int32
        {R"({"fps":"30","ab":1.5,"width":true})", 3, [](CloudControlPubAll&) {}},
        {R"({"idr_interval":-2147483648})", 0, [](CloudControlPubAll& c) { c.IDRInterval = INT32_MIN; }},
        // A key the table does not have changes nothing.
        {R"({"intervalAA_lower_soft":9,"unknown":1})", 0, [](CloudControlPubAll&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ZRVKDictionary d;
        // ASSERT stops the whole test on a text that does not parse, since comparing the record
        // would then say nothing about the keys. Later rows do not run in that case.
        ASSERT_TRUE(d.parse(c.json));
        // Left unset on purpose of the check: the converter has to fill the whole record itself,
        // so no field may depend on what was there before.
        CloudControlPubAll out;
        EXPECT_EQ(zrvk_cloud_control_from_dictionary(d, &out), c.refused);
        CloudControlPubAll expected = defaults();
        // Rows that expect only refusals have an empty change, so they demand the plain defaults.
        c.change(expected);
        expect_same(out, expected);
    }
}

}  // namespace
