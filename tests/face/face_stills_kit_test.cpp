// Still images end to end on the model kit: the kit's detector, tracking
// networks, attribute and verification networks from its model folder,
// rendered pictures with 1 to 3 faces, through both C layers; and the kit's
// verification network on a rendered face rolled either way.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/ActionRecord.h"
#include "kit/FaceKit.h"
#include "model_kit.h"
#include "still_net_double.h"
#include "stills/FaceVerifyHandler.h"
#include "test_util.h"
#include "zr_human_action.h"

namespace {

using facekit::FaceState;
using facekit::FaceTruth;

// Writes the model folder on the first call and hands the same path to every later one, as the
// initialiser of a static local runs once. If writing fails, the failure is added to the test
// running at that moment, and later callers still receive the path.
const std::string& KitFolder() {
    static testutil::TempDir dir("zrvk-stills-kit");
    static const bool written = [] {
        // The bundles are written with the test key, and the fixture holds a ScopedKey while it
        // opens them.
        const std::vector<unsigned char> key = modeltest::key_bytes();
        facekit::KitReport report;
        const bool ok = facekit::WriteModelFolder(dir.path(), key.data(), 7, &report);
        if (!ok) ADD_FAILURE() << "kit not written: " << report.error;
        return ok;
    }();
    (void)written;
    return dir.path();
}

// A 640 x 480 picture of the kit's still layout (made for 320 x 240).
cv::Mat picture(int faces, uint32_t seed, std::vector<FaceTruth>* truth = nullptr) {
    std::vector<FaceState> layout = facekit::StillLayout({320, 240}, faces, seed);
    // Only lengths and positions are doubled. An eye-to-mouth distance of 40 becomes 80, while a
    // roll is an angle and stays as it is.
    for (FaceState& f : layout) {
        f.eye_centre *= 2;
        f.eye_mouth *= 2;
    }
    EXPECT_EQ(static_cast<int>(layout.size()), faces);
    return facekit::FaceRenderer(seed).Render({640, 480}, layout, truth);
}

// Gives each test its own handle on the shared model folder, with every feature switched on.
class StillsKit : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown, which is why the handle is
        // checked for null there.
        ASSERT_EQ(zr_human_action_create(&h), 0);
        ASSERT_EQ(zr_human_action_init(h, KitFolder().c_str(), ZR_FEATURE_ALL), 0);
    }
    void TearDown() override {
        if (h) zr_mobile_human_action_release(h);
    }
    int32_t detectpic(const cv::Mat& bgr, zr_mobile_result* r, bool host = false) {
        zr_detect_config c{};
        c.fov = 50.0f;
        return host ? zr_human_action_detectpic(h, bgr.data, ZR_PIX_FMT_BGR, bgr.cols, bgr.rows, 0, &c, r)
                    : zr_mobile_human_action_detectpic(h, bgr.data, ZR_PIX_FMT_BGR, bgr.cols, bgr.rows, 8, 0, &c, r);
    }
    // A member, so it is in force before SetUp opens the bundles and until TearDown has released
    // the handle. The handlers that kit_feature creates inside a test depend on it too.
    modeltest::ScopedKey key;
    ZR_Threadparam* h = nullptr;
};

TEST_F(StillsKit, EveryFaceGetsAttributesAndTheLargestTheFeatureThroughBothLayers) {
    // One handle serves all three pictures, so the face count has to follow the picture and not
    // the call before.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(testing::Message() << n << " faces");
        const cv::Mat bgr = picture(n, 3);
        zr_mobile_result r;
        ASSERT_EQ(detectpic(bgr, &r), 0);
        ASSERT_EQ(r.face_count, n);
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "face " << i);
            const zr_mobile_faceinfo& f = r.faces[i];
            EXPECT_GT(f.face_id, 0);
            ASSERT_EQ(f.attributes.size(), 5u);
            EXPECT_TRUE(f.attributes[0] == 0 || f.attributes[0] == 1);
            EXPECT_GE(f.attributes[1], 1);
            EXPECT_EQ(f.attr_count, 2);
            EXPECT_NEAR(f.gender_score[0] + f.gender_score[1], 2.0, 1e-4) << "two softmax evaluations";
        }
        // "pool1" of the kit's verification network.
        ASSERT_EQ(r.feature.size(), 128u);
        for (float v : r.feature) ASSERT_TRUE(std::isfinite(v));

        zr_mobile_result host;
        ASSERT_EQ(detectpic(bgr, &host, true), 0);
        ASSERT_EQ(host.face_count, n);
        EXPECT_EQ(host.frame_id, 0u);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(host.faces[i].keypoints, r.faces[i].keypoints);
            EXPECT_EQ(host.faces[i].left, r.faces[i].left);
        }
    }
}

