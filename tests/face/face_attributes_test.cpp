// The attribute handler over the scripted network: the crop, the attribute
// values of one evaluation, the merge with the kept face, and a still image
// with several faces, some of which do not qualify.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/ActionRecord.h"
#include "still_net_double.h"
#include "stills/FaceAtrHandler.h"
#include "test_util.h"

using namespace facetest;

namespace {

struct Attributer {
    explicit Attributer(NetScript s = {}) : script(s), handler(scripted_factory(s)) {
        EXPECT_TRUE(testutil::write_file(models.file("faceatr.bin"), testutil::Bytes(16, 1)));
        EXPECT_EQ(handler.create(models.path().c_str()), 0);
    }
    testutil::TempDir models{"zrvk-atr"};
    NetScript script;
    FaceAtrHandler handler;
};

// One evaluation of a grey crop with the network answering `o`.
std::vector<int32_t> attr_of(const Outputs& o, float* g0 = nullptr, float* g1 = nullptr,
                             std::vector<float>* beauty = nullptr) {
    NetScript s;
    s.attributes = [o](const cv::Mat&) { return o; };
    Attributer a(s);
    float x0 = -5, x1 = -5, u0 = -7, u1 = -7;
    std::vector<float> b;
    const std::vector<int32_t> r = a.handler.attr(cv::Mat(128, 128, CV_8UC3, cv::Scalar::all(99)), &x0, &x1, &u0,
                                                  &u1, &b);
    EXPECT_EQ(u0, -7);
    EXPECT_EQ(u1, -7);
    if (g0) *g0 = x0;
    if (g1) *g1 = x1;
    if (beauty) *beauty = b;
    return r;
}

TEST(FaceAttributes, OneEvaluationGivesGenderAgeAndBeauty) {
    struct Case {
        const char* what;
        Outputs o;
        std::vector<int32_t> expected;
    } cases[] = {
        {"age peak 25", outputs(0.9f, 0.1f, 25), {0, 25, 0, 0, 0}},
        {"age peak 35 (x 0.98)", outputs(0.1f, 0.9f, 35), {1, 34, 0, 0, 0}},
        {"age peak 45 (x 0.95)", outputs(0.1f, 0.9f, 45), {1, 42, 0, 0, 0}},
        {"age peak 55 (x 0.92)", outputs(0.1f, 0.9f, 55), {1, 50, 0, 0, 0}},
        {"age peak 65 (x 0.9)", outputs(0.1f, 0.9f, 65), {1, 58, 0, 0, 0}},
        {"age bin 0 alone: the first centre", outputs(0.1f, 0.9f, 0), {1, 1, 0, 0, 0}},
        {"no age", outputs(0.5f, 0.5f, -1), {1, -1, 0, 0, 0}},
        {"beauty in one bin", outputs(0.1f, 0.9f, 20, {{4, 1.0f}}), {1, 20, 0, 0, 50}},
        {"beauty in three bins", outputs(0.1f, 0.9f, 20, {{2, 0.2f}, {5, 0.5f}, {9, 0.3f}}), {1, 20, 0, 0, 66}},
        {"beauty: only the three largest count",
         outputs(0.1f, 0.9f, 20, {{0, 0.05f}, {2, 0.2f}, {5, 0.5f}, {7, 0.1f}, {9, 0.3f}}), {1, 20, 0, 0, 66}},
        {"all-zero beauty", outputs(0.1f, 0.9f, 20), {1, 20, 0, 0, 0}},
        {"negative beauty", outputs(0.1f, 0.9f, 20, {{3, -2.0f}}), {1, 20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float g0, g1;
        std::vector<float> beauty;
        EXPECT_EQ(attr_of(c.o, &g0, &g1, &beauty), c.expected);
        EXPECT_EQ(g0, c.o[0][0]);
        EXPECT_EQ(g1, c.o[0][1]);
        EXPECT_EQ(beauty, c.o[1]);
    }
    // A peak spread over neighbouring bins is found by its triple sum.
    Outputs spread = outputs(0, 1, -1);
    spread[2][44] = 0.3f;
    spread[2][45] = 0.4f;
    spread[2][46] = 0.3f;
    spread[2][10] = 0.5f;
    EXPECT_EQ(attr_of(spread)[1], 42);
}

TEST(FaceAttributes, NetworkOutputsOfTheWrongShapeOrValuesGiveNoCrashAndNoGarbage) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(attr_of({}).empty());
    EXPECT_TRUE(attr_of({{0.1f, 0.9f}, std::vector<float>(10), std::vector<float>(79)}).empty());
    EXPECT_TRUE(attr_of({{0.1f}, std::vector<float>(10), std::vector<float>(80)}).empty());
    // Values that are not finite or very large: finite integers only.
    Outputs o = outputs(nan, 0.5f, -1, {{1, inf}, {2, 1e38f}, {3, 3e38f}});
    o[2][7] = nan;
    const std::vector<int32_t> r = attr_of(o);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(zr_face::beauty_score({1e-38f, 0, 0, 0, 0, 0, 0, 0, 0, 1e-38f}, 3), 55);
}

// The centre of the bright pixels of one channel.
cv::Point2f bright_centre(const cv::Mat& channel) {
    cv::Mat mask;
    cv::threshold(channel, mask, 100, 255, cv::THRESH_BINARY);
    const cv::Moments m = cv::moments(mask, true);
    return m.m00 > 0 ? cv::Point2f(static_cast<float>(m.m10 / m.m00), static_cast<float>(m.m01 / m.m00))
                     : cv::Point2f(-1, -1);
}

// Landmarks of a 95-point face whose mouth is closed (lips 4 apart, corners
// 40) or open (lips 30 apart).
std::vector<float> mouth_landmarks(bool closed) {
    std::vector<float> l(190, 0.0f);
    l[2 * 87] = 100;
    l[2 * 91] = 140;
    l[2 * 89 + 1] = 200;
    l[2 * 93 + 1] = closed ? 204 : 230;
    return l;
}

// A face record that has been through one evaluation.
zr_mobile_faceinfo evaluated(int32_t id, int32_t age, float g0, float g1, std::vector<float> beauty,
                             bool mouth_closed) {
    zr_mobile_faceinfo f;
    f.face_id = id;
    f.attributes = {g0 > g1 ? 0 : 1, age, 0, 0, zr_face::beauty_score(beauty, 3)};
    f.gender_score[0] = g0;
    f.gender_score[1] = g1;
    f.attr_count = 1;
    f.age_history = {age};
    f.gender_history1 = {0.0f};
    f.gender_history2 = {0.0f};
    f.beauty_dist = beauty;
    f.landmarks = mouth_landmarks(mouth_closed);
    return f;
}

// A beauty output with every bin above 0, as a softmax gives. Its five
// largest pass through the merge's slots in the order 9, 8, 7, 6, 5, so the
// first three slots hold bins 9, 8 and 7: inner truncate(10 x 6.95 / 0.72) =
// 96, beauty truncate(86 / 9 x 11 + 12) = 117.
const std::vector<float> kSoft = {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.08f, 0.09f, 0.55f};

TEST(FaceAttributes, MergedBeautyFromTheInnerScore) {
    const struct {
        int32_t inner, beauty;
    } cases[] = {{10, 12}, {100, 122}, {0, 0}, {55, 67}, {96, 117}};
    for (const auto& c : cases) EXPECT_EQ(zr_face::beauty_from_inner(c.inner), c.beauty) << c.inner;
}

TEST(FaceAttributes, MergeWithTheKeptFace) {
    const std::vector<float> zero(10, 0.0f);
    struct Case {
        const char* what;
        zr_mobile_faceinfo c, s;
        std::vector<int32_t> attributes;
        float g0, g1;
    } cases[] = {
        {"a face with its own copy", evaluated(1, 30, 0.2f, 0.8f, kSoft, true),
         evaluated(1, 30, 0.2f, 0.8f, kSoft, true), {1, 30, 0, 0, 117}, 0.4f, 1.6f},
        {"all-zero beauty gives 0", evaluated(1, 30, 0.2f, 0.8f, zero, true), evaluated(1, 30, 0.2f, 0.8f, zero, true),
         {1, 30, 0, 0, 0}, 0.4f, 1.6f},
        // Closed mouth: the mean of the ages, and summed gender scores.
        {"closed mouth: ages averaged, scores summed", evaluated(1, 40, 0.7f, 0.2f, kSoft, true),
         evaluated(1, 20, 0.1f, 0.3f, kSoft, true), {0, 30, 0, 0, 117}, 0.8f, 0.5f},
        {"closed mouth: a mean within 2 keeps the kept age", evaluated(1, 24, 0.2f, 0.8f, kSoft, true),
         evaluated(1, 20, 0.2f, 0.8f, kSoft, true), {1, 20, 0, 0, 117}, 0.4f, 1.6f},
        // Open mouth: the kept face's age and scores.
        {"open mouth: the kept values", evaluated(1, 40, 0.7f, 0.2f, kSoft, false),
         evaluated(1, 20, 0.1f, 0.3f, kSoft, false), {1, 20, 0, 0, 117}, 0.1f, 0.3f},
        {"fewer than 95 landmarks: the kept values", [] {
             zr_mobile_faceinfo f = evaluated(1, 40, 0.7f, 0.2f, kSoft, true);
             f.landmarks.resize(180);
             return f;
         }(),
         evaluated(1, 20, 0.1f, 0.3f, kSoft, true), {1, 20, 0, 0, 117}, 0.1f, 0.3f},
        {"kept age 0: scores summed though the mouth is open", evaluated(1, 40, 0.7f, 0.2f, kSoft, false),
         evaluated(1, 0, 0.1f, 0.3f, kSoft, false), {0, 0, 0, 0, 117}, 0.8f, 0.5f},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        zr_face::merge_attributes(c.c, c.s);
        EXPECT_EQ(c.c.attributes, c.attributes);
        EXPECT_FLOAT_EQ(c.c.gender_score[0], c.g0);
        EXPECT_FLOAT_EQ(c.c.gender_score[1], c.g1);
        EXPECT_EQ(c.c.attr_count, 2);
        EXPECT_EQ(c.c.beauty_dist.size(), 10u);
    }
}

TEST(FaceAttributes, HistoriesStayBoundedOverManyMerges) {
    zr_mobile_faceinfo kept = evaluated(3, 30, 0.2f, 0.8f, kSoft, true);
    for (int i = 0; i < 40; ++i) {
        zr_mobile_faceinfo c = evaluated(3, 30 + i % 3, 0.2f, 0.8f, kSoft, true);
        c.gender_history1 = kept.gender_history1;
        c.gender_history1.push_back(1.0f);
        c.gender_history2 = kept.gender_history2;
        c.gender_history2.push_back(2.0f);
        zr_face::merge_attributes(c, kept);
        kept = c;
        ASSERT_LE(kept.age_history.size(), zr_face::kAgeHistory);
        ASSERT_LE(kept.gender_history1.size(), zr_face::kGenderHistory);
        ASSERT_LE(kept.gender_history2.size(), zr_face::kGenderHistory);
    }
    EXPECT_EQ(kept.age_history.size(), zr_face::kAgeHistory);
    EXPECT_EQ(kept.gender_history1.back(), 1.0f);
    EXPECT_EQ(kept.gender_history2.back(), 2.0f);
    // The second history sums above the first: the vote is 0.
    EXPECT_EQ(kept.attributes[2], 0);
    EXPECT_EQ(kept.attr_count, 41);
}

TEST(FaceAttributes, CropPutsTheEyeAndMouthCentresOnFixedPoints) {
    for (double degrees : {0.0, 20.0, -35.0}) {
        SCOPED_TRACE(degrees);
        // Eye centre (150, 100); mouth centre 40 below it, then rolled.
        const double a = degrees * CV_PI / 180;
        const cv::Point2f c(150, 100), d(static_cast<float>(40 * std::sin(a)), static_cast<float>(40 * std::cos(a)));
        const cv::Point2f m = c + d, side(static_cast<float>(15 * std::cos(a)), static_cast<float>(-15 * std::sin(a)));
        cv::Mat image = cv::Mat::zeros(240, 320, CV_8UC3);
        cv::circle(image, c, 2, cv::Scalar(255, 0, 0), cv::FILLED);
        cv::circle(image, m, 2, cv::Scalar(0, 0, 255), cv::FILLED);
        const std::vector<float> kp = {c.x - side.x, c.y - side.y, c.x + side.x, c.y + side.y, c.x, c.y + 20,
                                       m.x - side.x, m.y - side.y, m.x + side.x, m.y + side.y};
        const cv::Mat crop = FaceAtrHandler::getRotateFaceByEyeMouseCenter(image, kp);
        ASSERT_EQ(crop.size(), cv::Size(128, 128));
        cv::Mat ch[3];
        cv::split(crop, ch);
        EXPECT_LE(cv::norm(bright_centre(ch[0]) - cv::Point2f(64, 40)), 1.0);
        EXPECT_LE(cv::norm(bright_centre(ch[2]) - cv::Point2f(64, 80)), 1.0);
    }
    const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(50));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> flat = {100, 100, 140, 100, 120, 110, 100, 100, 140, 100};
    EXPECT_TRUE(FaceAtrHandler::getRotateFaceByEyeMouseCenter(image, flat).empty()) << "mouth on the eyes' row";
    EXPECT_TRUE(FaceAtrHandler::getRotateFaceByEyeMouseCenter(image, {100, 100, 140, 100, 120, 110, nan, 140, 140, 140})
                    .empty());
    EXPECT_TRUE(FaceAtrHandler::getRotateFaceByEyeMouseCenter(image, {100, 100, 140, 100, 120, 110, 100, 140}).empty());
    EXPECT_TRUE(FaceAtrHandler::getRotateFaceByEyeMouseCenter(cv::Mat(), {100, 100, 140, 100, 120, 110, 100, 140, 140,
                                                                          140})
                    .empty());
}

// An upright face at (cx, 100) in frame pixels, as 10 key-point values.
std::vector<float> face_at(float cx) { return {cx - 15, 100, cx + 15, 100, cx, 112, cx - 10, 125, cx + 10, 125}; }

TEST(FaceAttributes, AStillEvaluatesEveryQualifyingFaceInItsOwnPlace) {
    constexpr float kScale = 0.5f;
    NetScript s;
    // Gender from the crop's colour, age from the call: each face its own.
    auto calls = std::make_shared<int>(0);
    s.attributes = [calls](const cv::Mat& crop) {
        const cv::Scalar m = cv::mean(crop);
        ++*calls;
        Outputs o = outputs(static_cast<float>(m[0]), static_cast<float>(m[2]), 15 + 7 * *calls);
        o[1] = kSoft;
        return o;
    };
    Attributer a(s);
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40, 40, 200));
    frame(cv::Rect(0, 0, 160, 240)).setTo(cv::Scalar(200, 40, 40));
    zr_mobile_action action;
    ASSERT_TRUE(action.alloc_frame_buffer());
    ASSERT_TRUE(action.fill_frame(frame));
    struct In {
        int32_t id;
        std::vector<float> kp;  // frame pixels
    } in[] = {
        {3, face_at(60)},  // blue half
        {-1, face_at(120)},
        {0, face_at(200)},
        {5, face_at(260)},                                          // red half
        {7, {100, 100, 140, 100, 120, 110, 100, 100, 140, 100}},  // mouth on the eyes' row
    };
    action.face_count = 5;
    for (int i = 0; i < 5; ++i) {
        zr_mobile_faceinfo& f = action.faces[i];
        f.face_id = in[i].id;
        for (float v : in[i].kp) f.keypoints.push_back(v / kScale);
        f.attributes = {9, 9, 9, 9, 9};  // from an earlier picture
        f.age_history = {9};
        f.landmarks = mouth_landmarks(true);
    }
    zr_image_in slot;
    slot.scale = kScale;
    ASSERT_EQ(a.handler.processimg(&slot, &action), 0);

    EXPECT_EQ(a.script.log->attribute_inputs.size(), 2u) << "faces 3 and 5 only";
    EXPECT_EQ(action.face_count, 5) << "the count is left as it was";
    struct Out {
        int32_t id;
        int32_t gender;  // -1: no attributes
        int32_t age;
    } out[] = {{3, 0, 22}, {-1, -1, 0}, {0, -1, 0}, {5, 1, 29}, {7, -1, 0}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(testing::Message() << "face " << i);
        const zr_mobile_faceinfo& f = action.faces[i];
        EXPECT_EQ(f.face_id, out[i].id) << "each face stays in its place";
        for (size_t k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(f.keypoints[k], in[i].kp[k] / kScale) << "input coordinates";
        if (out[i].gender < 0) {
            if (out[i].id > 0) {
                EXPECT_TRUE(f.attributes.empty()) << "an unaligned face keeps no stale attributes";
            } else {
                EXPECT_EQ(f.attributes, (std::vector<int32_t>{9, 9, 9, 9, 9})) << "not a candidate: untouched";
            }
            continue;
        }
        ASSERT_EQ(f.attributes.size(), 5u);
        EXPECT_EQ(f.attributes[0], out[i].gender) << "its own scores' gender";
        EXPECT_EQ(f.attributes[1], out[i].age);
        EXPECT_EQ(f.attr_count, 2) << "merged with its own copy";
        for (size_t k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(f.beauty_dist[k], 2 * kSoft[k]) << "doubled";
        EXPECT_EQ(f.age_history, (std::vector<int32_t>{out[i].age, out[i].age}));
        EXPECT_EQ(f.attributes[4], 117);
    }
    ASSERT_EQ(a.handler.stored_faces().size(), 2u);
    EXPECT_EQ(a.handler.stored_faces()[0].face_id, 3);
    EXPECT_EQ(a.handler.stored_faces()[1].face_id, 5);

    // A second still starts afresh: counts stay at 2.
    ASSERT_EQ(a.handler.processimg(&slot, &action), 0);
    EXPECT_EQ(action.faces[0].attr_count, 2);
    EXPECT_EQ(action.faces[3].attr_count, 2);
}

TEST(FaceAttributes, ModelFileAndFrameBuffer) {
    NetScript failing;
    failing.init_result = -1;
    NetScript misfit;
    misfit.fits = false;
    struct Case {
        const char* what;
        zr_face::StillNetFactory factory;
        bool file;
        int32_t result;
    } cases[] = {
        {"loads", scripted_factory({}), true, 0},
        {"missing file", scripted_factory({}), false, -2},
        {"bundle that does not load", scripted_factory(failing), true, -1},
        {"network that does not fit the pass", scripted_factory(misfit), true, -1},
        {"no network runtime", [] { return std::unique_ptr<zr_face::StillNet>(); }, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir models("zrvk-atr-models");
        if (c.file) {
            ASSERT_TRUE(testutil::write_file(models.file("faceatr.bin"), testutil::Bytes(4, 0)));
        }
        FaceAtrHandler h(c.factory);
        EXPECT_EQ(h.create(models.path().c_str()), c.result);
        zr_mobile_action a;
        a.face_count = 1;
        a.faces[0].face_id = 1;
        a.faces[0].keypoints = face_at(100);
        a.faces[0].attributes = {1, 2, 3, 4, 5};
        zr_image_in slot;
        slot.scale = 1.0f;
        // No frame buffer: -1 (a loaded handler clears the stale values first).
        EXPECT_EQ(h.processimg(&slot, &a), -1);
        EXPECT_EQ(a.faces[0].attributes.empty(), c.result == 0);
        EXPECT_EQ(h.destroy(), 0);
    }
    NetScript s;
    Attributer a(s);
    EXPECT_EQ(s.log->means, (std::vector<float>{104.008f, 116.669f, 146.675f}));
    EXPECT_EQ(s.log->init_paths.at(0), a.models.path() + "/faceatr.bin");
    // The per-frame process evaluates a buffered frame and takes the slot's frame id.
    zr_image_in slot;
    slot.image = cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(80));
    slot.scale = 1.0f;
    slot.frame_id = 77;
    a.handler.preprocess(&slot);
    zr_mobile_action act;
    ASSERT_TRUE(act.alloc_frame_buffer());
    ASSERT_TRUE(act.fill_frame(slot.image));
    act.face_count = 1;
    act.faces[0].face_id = 2;
    act.faces[0].keypoints = face_at(100);
    a.handler.process(&act);
    EXPECT_EQ(act.frame_id, 77u);
    EXPECT_EQ(act.faces[0].attributes.size(), 5u);
}

}  // namespace
