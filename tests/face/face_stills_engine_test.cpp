// Still images through the engine and both C layers: the real tracker (with
// the landmark-network double) finds the faces that a box detector double
// reports, and the attribute and verification handlers run over scripted
// networks on the frame buffer the engine fills.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "builtin_handlers.h"
#include "model_kit.h"
#include "engine/HandlerFactory.h"
#include "engine/ZR_Threadparam.h"
#include "still_net_double.h"
#include "stills/FaceAtrHandler.h"
#include "stills/FaceVerifyHandler.h"
#include "test_util.h"
#include "track_doubles.h"
#include "zr_human_action.h"

using namespace facetest;

namespace {

// Reports the boxes it is given (pixels of the engine's image) as detections.
class BoxDetector : public VisualHandler {
public:
    explicit BoxDetector(std::shared_ptr<std::vector<cv::Rect>> boxes) : m_boxes(std::move(boxes)) {}
    int32_t create(const char*) override { return 0; }
    void setparam(void*) override {}
    int32_t destroy() override { return 0; }
    void preprocess(zr_image_in*) override {}
    void process(zr_mobile_action*) override {}
    // Replaces the detection list on each call. An empty box list gives -1 and a count of 0, while
    // one or more boxes give 0.
    int32_t processimg(zr_image_in* in, zr_mobile_action* action) override {
        action->detection_count = 0;
        for (const cv::Rect& b : *m_boxes) {
            // Checked before the index moves on, so surplus boxes are dropped and detections is
            // never written past ZR_MAX_FACES entries.
            if (action->detection_count == ZR_MAX_FACES) break;
            zr_mobile_faceinfo& d = action->detections[action->detection_count++];
            d.left = b.x;
            d.top = b.y;
            d.right = b.x + b.width;
            d.bottom = b.y + b.height;
            d.score = 0.9f;
        }
        action->frame_id = in->frame_id;
        return action->detection_count ? 0 : -1;
    }

private:
    // Shared with the Stills object, which refills the vector before each picture. The detector
    // therefore sees new boxes although the engine owns the handler and nobody hands it anything
    // directly.
    std::shared_ptr<std::vector<cv::Rect>> m_boxes;
};

// The crop's mean B, G, R over its centre.
std::vector<float> centre_colour(const cv::Mat& crop) {
    // The window is 40 x 40 around the middle, so a crop of 144 x 144 is read from 52 to 91 both
    // ways. A crop under 40 pixels on a side would make OpenCV throw.
    const cv::Scalar m = cv::mean(crop(cv::Rect(crop.cols / 2 - 20, crop.rows / 2 - 20, 40, 40)));
    return {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])};
}

// Attributes that follow the crop: gender from blue against red, age from
// tenths of the mean brightness (so small changes of the picture show).
Outputs attributes_of(const cv::Mat& crop) {
    const cv::Scalar m = cv::mean(crop);
    // The cast takes the product first, then the remainder, so ages run from 10 to 69. Channel
    // means that add up to 330.4 give 3304, remainder 4, age 14. A change of 0.1 in that sum moves
    // the age by one year, and the wrap means two different pictures can still share an age.
    const int age = 10 + static_cast<int>(10 * (m[0] + m[1] + m[2])) % 60;
    return outputs(static_cast<float>(m[0]), static_cast<float>(m[2]), age, {{2, 0.3f}, {7, 0.7f}});
}

