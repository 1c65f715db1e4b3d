// The verification handler over the scripted network: which face it takes,
// what reaches the network, faces it must skip, its model file and the
// feature of synthetic faces turned upright.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/ActionRecord.h"
#include "engine/ModelPath.h"
#include "still_net_double.h"
#include "stills/FaceVerifyHandler.h"
#include "test_util.h"

using namespace facetest;

namespace {

// Three vertical bands of one colour each, so a crop's centre tells the band.
const cv::Scalar kBands[3] = {cv::Scalar(200, 40, 40), cv::Scalar(40, 200, 40), cv::Scalar(40, 40, 200)};
cv::Mat banded_frame() {
    cv::Mat f(240, 330, CV_8UC3);
    for (int b = 0; b < 3; ++b) f(cv::Rect(110 * b, 0, 110, 240)).setTo(kBands[b]);
    return f;
}

// An upright face centred in band `band`, in pixels of the frame.
std::vector<float> face_in_band(int band) {
    const float cx = 110.0f * band + 55, e = 100;
    return {cx - 15, e, cx + 15, e, cx, e + 12, cx - 10, e + 25, cx + 10, e + 25};
}

struct Face {
    int32_t id;
    int width;
    std::vector<float> keypoints;  // frame pixels
};

// A verification handler over a scripted network, with a model folder.
struct Verifier {
    explicit Verifier(NetScript s = {}) : script(s), handler(scripted_factory(s)) {
        EXPECT_TRUE(testutil::write_file(models.file(zr_face::kVerificationModel + 1), testutil::Bytes(16, 1)));
        EXPECT_EQ(handler.create(models.path().c_str()), 0);
    }
    // Runs processimg on `frame` with the faces given in frame pixels; the
    // record holds them at input resolution (scale 0.5).
    int32_t run(const cv::Mat& frame, const std::vector<Face>& faces, bool with_buffer = true) {
        if (with_buffer) {
            EXPECT_TRUE(action.alloc_frame_buffer());
            EXPECT_TRUE(action.fill_frame(frame));
        }
        action.face_count = static_cast<int32_t>(faces.size());
        for (size_t i = 0; i < faces.size(); ++i) {
            zr_mobile_faceinfo& f = action.faces[i];
            f.face_id = faces[i].id;
            f.left = 10;
            f.right = 10 + faces[i].width;
            f.keypoints.clear();
            for (float v : faces[i].keypoints) f.keypoints.push_back(v / kScale);
        }
        zr_image_in slot;
        slot.scale = kScale;
        return handler.processimg(&slot, &action);
    }
    static constexpr float kScale = 0.5f;
    testutil::TempDir models{"zrvk-verify"};
    NetScript script;
    FaceVerifyHandler handler;
    zr_mobile_action action;
};

// The band whose colour lies at the centre of a crop that reached the network.
int band_of(const cv::Mat& crop) {
    const cv::Vec3b c = crop.at<cv::Vec3b>(72, 72);
    for (int b = 0; b < 3; ++b)
        if (cv::norm(cv::Scalar(c[0], c[1], c[2]) - kBands[b]) < 30) return b;
    return -1;
}

TEST(FaceVerify, TakesTheWidestFaceWithAnIdAndKeyPoints) {
    std::vector<float> eight = face_in_band(0);
    eight.resize(8);
    struct Case {
        const char* what;
        std::vector<Face> faces;
        int band;  // of the face used; -1: none
    } cases[] = {
        {"widths 80 and 120: the second", {{1, 80, face_in_band(0)}, {2, 120, face_in_band(1)}}, 1},
        {"widths 100 and 100: the first", {{1, 100, face_in_band(0)}, {2, 100, face_in_band(1)}}, 0},
        {"three faces", {{4, 90, face_in_band(0)}, {5, 70, face_in_band(1)}, {6, 95, face_in_band(2)}}, 2},
        {"id 0 is no face", {{0, 120, face_in_band(0)}, {2, 80, face_in_band(1)}}, 1},
        {"id -1 is no face", {{-1, 120, face_in_band(0)}, {2, 80, face_in_band(2)}}, 2},
        {"eight key-point values", {{1, 120, eight}, {2, 80, face_in_band(1)}}, 1},
        {"no face qualifies", {{0, 120, face_in_band(0)}, {-1, 80, face_in_band(1)}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Verifier v;
        v.action.feature = {7.0f, 7.0f};
        ASSERT_EQ(v.run(banded_frame(), c.faces), 0);
        const NetLog& log = *v.script.log;
        if (c.band < 0) {
            EXPECT_TRUE(log.feature_inputs.empty());
            EXPECT_EQ(v.action.feature, (std::vector<float>{7.0f, 7.0f})) << "feature left as it was";
            continue;
        }
        ASSERT_EQ(log.feature_inputs.size(), 1u);
        const cv::Mat& crop = log.feature_inputs[0];
        ASSERT_EQ(crop.size(), cv::Size(144, 144));
        EXPECT_EQ(band_of(crop), c.band);
        EXPECT_EQ(log.feature_blobs[0], "pool1");
        EXPECT_EQ(v.action.feature, pooled_feature(crop)) << "the blob's values become the feature";
    }
}

TEST(FaceVerify, FacesThatCannotBeAlignedLeaveTheFeatureAsItWas) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> kp;
    } cases[] = {
        {"mouth on the eyes' row", {40, 100, 70, 100, 55, 110, 45, 100, 95, 100}},
        {"upside down", {40, 100, 70, 100, 55, 90, 45, 75, 65, 75}},
        {"all points in one place", {55, 100, 55, 100, 55, 100, 55, 100, 55, 100}},
        {"not a number", {40, 100, 70, 100, 55, 110, nan, 125, 65, 125}},
        {"far outside any image", {40, 100, 70, 100, 55, 110, 45, 3e30f, 65, 125}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Verifier v;
        v.action.feature = {1.0f, 2.0f, 3.0f};
        EXPECT_EQ(v.run(banded_frame(), {{1, 100, c.kp}}), 0);
        EXPECT_TRUE(v.script.log->feature_inputs.empty());
        EXPECT_EQ(v.action.feature, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    }
}

TEST(FaceVerify, ModelFileNetworkAndFrameBuffer) {
    // Loaded: the bundle's path and the means reach the network.
    {
        Verifier v;
        ASSERT_EQ(v.script.log->init_paths.size(), 1u);
        EXPECT_EQ(v.script.log->init_paths[0], v.models.path() + "/faceverify.bin");
        EXPECT_EQ(v.script.log->means, (std::vector<float>{104.008f, 116.669f, 122.675f}));
        // Without a frame buffer: -1, nothing run.
        EXPECT_EQ(v.run(banded_frame(), {{1, 100, face_in_band(0)}}, false), -1);
        EXPECT_TRUE(v.script.log->feature_inputs.empty());
        // process is a no-op: the per-frame path never computes a feature.
        v.action.feature = {5.0f};
        v.handler.process(&v.action);
        EXPECT_EQ(v.action.feature, std::vector<float>{5.0f});
    }
    testutil::TempDir empty("zrvk-verify-empty");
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
        {"missing file", scripted_factory({}), false, -2},
        {"bundle that does not load", scripted_factory(failing), true, -1},
        {"network that does not fit the pass", scripted_factory(misfit), true, -1},
        {"no network runtime", [] { return std::unique_ptr<zr_face::StillNet>(); }, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir models("zrvk-verify-models");
        if (c.file) {
            ASSERT_TRUE(testutil::write_file(models.file("faceverify.bin"), testutil::Bytes(4, 0)));
        }
        FaceVerifyHandler h(c.factory);
        EXPECT_EQ(h.create(models.path().c_str()), c.result);
        // A handler without a network does nothing.
        zr_mobile_action a;
        ASSERT_TRUE(a.alloc_frame_buffer());
        ASSERT_TRUE(a.fill_frame(banded_frame()));
        zr_image_in slot;
        slot.scale = 1.0f;
        EXPECT_EQ(h.processimg(&slot, &a), -1);
        EXPECT_EQ(h.destroy(), 0);
    }
}

// Runs the verification of one drawn face (frame pixels, scale 1).
std::vector<float> feature_of(const cv::Mat& frame, const std::vector<float>& kp) {
    NetScript s;
    // What the face window of the crop holds (its black side columns are
    // the same for every face).
    s.features = [](const cv::Mat& crop) { return pooled_feature(crop(cv::Rect(11, 0, 122, 144))); };
    Verifier v(s);
    zr_mobile_action& a = v.action;
    EXPECT_TRUE(a.alloc_frame_buffer());
    EXPECT_TRUE(a.fill_frame(frame));
    a.face_count = 1;
    a.faces[0].face_id = 1;
    a.faces[0].right = 60;
    a.faces[0].keypoints = kp;
    zr_image_in slot;
    slot.scale = 1.0f;
    EXPECT_EQ(v.handler.processimg(&slot, &a), 0);
    return a.feature;
}

TEST(FaceVerify, ARolledFaceTurnedUprightMatchesItselfBetterThanAnotherFace) {
    const cv::Point2f centre(160, 110);
    cv::Mat upright = cv::Mat::zeros(240, 320, CV_8UC3);
    const std::vector<float> kp = draw_face(upright, centre, 40, 1);
    cv::Mat other = cv::Mat::zeros(240, 320, CV_8UC3);
    const std::vector<float> kp_other = draw_face(other, centre, 40, 2);
    const std::vector<float> f_upright = feature_of(upright, kp), f_other = feature_of(other, kp_other);
    ASSERT_FALSE(f_upright.empty());
    for (double degrees : {20.0, -20.0}) {
        SCOPED_TRACE(degrees);
        cv::Mat rolled = upright.clone();
        std::vector<float> kp_rolled = kp;
        roll(rolled, kp_rolled, centre, degrees);
        const std::vector<float> f_rolled = feature_of(rolled, kp_rolled);
        const double same = cosine(f_upright, f_rolled), different = cosine(f_upright, f_other);
        EXPECT_GT(same, 0.95);
        EXPECT_GT(same - different, 0.2) << "same " << same << ", different " << different;
        // Without the turn the rolled face would not match as well.
        const double unturned = cosine(pooled_feature(upright), pooled_feature(rolled));
        EXPECT_GT(same, unturned);
    }
}

}  // namespace
