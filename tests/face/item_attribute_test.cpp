// Action attributes on generated landmark sequences: a face whose mouth,
// eyes, brows and head angles follow a per-frame script, and the five
// checks after every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "actions/ItemAttribute.h"

namespace {

// One frame of the script.
struct Pose {
    float mouth_opening = 4.0f;  // mouth width is 20: ratio 0.2
    float eye_a_height = 3.0f;   // eye widths are 10
    float eye_b_height = 3.0f;
    float brow_a = 12.0f;        // above the eyes' middle; reference length 30
    float brow_b = 12.0f;
    // Head angles are in radians: the cases below put the limit for a change between frames at 2
    // degrees, about 0.0349066.
    float nod = 0.0f;
    float turn = 0.0f;
};

// Builds 95 rows of x and y; rows not set here stay at zero. The eye corners average to (50, 40)
// and rows 68 and 69 to (50, 70), which gives the reference length of 30, so a brow height of 12
// is a ratio of 0.4.
cv::Mat_<float> landmarks(const Pose& p) {
    cv::Mat_<float> l(95, 2, 0.0f);
    auto set = [&](int r, float x, float y) {
        l(r, 0) = x;
        l(r, 1) = y;
    };
    set(87, 40, 80);  // mouth corners
    set(91, 60, 80);
    set(89, 50, 80 - p.mouth_opening / 2);
    set(93, 50, 80 + p.mouth_opening / 2);
    set(39, 25, 40);  // first eye: corners, lids
    set(45, 35, 40);
    set(42, 30, 40 - p.eye_a_height / 2);
    set(48, 30, 40 + p.eye_a_height / 2);
    set(51, 65, 40);  // second eye
    set(57, 75, 40);
    set(54, 70, 40 - p.eye_b_height / 2);
    set(60, 70, 40 + p.eye_b_height / 2);
    set(68, 48, 70);  // lower end of the reference length: (50, 70)
    set(69, 52, 70);
    set(21, 50, 40 - p.brow_a);  // brow points, straight above (50, 40)
    set(31, 50, 40 - p.brow_b);
    return l;
}

using Script = std::function<Pose(int frame)>;

// run() fills this by position, and the expected values in the cases do the same, so the order of
// the members matters.
struct Checks {
    bool mouth, blink, brow, nod, turn;
};

// The checks are read once, after the last frame. The histories stay in the object, so several
// calls continue one sequence, but the frame number given to the script starts at 0 in each call.
Checks run(ItemAttribute& a, const Script& script, int frames) {
    for (int f = 0; f < frames; ++f) {
        const Pose p = script(f);
        a.updateItemAttributes(landmarks(p), p.nod, p.turn);
    }
    return {a.checkIsMouthOpen(), a.checkIsEyeBlinked(), a.checkIsEyebrowUp(), a.checkIsHeadUD(),
            a.checkIsHeadLR()};
}

// Values of a rising or falling script from a flag pattern (flag i for the
// change into frame i; frame 0's flag is always 0).
std::vector<float> rising(const std::vector<int>& flags, float start, float step) {
    std::vector<float> v{start};
    // A flag of 0 makes the value fall by the same factor, not stand still. Flags 0, 1, 1, 0 from
    // 3 with step 1.02 give 3, 3.06, 3.1212, 3.06.
    for (size_t i = 1; i < flags.size(); ++i) v.push_back(v.back() * (flags[i] ? step : 1.0f / step));
    return v;
}

TEST(ItemAttribute, ActionsFromScriptedFaces) {
    struct Case {
        const char* what;
        int frames;
        Script script;
        Checks expected;
    };
    // Five rises in a row make four adjacent pairs of set flags in the last five, enough for a
    // blink.
    const std::vector<float> blink = rising({0, 1, 1, 1, 1, 1}, 3.0f, 1.02f);
    // The last five flags are 1, 0, 1, 1, 1. The gap leaves two pairs, which is not enough.
    const std::vector<float> broken_blink = rising({0, 1, 1, 0, 1, 1, 1}, 3.0f, 1.02f);
    // Brows are judged over eight flags, so nine frames are needed: frame 0 has nothing before it
    // to compare with. The three short runs give one pair each.
    const std::vector<float> brow_runs = rising({0, 1, 1, 0, 1, 1, 0, 1, 1}, 12.0f, 1.01f);
    // The same start without the last run: two pairs, one short of what the brow check wants.
    const std::vector<float> brow_short = rising({0, 1, 1, 0, 1, 1, 0, 0, 0}, 12.0f, 1.01f);
    const Case cases[] = {
        {"still face", 10, [](int) { return Pose{}; }, {false, false, false, false, false}},
        {"mouth ratio 0.3: 0.3f + 0.3f is above 0.6", 6,
         [](int) {
             Pose p;
             p.mouth_opening = 6.0f;
             return p;
         },
         {true, false, false, false, false}},
        {"mouth ratio 0.29", 6,
         [](int) {
             Pose p;
             p.mouth_opening = 5.8f;
             return p;
         },
         {false, false, false, false, false}},
        {"first eye opens 2 % per frame", 6,
         [&](int f) {
             Pose p;
             p.eye_a_height = blink[size_t(f)];
             return p;
         },
         {false, true, false, false, false}},
        {"second eye opens 2 % per frame", 6,
         [&](int f) {
             Pose p;
             p.eye_b_height = blink[size_t(f)];
             return p;
         },
         {false, true, false, false, false}},
        {"eye flags 1, 1, 0, 1, 1, 1: two pairs in the last five", 7,
         [&](int f) {
             Pose p;
             p.eye_a_height = broken_blink[size_t(f)];
             return p;
         },
         {false, false, false, false, false}},
        {"eye opens 0.5 % per frame", 10,
         [](int f) {
             Pose p;
             // A steady rise, but too small for any frame to count as opening, however long it
             // goes on.
             p.eye_a_height = 3.0f * std::pow(1.005f, float(f));
             return p;
         },
         {false, false, false, false, false}},
        {"brow runs 1, 1, 0, 1, 1, 0, 1, 1: three pairs in eight", 9,
         [&](int f) {
             Pose p;
             p.brow_b = brow_runs[size_t(f)];
             return p;
         },
         {false, false, true, false, false}},
        {"brow runs 1, 1, 0, 1, 1, 0, 0, 0: two pairs in eight", 9,
         [&](int f) {
             Pose p;
             p.brow_a = brow_short[size_t(f)];
             return p;
         },
         {false, false, false, false, false}},
        {"head turns by 0.035 per frame", 6,
         [](int f) {
             Pose p;
             // The angle goes up and down in turn, so the case passes only if falling changes
             // count like rising ones. Rises alone would give flags 1, 0, 1, 0, 1 and no pair.
             p.turn = (f % 2) ? 0.035f : 0.0f;
             return p;
         },
         {false, false, false, false, true}},
        {"head turns by 0.0349065 per frame: not above 2 degrees", 6,
         [](int f) {
             Pose p;
             // 2 degrees are 0.03490659 radians, so this step lies just below the limit.
             p.turn = (f % 2) ? 0.0349065f : 0.0f;
             return p;
         },
         {false, false, false, false, false}},
        {"head nods by 0.035 per frame", 6,
         [](int f) {
             Pose p;
             p.nod = (f % 2) ? -0.035f : 0.0f;
             return p;
         },
         {false, false, false, true, false}},
        {"turn flags 1, 1, 1, 1, 0, 1 in the last six: three pairs", 7,
         [](int f) {
             // The two equal angles 0.2 make the single 0 flag. The four changes before it give
             // three pairs and the one after it none, so three pairs are too few for a turn,
             // though they are enough for a raised brow.
             static const float angles[] = {0.0f, 0.05f, 0.1f, 0.15f, 0.2f, 0.2f, 0.25f};
             Pose p;
             p.turn = angles[f];
             return p;
         },
         {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for every case, since histories left from one script would count in the
        // next.
        ItemAttribute a;
        a.init();
        const Checks got = run(a, c.script, c.frames);
        EXPECT_EQ(got.mouth, c.expected.mouth);
        EXPECT_EQ(got.blink, c.expected.blink);
        EXPECT_EQ(got.brow, c.expected.brow);
        EXPECT_EQ(got.nod, c.expected.nod);
        EXPECT_EQ(got.turn, c.expected.turn);
    }
}

TEST(ItemAttribute, NothingIsReportedDuringTheFirstFiveFrames) {
    // Every action at once, from the first frame.
    const Script busy = [](int f) {
        Pose p;
        p.mouth_opening = 12.0f;
        p.eye_a_height = 3.0f * std::pow(1.05f, float(f));
        p.brow_a = 12.0f * std::pow(1.05f, float(f));
        p.nod = (f % 2) ? 0.1f : 0.0f;
        p.turn = (f % 2) ? 0.0f : 0.1f;
        return p;
    };
    ItemAttribute a;
    a.init();
    // The second round runs on the same object without another init(), so it shows that clear()
    // brings back the waiting period and leaves the object usable.
    for (int round = 0; round < 2; ++round) {
        for (int f = 0; f < 5; ++f) {
            // One frame at a time, to look at the checks in between. run() would pass 0 each time,
            // so the lambda ignores its argument and uses the outer frame number.
            run(a, [&](int) { return busy(f); }, 1);
            EXPECT_FALSE(a.ready) << f;
            EXPECT_FALSE(a.checkIsMouthOpen() || a.checkIsEyeBlinked() || a.checkIsEyebrowUp() || a.checkIsHeadUD() ||
                         a.checkIsHeadLR())
                << "round " << round << " frame " << f;
        }
        // The sixth frame brings the fifth change between frames, the first moment at which five
        // real flags exist.
        run(a, [&](int) { return busy(5); }, 1);
        EXPECT_TRUE(a.ready);
        EXPECT_TRUE(a.checkIsMouthOpen() && a.checkIsEyeBlinked() && a.checkIsEyebrowUp() && a.checkIsHeadUD() &&
                    a.checkIsHeadLR());
        // A lost face starts afresh; the landmark rows stay.
        a.clear();
        EXPECT_FALSE(a.ready);
        EXPECT_TRUE(a.mouth_ratios.empty() && a.eye_a_flags.empty() && a.nod_angles.empty() && a.turn_flags.empty());
        EXPECT_EQ(a.landmark_indices[0], 87);
        EXPECT_EQ(a.landmark_indices[11], 60);
    }
}

TEST(ItemAttribute, HistoriesKeepTheLastThirtyFrames) {
    ItemAttribute a;
    a.init();
    // Ten frames more than a history holds, so the oldest ten have to drop out.
    for (int f = 0; f < 40; ++f) {
        Pose p;
        p.mouth_opening = 1.0f + float(f);  // ratio f / 20 + 0.05
        p.nod = float(f);
        a.updateItemAttributes(landmarks(p), p.nod, p.turn);
    }
    const std::vector<size_t> sizes = {
        a.mouth_ratios.size(),  a.eye_a_ratios.size(),  a.eye_a_flags.size(), a.eye_b_ratios.size(),
        a.eye_b_flags.size(),   a.brow_a_ratios.size(), a.brow_a_flags.size(), a.brow_b_ratios.size(),
        a.brow_b_flags.size(),  a.turn_angles.size(),   a.turn_flags.size(),   a.nod_angles.size(),
        a.nod_flags.size(),
    };
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 30u) << "history " << i;
    // Oldest first: frames 10 ... 39.
    EXPECT_FLOAT_EQ(a.nod_angles.front(), 10.0f);
    EXPECT_FLOAT_EQ(a.nod_angles.back(), 39.0f);
    // Frame 10 has an opening of 11 over a mouth width of 20.
    EXPECT_FLOAT_EQ(a.mouth_ratios.front(), 11.0f / 20.0f);

    // A copy goes on exactly as the original.
    ItemAttribute copy(a);
    Pose still;
    // Both objects get the same three frames separately, so equal histories afterwards mean that
    // the copy took over the full state and not just the last values.
    for (ItemAttribute* x : {&a, &copy}) {
        for (int f = 0; f < 3; ++f) x->updateItemAttributes(landmarks(still), 0.0f, 0.0f);
    }
    EXPECT_EQ(copy.mouth_ratios, a.mouth_ratios);
    EXPECT_EQ(copy.nod_flags, a.nod_flags);
    EXPECT_EQ(copy.checkIsHeadUD(), a.checkIsHeadUD());
}

TEST(ItemAttribute, LandmarkSetsTooSmallAreIgnored) {
    ItemAttribute a;
    a.init();
    const cv::Mat_<float> full = landmarks(Pose{});
    // One row too few, although landmarks() sets no row above 93. The next two calls lack the y
    // column and all data.
    a.updateItemAttributes(full.rowRange(0, 94), 0.0f, 0.0f);
    a.updateItemAttributes(full.colRange(0, 1), 0.0f, 0.0f);
    a.updateItemAttributes(cv::Mat_<float>(), 0.0f, 0.0f);
    // A refused set leaves no entry at all, so it does not count towards the first five frames
    // either.
    EXPECT_TRUE(a.mouth_ratios.empty());
    // 101 rows work the same as 95.
    cv::Mat_<float> more(101, 2, 0.0f);
    full.copyTo(more.rowRange(0, 95));
    a.updateItemAttributes(more, 0.0f, 0.0f);
    ASSERT_EQ(a.mouth_ratios.size(), 1u);
    EXPECT_FLOAT_EQ(a.mouth_ratios[0], 0.2f);
}

// The count is of neighbouring pairs that are both set, within the last n flags. A pair that
// reaches over the start of that stretch is left out: 1, 1, 0, 1, 1, 1 gives 2 for n = 5 and 3 for
// n = 6. At most n - 1 pairs are possible, so n = 1 gives 0, as does a negative n, and an n beyond
// the history takes all of it.
TEST(ItemAttribute, AdjacentSetFlagsInTheLastFrames) {
    struct Case {
        std::vector<int32_t> flags;
        int n;
        int expected;
    } cases[] = {
        {{}, 5, 0},
        {{1}, 5, 0},
        {{1, 1}, 1, 0},
        {{1, 1}, 2, 1},
        {{1, 1, 1}, -3, 0},
        {{0, 1, 1, 1, 1, 1}, 5, 4},
        {{1, 1, 0, 1, 1, 1}, 5, 2},
        {{1, 1, 0, 1, 1, 1}, 6, 3},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 100, 9},
        {{1, 1, 0, 1, 1, 0, 1, 1}, 8, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ItemAttribute::sumPastNFrame(c.flags, c.n), c.expected)
            << testing::PrintToString(c.flags) << " n " << c.n;
    }
}

}  // namespace