// Faces at 640 x 480: grid cells of 160 x 240, sizes growing with the index
// (so the last face is the widest), each tinted in one channel so a crop
// tells which face it shows.
struct Scene {
    std::vector<tracktest::SceneFace> faces;  // at the engine's 320 x 240
    cv::Mat bgr;                              // 640 x 480
};
// Builds each face twice, once for the detector and once at double size for the picture, so boxes
// and pixels agree. Centres lie at x = 50, 150 and 250 of 320. A fourth would fall at 350, outside
// the image, so n must stay at 3 or below.
Scene scene(int n, uint32_t texture_base) {
    Scene s;
    cv::Mat big_grey(480, 640, CV_8UC1);
    std::vector<tracktest::SceneFace> big;
    for (int i = 0; i < n; ++i) {
        const tracktest::SceneFace f{cv::Point2f(50.0f + 100.0f * i, 110.0f), cv::Size2f(20.0f + 3 * i, 26.0f + 4 * i),
                                     texture_base + static_cast<uint32_t>(i)};
        s.faces.push_back(f);
        // Same texture number, doubled geometry: face 2 has its centre at (250, 110) with axes 26
        // x 34 for the engine, and (500, 220) with 52 x 68 in the picture.
        big.push_back({f.centre * 2, cv::Size2f(f.axes.width * 2, f.axes.height * 2), f.texture});
    }
    big_grey = tracktest::render(cv::Size(640, 480), big);
    cv::cvtColor(big_grey, s.bgr, cv::COLOR_GRAY2BGR);
    for (int i = 0; i < n; ++i) {
        // The region is a view into s.bgr, not a copy. Clipping it to the picture keeps the view
        // valid when a face rectangle reaches over an edge.
        cv::Mat region = s.bgr(tracktest::face_rect(big[i]) & cv::Rect(0, 0, 640, 480));
        std::vector<cv::Mat> ch;
        cv::split(region, ch);
        // Face 0 loses blue, face 1 green and face 2 red. A grey of 200 becomes 160 in that
        // channel only, which is what the feature checks look for.
        ch[i % 3] *= 0.8;
        // The size and type match the region, so merge writes through the view into the picture
        // instead of allocating a new one.
        cv::merge(ch, region);
    }
    return s;
}

// One handle over the doubles and the real tracker, still handlers and engine.
class Stills {
public:
    // Scripted networks, or (runtime) the runtime's networks from bundles.
    explicit Stills(int32_t bits, bool runtime = false) : m_net(tracktest::double_maker()) {
        EXPECT_TRUE(tracktest::write_track_models(models.path()));
        if (runtime) {
            EXPECT_TRUE(write_still_bundles(models.path()));
        } else {
            // The scripted networks never parse these bytes, but the files have to exist: the
            // verification handler's create returns -2 for a missing one.
            EXPECT_TRUE(testutil::write_file(models.file("faceatr.bin"), testutil::Bytes(8, 1)));
            EXPECT_TRUE(testutil::write_file(models.file("faceverify.bin"), testutil::Bytes(8, 1)));
        }
        // The scripts have to be complete before they are copied for the factory below. A later
        // change to atr or verify would not reach the handlers, though the log is shared between
        // the copies and stays readable from the tests.
        atr.attributes = attributes_of;
        verify.features = centre_colour;
        // Copies the pointer rather than capturing this, so the factory and the detector keep the
        // vector alive on their own.
        const auto b = boxes;
        const NetScript a = atr, v = verify;
        // Installed before the handle is created and initialised, so that its handlers come from
        // here. The former factory is kept for the destructor.
        m_previous = zr_face::install_handler_factory(
            [b, a, v, runtime](zr_face::HandlerKind kind) -> std::unique_ptr<VisualHandler> {
                switch (kind) {
                case zr_face::HandlerKind::Detection: return std::unique_ptr<VisualHandler>(new BoxDetector(b));
                case zr_face::HandlerKind::Tracking: return zr_face::make_builtin_handler(kind);
                case zr_face::HandlerKind::Attributes:
                    if (runtime) return zr_face::make_builtin_handler(kind);
                    return std::unique_ptr<VisualHandler>(new FaceAtrHandler(scripted_factory(a)));
                case zr_face::HandlerKind::Verification:
                    if (runtime) return zr_face::make_builtin_handler(kind);
                    return std::unique_ptr<VisualHandler>(new FaceVerifyHandler(scripted_factory(v)));
                }
                return nullptr;
            });
        EXPECT_EQ(zr_human_action_create(&h), 0);
        // A constructor cannot use the ASSERT macros, because they return from the function, so a
        // failed create is recorded above and the null handle is skipped here.
        if (h) {
            EXPECT_EQ(zr_human_action_init(h, models.path().c_str(), bits), 0);
        }
    }
    ~Stills() {
        // The handle goes first, while the factory, the network maker, the model folder and the
        // key it was set up with are still in place. The members are destroyed only after this
        // body.
        if (h) zr_mobile_human_action_release(h);
        zr_face::install_handler_factory(m_previous);
    }
    // detectpic of a scene through the engine layer (host = false) or the host layer.
    int32_t detectpic(const Scene& s, zr_mobile_result* out, bool host = false) {
        boxes->clear();
        // The boxes are in the engine's 320 x 240 pixels, not those of the 640 x 480 picture
        // passed below.
        for (const tracktest::SceneFace& f : s.faces) boxes->push_back(tracktest::face_rect(f));
        zr_detect_config c{};
        // Not zero on purpose: a result with frame id 0 then cannot simply be echoing the config.
        c.frame_id = 99;
        c.fov = 50.0f;
        return host ? zr_human_action_detectpic(h, s.bgr.data, ZR_PIX_FMT_BGR, 640, 480, 0, &c, out)
                    : zr_mobile_human_action_detectpic(h, s.bgr.data, ZR_PIX_FMT_BGR, 640, 480, 8, 0, &c, out);
    }