TEST_F(StillsKit, DifferentPicturesGiveDifferentAttributesAndFeatures) {
    zr_mobile_result a, b;
    ASSERT_EQ(detectpic(picture(2, 11), &a), 0);
    ASSERT_EQ(detectpic(picture(2, 12), &b), 0);
    ASSERT_EQ(a.face_count, 2);
    ASSERT_EQ(b.face_count, 2);
    bool differ = false;
    // Compares raw scores, because two different pictures can easily end in the same gender and
    // age. One differing face is enough.
    for (int i = 0; i < 2; ++i)
        differ = differ || a.faces[i].gender_score[0] != b.faces[i].gender_score[0] ||
                 a.faces[i].beauty_dist != b.faces[i].beauty_dist;
    EXPECT_TRUE(differ) << "the attribute network saw the pictures";
    EXPECT_NE(a.feature, b.feature);
    // The same picture again gives the same values.
    zr_mobile_result again;
    // Another picture was processed in between, so equal values also show that nothing of it
    // carried over.
    ASSERT_EQ(detectpic(picture(2, 11), &again), 0);
    EXPECT_EQ(again.feature, a.feature);
    EXPECT_EQ(again.faces[0].attributes, a.faces[0].attributes);
}

// The kit's verification network on one rendered face (its truth key points).
std::vector<float> kit_feature(const FaceState& face) {
    // Bypasses the engine: a fresh handler runs on a record filled by hand, so detection and
    // tracking errors cannot blur the comparison.
    std::vector<FaceTruth> truth;
    const cv::Mat frame = facekit::FaceRenderer(1).Render({320, 240}, {face}, &truth);
    EXPECT_EQ(truth.size(), 1u);
    FaceVerifyHandler handler;
    EXPECT_EQ(handler.create(KitFolder().c_str()), 0);
    zr_mobile_action a;
    // The buffer has to be allocated and filled before processimg, which returns -1 without one.
    EXPECT_TRUE(a.alloc_frame_buffer());
    EXPECT_TRUE(a.fill_frame(frame));
    a.face_count = 1;
    // The handler passes over faces with id 0 or below, so an id of 1 is needed for this one to
    // count.
    a.faces[0].face_id = 1;
    a.faces[0].right = 80;
    // The size check above does not stop the function, so at() throws on an empty list instead of
    // reading past it.
    const cv::Mat_<float>& kp = truth.at(0).key_points;
    // Five points as x, y pairs make ten values. A face with only eight is skipped.
    for (int i = 0; i < 5; ++i) {
        a.faces[0].keypoints.push_back(kp(i, 0));
        a.faces[0].keypoints.push_back(kp(i, 1));
    }
    zr_image_in slot;
    // The key points are already in frame pixels, so no scaling is wanted. At 0.5 they would have
    // to be stored at twice their frame position.
    slot.scale = 1.0f;
    // A face that cannot be aligned also returns 0 and leaves the feature empty, so this check
    // alone does not prove that the network ran.
    EXPECT_EQ(handler.processimg(&slot, &a), 0);
    return a.feature;
}

TEST_F(StillsKit, ARolledFaceTurnedUprightMatchesItselfBetterThanAnotherFace) {
    FaceState face;
    face.eye_centre = {160, 95};
    face.eye_mouth = 40;
    face.texture = 4;
    // Same place and size, only the texture differs, so the similarity between the two measures
    // identity and not pose.
    FaceState other = face;
    other.texture = 9;
    const std::vector<float> upright = kit_feature(face), different = kit_feature(other);
    ASSERT_EQ(upright.size(), 128u);
    const double apart = facetest::cosine(upright, different);
    for (float degrees : {20.0f, -20.0f}) {
        SCOPED_TRACE(degrees);
        FaceState rolled = face;
        // The renderer takes radians: 20 degrees become about 0.349.
        rolled.roll = degrees * static_cast<float>(CV_PI) / 180.0f;
        const double same = facetest::cosine(upright, kit_feature(rolled));
        // Tests the gap and not the similarity itself, since even two different faces may score
        // well above zero. With 0.6 for the other face, the rolled one would need more than 0.8.
        EXPECT_GT(same - apart, 0.2) << "same " << same << ", another face " << apart;
    }
}

}  // namespace