    // Declared first, so it is in force before the constructor writes any bundle and is dropped
    // after everything else.
    modeltest::ScopedKey key;
    testutil::TempDir models{"zrvk-stills"};
    std::shared_ptr<std::vector<cv::Rect>> boxes = std::make_shared<std::vector<cv::Rect>>();
    NetScript atr, verify;
    ZR_Threadparam* h = nullptr;

private:
    tracktest::ScopedNetMaker m_net;
    zr_face::HandlerFactory m_previous;
};

TEST(FaceStillsEngine, EveryFaceGetsAttributesAndTheWidestGivesTheFeatureThroughBothLayers) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(testing::Message() << n << " faces");
        Stills e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK | ZR_FEATURE_ATTRIBUTE | ZR_FEATURE_VERIFY);
        const Scene s = scene(n, 21);
        zr_mobile_result r;
        ASSERT_EQ(e.detectpic(s, &r), 0);
        ASSERT_EQ(r.face_count, n);
        // Read before the second detectpic call further down, which runs on the same handle and
        // could add to the log. A fresh Stills for each n starts it empty.
        EXPECT_EQ(e.atr.log->attribute_inputs.size(), static_cast<size_t>(n));
        int widest = 0;
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "face " << i);
            const zr_mobile_faceinfo& f = r.faces[i];
            EXPECT_GT(f.face_id, 0);
            ASSERT_EQ(f.attributes.size(), 5u);
            EXPECT_GE(f.attributes[1], 10);
            EXPECT_EQ(f.attr_count, 2);
            // Strictly wider, so the first of equal widths stays, the same tie rule the
            // verification handler follows.
            if (f.right - f.left > r.faces[widest].right - r.faces[widest].left) widest = i;
        }
        // The feature shows the widest face: its tinted channel is the lowest.
        ASSERT_EQ(r.feature.size(), 3u);
        // Uses the position in the result as the scene index, so it relies on faces coming back in
        // the order of the boxes. With three faces the widest is 2, and red must be the lowest
        // value.
        const int tinted = widest % 3;
        for (int c = 0; c < 3; ++c) {
            if (c == tinted) continue;
            EXPECT_LT(r.feature[tinted], r.feature[c]) << "channel " << c;
        }

        // The host layer hands back the same faces, without attributes.
        zr_mobile_result host;
        ASSERT_EQ(e.detectpic(s, &host, true), 0);
        ASSERT_EQ(host.face_count, n);
        EXPECT_EQ(host.frame_id, 0u) << "a still has frame id 0";
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(host.faces[i].left, r.faces[i].left);
            EXPECT_EQ(host.faces[i].keypoints, r.faces[i].keypoints);
            EXPECT_TRUE(host.faces[i].attributes.empty());
        }
    }
}

TEST(FaceStillsEngine, DifferentPicturesGiveDifferentAttributesAndTheFeatureIgnoresTheAttributeStep) {
    const int32_t all = ZR_FEATURE_DETECT | ZR_FEATURE_TRACK | ZR_FEATURE_ATTRIBUTE | ZR_FEATURE_VERIFY;
    Stills e(all);
    // The two scenes have the same boxes and tints and differ only in texture numbers, 31 and 32
    // against 57 and 58.
    const Scene a = scene(2, 31), b = scene(2, 57);
    zr_mobile_result ra, rb;
    ASSERT_EQ(e.detectpic(a, &ra), 0);
    ASSERT_EQ(e.detectpic(b, &rb), 0);
    ASSERT_EQ(ra.face_count, 2);
    ASSERT_EQ(rb.face_count, 2);
    // One differing face is enough, since ages wrap and a single face might match by chance.
    EXPECT_TRUE(ra.faces[0].attributes != rb.faces[0].attributes || ra.faces[1].attributes != rb.faces[1].attributes)
        << "the attributes follow the picture";
    EXPECT_NE(ra.feature, rb.feature);
    // The attribute step leaves the key points where verification reads them.
    Stills v(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK | ZR_FEATURE_VERIFY);
    // Both handles are alive here. Locals die in reverse order, so v puts back the factory of e
    // before e puts back the one that preceded it.
    zr_mobile_result only;
    ASSERT_EQ(v.detectpic(a, &only), 0);
    EXPECT_EQ(only.feature, ra.feature);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(only.faces[i].keypoints, ra.faces[i].keypoints);
}

TEST(FaceStillsEngine, WithoutDetectionThereIsNoFrameBufferAndStillsStillReturn) {
    Stills e(ZR_FEATURE_VERIFY | ZR_FEATURE_ATTRIBUTE);
    zr_mobile_result r;
    // A leftover value that the call has to overwrite, otherwise an untouched result would look
    // like a pass.
    r.feature = {4.0f};
    ASSERT_EQ(e.detectpic(scene(1, 5), &r), 0);
    EXPECT_EQ(r.face_count, 0);
    EXPECT_TRUE(e.verify.log->feature_inputs.empty());
    EXPECT_TRUE(e.atr.log->attribute_inputs.empty());
    EXPECT_TRUE(r.feature.empty()) << "the handle's own (empty) feature";
}

TEST(FaceStillsEngine, TheRuntimesNetworksFromBundlesGiveAttributesAndAFeature) {
    Stills e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK | ZR_FEATURE_ATTRIBUTE | ZR_FEATURE_VERIFY, true);
    zr_mobile_result r;
    ASSERT_EQ(e.detectpic(scene(3, 40), &r), 0);
    ASSERT_EQ(r.face_count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "face " << i);
        const zr_mobile_faceinfo& f = r.faces[i];
        ASSERT_EQ(f.attributes.size(), 5u);
        EXPECT_TRUE(f.attributes[0] == 0 || f.attributes[0] == 1);
        EXPECT_GE(f.attributes[1], 1);
        EXPECT_LE(f.attributes[1], 78);
        EXPECT_GE(f.attributes[4], 0);
        // Softmax outputs, each evaluation counted twice on a still.
        EXPECT_NEAR(f.gender_score[0] + f.gender_score[1], 2.0, 1e-4);
        ASSERT_EQ(f.beauty_dist.size(), 10u);
        float beauty = 0;
        for (float v : f.beauty_dist) beauty += v;
        EXPECT_NEAR(beauty, 2.0, 1e-4);
    }
    // pool1 of the verification network: 8 maps of 7 x 7.
    ASSERT_EQ(r.feature.size(), 8u * 7 * 7);
    for (float v : r.feature) ASSERT_TRUE(std::isfinite(v));
}

TEST(FaceStillsEngine, BundlesThatDoNotFitOrDoNotOpenFailTheInit) {
    // This test builds its handles without Stills, so it has to install the tracking double
    // itself.
    tracktest::ScopedNetMaker net(tracktest::double_maker());
    struct Case {
        const char* what;
        bool key, age;
        int32_t bits;
    } cases[] = {
        {"attribute network without an age output", true, false, ZR_FEATURE_ATTRIBUTE},
        {"bundles under another key", false, true, ZR_FEATURE_ATTRIBUTE},
        {"bundles under another key", false, true, ZR_FEATURE_VERIFY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir models("zrvk-stills-bad");
        {
            // The bundles are written under a key that ends with this block, so what is in force
            // during the init depends only on the case.
            modeltest::ScopedKey key;
            ASSERT_TRUE(write_still_bundles(models.path(), c.age));
        }
        // A null pointer leaves no scoped key for the init. Otherwise the key lasts until the end
        // of the iteration, after the release.
        std::unique_ptr<modeltest::ScopedKey> key(c.key ? new modeltest::ScopedKey() : nullptr);
        ZR_Threadparam* h = nullptr;
        ASSERT_EQ(zr_mobile_human_action_create(&h), 0);
        EXPECT_EQ(zr_mobile_human_action_init(h, models.path().c_str(), c.bits), -3);
        // A failed init must not leave the requested feature switched on, and the handle still has
        // to be released.
        EXPECT_EQ(h->feature_bits(), 0);
        zr_mobile_human_action_release(h);
    }
}

}  // namespace
