// The generated face model kit: its files are deterministic and load through
// the project's own loaders, its detector finds the renderer's faces through
// the detector front end, and its landmark networks read the renderer's
// crops (shape, lips, face score) as the tracker expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "blendshape/MeshReader_bs.h"
#include "facefit/CHPEN_BS.h"
#include "bundle/BundleLoader.h"
#include "frcnn/Detector.h"
#include "frcnn/RegisterLayers.h"
#include "kit/BrightSquares.h"
#include "kit/FaceKit.h"
#include "lbf/ShapeRegressor.h"
#include "model_kit.h"
#include "test_util.h"

namespace {

using facekit::FaceState;
using facekit::FaceTruth;

// Intersection over union of two boxes.
double Iou(const cv::Rect& a, const cv::Rect& b) {
    // Boxes that do not meet have an empty intersection and give 0. Two 10 x 10 boxes shifted by 5
    // in x share 50, which makes 50 / (100 + 100 - 50) = 0.33. The doubles keep the division from
    // being an integer one.
    const double i = (a & b).area();
    return i / (double(a.area()) + double(b.area()) - i);
}

// One folder written once for the whole program (writing builds every network).
class KitFolder {
public:
    static const std::string& path() {
        // Built on the first call and kept until the program ends. The tests share the folder and
        // should only read from it, since a changed file would affect whichever tests run later.
        static KitFolder folder;
        return folder.m_dir.path();
    }

private:
    KitFolder() : m_dir("zrvk-face-kit") {
        const std::vector<unsigned char> key = modeltest::key_bytes();
        facekit::KitReport report;
        // The seed 7 is also what the tool test passes to the command, so that both folders can be
        // compared byte by byte. A failure is reported once, in the test that first asks for the
        // path; the static is not built again, and later tests fail on their own loads.
        if (!facekit::WriteModelFolder(m_dir.path(), key.data(), 7, &report))
            ADD_FAILURE() << "kit not written: " << report.error;
    }
    testutil::TempDir m_dir;
};

// The 60 x 60 crop_image frame of a face: eye centre to (30, 14), mouth centre to (30, 38).
cv::Mat CropByKeyPoints(const cv::Mat& grey, const cv::Mat_<float>& k, cv::Mat* transform = nullptr) {
    // Rows 0 and 1 of the key points are the eyes, rows 3 and 4 the mouth corners. Row 2 is not
    // used.
    const cv::Point2f e = (cv::Point2f(k(0, 0), k(0, 1)) + cv::Point2f(k(1, 0), k(1, 1))) * 0.5f;
    const cv::Point2f m = (cv::Point2f(k(3, 0), k(3, 1)) + cv::Point2f(k(4, 0), k(4, 1))) * 0.5f;
    const cv::Point2f d = m - e;
    // The third point is the mouth centre plus the eye-mouth vector turned by a right angle, at
    // the same length. For an upright face with d = (0, 24) it is m + (24, 0), just as (54, 38) is
    // (30, 38) + (24, 0). The transform thus turns, scales and shifts but does not shear. Eye and
    // mouth centres must differ, or the three points coincide.
    const cv::Point2f src[3] = {e, m, m + cv::Point2f(d.y, -d.x)};
    const cv::Point2f dst[3] = {{30, 14}, {30, 38}, {54, 38}};
    cv::Mat crop;
    const cv::Mat t = cv::getAffineTransform(src, dst);
    cv::warpAffine(grey, crop, t, {60, 60}, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // Maps frame to crop; a caller that wants to bring results back to the frame has to invert it.
    if (transform) *transform = t;
    return crop;
}

// Runs one 60 x 60 grey crop through a landmark network and returns a copy of the named blob,
// which the next Forward would overwrite.
std::vector<float> Forward(caffe::Net<float>& net, const cv::Mat& crop, const std::string& blob) {
    cv::Mat f;
    // Besides changing the type this makes a continuous matrix, also from a crop that is a view
    // into a larger image, so the 3600 values can be copied in one go. Grey values keep their 0 to
    // 255 range.
    crop.convertTo(f, CV_32F);
    caffe::Blob<float>* in = net.input_blobs()[0];
    std::copy(f.ptr<float>(), f.ptr<float>() + 3600, in->mutable_cpu_data());
    net.Forward();
    const auto b = net.blob_by_name(blob);
    return std::vector<float>(b->cpu_data(), b->cpu_data() + b->count());
}

TEST(FaceKit, SameSeedSameFilesAndTheSeedMatters) {
    const std::vector<unsigned char> key = modeltest::key_bytes();
    testutil::TempDir a("zrvk-kit-a"), b("zrvk-kit-b"), c("zrvk-kit-c");
    facekit::KitReport ra, rb, rc;
    ASSERT_TRUE(facekit::WriteModelFolder(a.path(), key.data(), 11, &ra)) << ra.error;
    ASSERT_TRUE(facekit::WriteModelFolder(b.path(), key.data(), 11, &rb)) << rb.error;
    ASSERT_TRUE(facekit::WriteModelFolder(c.path(), key.data(), 12, &rc)) << rc.error;
    // The files are paired by index below, so both reports must list the same number in the same
    // order.
    ASSERT_EQ(ra.files.size(), rb.files.size());
    for (size_t i = 0; i < ra.files.size(); ++i) {
        const testutil::Bytes x = testutil::read_file(ra.files[i]), y = testutil::read_file(rb.files[i]);
        // Without this, two files that could not be read would count as equal.
        EXPECT_FALSE(x.empty()) << ra.files[i];
        EXPECT_EQ(x, y) << ra.files[i];
    }
    // Another seed changes the seeded networks and every bundle's lead block.
    for (const char* name : {"/faceatr.caffemodel", "/faceverify.caffemodel", "/face.bin"})
        EXPECT_NE(testutil::read_file(a.path() + name), testutil::read_file(c.path() + name)) << name;
}

TEST(FaceKit, EveryFileLoadsThroughTheProjectsLoaders) {
    const std::string& dir = KitFolder::path();
    modeltest::ScopedKey key;
    // Must come before the first load: Caffe looks up layer types by name while it builds a net.
    caffe::frcnn::RegisterLayers();
    caffe::kit::LoadStandardParam();
    struct Case {
        const char* file;
        std::vector<std::pair<std::string, int>> blobs;  // name and element count after the load
    };
    const Case cases[] = {
        {facekit::kDetectorFile, {{"data", 3 * 280 * 400}, {"rpn_cls_score", -1}}},
        {facekit::kTrackFile, {{"data", 3600}, {"fc6_face", 2}}},
        {facekit::kPointsFile, {{"data", 3600}, {"fc6_face", 2}}},
        {facekit::kAttributeFile, {{"data", 3 * 128 * 128}, {"gender_class", 2}, {"beauty_class", 10}, {"age_class", 80}}},
        {facekit::kVerifyFile, {{"data", 3 * 144 * 144}, {"pool1", -1}}},
    };
    for (const Case& c : cases) {
        std::shared_ptr<caffe::Net<float>> net;
        ASSERT_EQ(caffe::bundle::LoadNetFromBundle(dir + c.file, &net), 0) << c.file;
        for (const auto& [name, count] : c.blobs) {
            ASSERT_TRUE(net->has_blob(name)) << c.file << " " << name;
            // A negative count checks only that the blob exists. The others fix the input shapes
            // the tests feed, such as 3 x 280 x 400 for the detector and 3600 = 60 x 60 for the
            // landmark networks.
            if (count >= 0) {
                EXPECT_EQ(net->blob_by_name(name)->count(), count) << c.file << " " << name;
            }
        }
    }
    // The landmark networks' first output is the 202 landmark values.
    {
        std::shared_ptr<caffe::Net<float>> net;
        ASSERT_EQ(caffe::bundle::LoadNetFromBundle(dir + facekit::kPointsFile, &net), 0);
        // 202 is an x and a y for 101 landmarks. The tests below use the first 95 pairs, which are
        // the points the renderer has a truth for.
        EXPECT_EQ(net->output_blobs()[0]->count(), 202);
    }
    ShapeRegressor regressor;
    ASSERT_TRUE(regressor.LoadB(dir + facekit::kLbfFile)) << regressor.load_error();
    EXPECT_TRUE(regressor.IsUsable101());
    EXPECT_EQ(regressor.landmark_count, 101);
    // 190 is 2 x 95 and 12 is 2 x (101 - 95): the coordinates of the given points against those of
    // the six that Convert95To101 adds.
    EXPECT_EQ(regressor.extension_matrix.rows, 190);
    EXPECT_EQ(regressor.extension_matrix.cols, 12);

    MeshReader_bs model;
    // This file name has no leading slash, unlike the bundle names, so the slash is added here.
    ASSERT_EQ(model.LoadModel(dir + "/" + facekit::kBlendShapeFile), MeshReader_bs::kLoaded);
    EXPECT_EQ(model.vertex_count(), 330);
    EXPECT_EQ(model.identity_count, 15);
    EXPECT_EQ(model.expression_count, 19);
    // One model vertex for each of the 95 landmarks that the 3D fit is given.
    EXPECT_EQ(model.keypoint_vertices.size(), 95u);
    EXPECT_GE(model.contour_candidates.size(), 75u);
}

// The detector of the kit, run as the detection handler runs it.
class KitDetector : public ::testing::Test {
protected:
    void SetUp() override {
        // The parameters and anchors are process-wide or set by hand, not read from the bundle, so
        // they are set up before Detect is first used.
        caffe::kit::LoadStandardParam();
        std::string path = KitFolder::path() + facekit::kDetectorFile;
        m_detector = std::make_unique<Detector>(path);
        ASSERT_EQ(m_detector->init(path), 0);
        std::vector<float> anchors(caffe::kit::kAnchors, caffe::kit::kAnchors + 36);
        m_detector->setparatem(anchors.data(), 36, 2);
    }
    // Turns the front end's rows into whole-pixel boxes, reading the first four values as x, y,
    // width and height. The fraction is cut off, so 12.9 becomes 12. 280 x 400 is the input size
    // of the detector's data blob.
    std::vector<cv::Rect> Detect(const cv::Mat& bgr) {
        std::vector<cv::Rect> out;
        for (const auto& r : fddb_test_caffe_out(m_detector.get(), bgr, 8, 280, 400))
            out.push_back(cv::Rect(int(r[0]), int(r[1]), int(r[2]), int(r[3])));
        return out;
    }
    // Declared before the detector, so the key is in place when SetUp loads the bundle and is
    // taken away only after the detector is destroyed.
    modeltest::ScopedKey m_key;
    std::unique_ptr<Detector> m_detector;
};

TEST_F(KitDetector, FindsEveryRenderedFaceOfAStill) {
    struct Case {
        cv::Size size;
        int faces;
    };
    const Case cases[] = {{{320, 240}, 0}, {{320, 240}, 1}, {{320, 240}, 3}, {{320, 240}, 7},
                          {{320, 180}, 1}, {{320, 180}, 3}, {{240, 320}, 3}, {{320, 240}, 5}};
    for (const Case& c : cases) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            const std::vector<FaceState> faces = facekit::StillLayout(c.size, c.faces, seed);
            // StillLayout returns an empty list when the faces do not fit, and the rest of the
            // case would then pass without testing a face.
            ASSERT_EQ(int(faces.size()), c.faces);
            std::vector<FaceTruth> truth;
            const cv::Mat frame = facekit::FaceRenderer(seed).Render(c.size, faces, &truth);
            const std::vector<cv::Rect> found = Detect(frame);
            SCOPED_TRACE(testing::Message() << c.size << " faces " << c.faces << " seed " << seed);
            // Equal counts rule out extra boxes, which the overlap check below would not notice;
            // the case without faces must give no box.
            EXPECT_EQ(found.size(), truth.size());
            for (const FaceTruth& t : truth) {
                double best = 0;
                for (const cv::Rect& r : found) best = std::max(best, Iou(r, t.box));
                EXPECT_GE(best, 0.5) << t.box;
            }
        }
    }
}

// The tracker's steps on the kit's files. Admission: a detection, widened
// by 1.2 into a square, cropped and read by the box network, puts the key
// points near the rendered ones (the box's size error remains). Tracking:
// each points-network step on the crop aligned by those key points moves
// the face's position onto the rendered one.
TEST_F(KitDetector, AdmissionAndTrackingStepsFindTheFace) {
    std::shared_ptr<caffe::Net<float>> track, points;
    ASSERT_EQ(caffe::bundle::LoadNetFromBundle(KitFolder::path() + facekit::kTrackFile, &track), 0);
    ASSERT_EQ(caffe::bundle::LoadNetFromBundle(KitFolder::path() + facekit::kPointsFile, &points), 0);
    // The landmark output is addressed by name because Forward reads a blob by name. The name is
    // taken from the box network and used for the points network as well.
    const std::string first = track->blob_names()[track->output_blob_indices()[0]];
    // Eye centre and mouth centre from five key points, by the rule CropByKeyPoints uses.
    auto centres = [](const cv::Mat_<float>& k, cv::Point2f* e, cv::Point2f* m) {
        *e = (cv::Point2f(k(0, 0), k(0, 1)) + cv::Point2f(k(1, 0), k(1, 1))) * 0.5f;
        *m = (cv::Point2f(k(3, 0), k(3, 1)) + cv::Point2f(k(4, 0), k(4, 1))) * 0.5f;
    };
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        const std::vector<FaceState> faces = facekit::StillLayout({320, 240}, 1, seed);
        std::vector<FaceTruth> truth;
        const facekit::FaceRenderer renderer(seed);
        const std::vector<cv::Rect> found = Detect(renderer.Render({320, 240}, faces, &truth));
        ASSERT_EQ(found.size(), 1u);
        const cv::Rect& d = found[0];
        // The longer side counts, so the whole detection fits: a box of 50 x 60 gives 60 x 1.2 =
        // 72.
        const float side = float(std::max(d.width, d.height) * 1.2);
        // The square keeps the detection's centre. With the 50 x 60 box at (100, 80) the centre is
        // (125, 110), and taking off half of 72 puts the corner at (89, 74).
        const cv::Rect box(int((d.x + d.width / 2) - side * 0.5f), int((d.y + d.height / 2) - side * 0.5f), int(side),
                           int(side));
        const cv::Mat grey = renderer.RenderGrey({320, 240}, faces);
        // The crop below is a plain view into the frame, without padding, so the square must lie
        // wholly inside; OpenCV throws otherwise.
        ASSERT_EQ(box & cv::Rect(0, 0, 320, 240), box);
        cv::Mat crop;
        cv::resize(grey(box), crop, {60, 60}, 0, 0, cv::INTER_LINEAR);
        std::vector<float> out = Forward(*track, crop, first);
        cv::Mat_<float> landmarks(95, 2);
        for (int i = 0; i < 95; ++i) {
            // The network's values are relative to the crop's centre in units of half its side. An
            // output of 0.5 is crop pixel 45; in a box 72 wide at x = 89 that is 45 / 60 x 72 + 89
            // = 143. The width serves for y as well because the box is square.
            landmarks(i, 0) = float((out[2 * i] * 60 / 2 + 30) / 60 * box.width + box.x);
            landmarks(i, 1) = float((out[2 * i + 1] * 60 / 2 + 30) / 60 * box.width + box.y);
        }
        // Limits are given in eye-mouth distances, so they mean the same for small and large
        // faces.
        const float d0 = faces[0].eye_mouth;
        cv::Point2f e, m, te, tm;
        centres(truth[0].key_points, &te, &tm);
        centres(facekit::KeyPointsOf(landmarks), &e, &m);
        // A loose limit for admission: with an eye-mouth distance of 30 the centres may be 9
        // pixels off.
        EXPECT_LT(cv::norm(e - te), 0.3 * d0);
        EXPECT_LT(cv::norm(m - tm), 0.3 * d0);
        // Each round aligns the crop by the landmarks of the round before, so an error left by the
        // box network can shrink from step to step.
        for (int step = 0; step < 5; ++step) {
            cv::Mat t;
            const cv::Mat aligned = CropByKeyPoints(grey, facekit::KeyPointsOf(landmarks), &t);
            out = Forward(*points, aligned, first);
            cv::Mat inverse;
            // The network answers in crop coordinates; the inverse of this round's transform
            // brings them back to the frame.
            cv::invertAffineTransform(t, inverse);
            const cv::Matx23d back(inverse);
            for (int i = 0; i < 95; ++i) {
                // The third component is 1 so that the shift in the last column of the 2 x 3
                // matrix is applied.
                const cv::Vec3d p(out[2 * i] * 30 + 30, out[2 * i + 1] * 30 + 30, 1);
                const cv::Vec2d q = back * p;
                landmarks(i, 0) = float(q[0]);
                landmarks(i, 1) = float(q[1]);
            }
        }
        centres(facekit::KeyPointsOf(landmarks), &e, &m);
        // The midpoint of eyes and mouth measures position alone and is held tightly. The single
        // centres also carry the error in size, which the steps do not remove, so they get the
        // wider limit on the next line.
        EXPECT_LT(cv::norm(0.5f * (e + m) - 0.5f * (te + tm)), 0.12 * d0);
        EXPECT_LT(std::max(cv::norm(e - te), cv::norm(m - tm)), 0.22 * d0);
    }
}

// The regressor and the blend-shape model fit the renderer's faces: a
// refinement keeps the truth within a fraction of a pixel, and the 3D fit
// finds the rendered roll (same sign) with the head facing the camera.
TEST(FaceKitModels, RegressorAndFaceModelAgreeWithTheRenderer) {
    const std::string& dir = KitFolder::path();
    ShapeRegressor regressor;
    ASSERT_TRUE(regressor.LoadB(dir + facekit::kLbfFile));
    MeshReader_bs model;
    ASSERT_EQ(model.LoadModel(dir + "/" + facekit::kBlendShapeFile), MeshReader_bs::kLoaded);
    CHPEN_BS fit;
    // The fit is given a pointer to the model. The model is declared first and so is still there
    // when the fit is destroyed.
    ASSERT_EQ(fit.init(&model), 0);
    struct Case {
        float roll, mouth_open;
    };
    for (const Case c : {Case{0, 0}, Case{0.2f, 1}, Case{-0.3f, 0}, Case{0.45f, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << "roll " << c.roll << " open " << c.mouth_open);
        FaceState f;
        f.eye_centre = {160, 100};
        f.eye_mouth = 30;
        f.roll = c.roll;
        f.mouth_open = c.mouth_open;
        std::vector<FaceTruth> truth;
        const cv::Mat grey = facekit::FaceRenderer(2).RenderGrey({320, 240}, {f}, &truth);
        // A copy of its own, so that the comparison below is with the rendered points even if a
        // step were to change its input.
        const cv::Mat_<float> l95 = truth[0].landmarks.clone();
        BoundingBox box;
        ShapeRegressor::ExtendBoundingBox(l95, box, 3.05f);
        cv::Mat_<float> shape(101, 2, 0.0f);
        // Fills rows 0 to 94 from the rendered points and computes the other six, giving the
        // regressor the 101 rows it works on.
        regressor.Convert95To101(l95, box, shape);
        regressor.PredictionCNN101(grey, shape, box, 6);
        double moved = 0;
        // The largest shift of a single point, not the mean, so one stray landmark is enough to
        // fail. The six added points have no rendered counterpart and are left out.
        for (int i = 0; i < 95; ++i) moved = std::max(moved, cv::norm(shape.row(i) - l95.row(i)));
        EXPECT_LT(moved, 0.5);
        fit.fittingModel(l95, 320, 240, 60);
        // Roll is in radians. The cases include both signs, so a fit with the direction reversed
        // would fail.
        EXPECT_NEAR(fit.roll, c.roll, 0.02);
        EXPECT_LT(std::fabs(fit.pitch), 0.05);
        EXPECT_LT(std::fabs(fit.yaw), 0.05);
    }
}

// Clips of several faces: they never overlap, and the detector finds each
// of them (the tracker's benchmarks and tests run on these).
TEST_F(KitDetector, FindsEveryFaceOfAClip) {
    facekit::ClipScript script;
    script.size = {320, 240};
    for (int count : {1, 5}) {
        // Samples the clip at frames 0, 37, 74 and so on, to see many arrangements of the faces
        // without detecting on each frame.
        for (int frame = 0; frame < script.frames; frame += 37) {
            SCOPED_TRACE(testing::Message() << count << " faces, frame " << frame);
            std::vector<FaceTruth> truth;
            script.base_eye_mouth = 30;
            const cv::Mat bgr = facekit::FaceRenderer(2).Render(script.size, facekit::ClipFaces(script, count, frame), &truth);
            // Compares each pair once. Separate boxes also mean that a single detection cannot
            // cover two faces well.
            for (size_t i = 0; i < truth.size(); ++i)
                for (size_t j = i + 1; j < truth.size(); ++j) EXPECT_EQ((truth[i].box & truth[j].box).area(), 0);
            const std::vector<cv::Rect> found = Detect(bgr);
            EXPECT_EQ(found.size(), truth.size());
            for (const FaceTruth& t : truth) {
                double best = 0;
                for (const cv::Rect& r : found) best = std::max(best, Iou(r, t.box));
                EXPECT_GE(best, 0.5) << t.box;
            }
        }
    }
}

TEST(FaceKitNets, LandmarkNetworksReadTheRenderersCrops) {
    const std::string& dir = KitFolder::path();
    modeltest::ScopedKey key;
    std::shared_ptr<caffe::Net<float>> net;
    ASSERT_EQ(caffe::bundle::LoadNetFromBundle(dir + facekit::kPointsFile, &net), 0);
    const std::string first = net->blob_names()[net->output_blob_indices()[0]];
    struct Case {
        float roll, eye_mouth, mouth_open;
        uint32_t texture;
    };
    const Case cases[] = {{0, 40, 0, 3}, {0.3f, 50, 0, 4}, {-0.25f, 35, 1, 5}, {0.1f, 60, 0.5f, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "roll " << c.roll << " d " << c.eye_mouth << " open " << c.mouth_open);
        FaceState f;
        f.eye_centre = {160, 90};
        f.roll = c.roll;
        f.eye_mouth = c.eye_mouth;
        f.mouth_open = c.mouth_open;
        f.texture = c.texture;
        std::vector<FaceTruth> truth;
        const cv::Mat grey = facekit::FaceRenderer(9).RenderGrey({320, 240}, {f}, &truth);
        // Aligned by the true key points, so position, size and roll are taken out and an error
        // that remains belongs to the network.
        const cv::Mat crop = CropByKeyPoints(grey, truth[0].key_points);
        const std::vector<float> out = Forward(*net, crop, first);
        const std::vector<float> score = Forward(*net, crop, "fc6_face");
        ASSERT_EQ(out.size(), 202u);
        // The shape in the crop frame where this crop's moments put the face;
        // the mid-lips where its mouth window puts them.
        const cv::Mat_<float> expect = facekit::CanonicalShape(c.mouth_open);
        double fixed = 0, lips = 0;
        for (int i = 0; i < 95; ++i)
            for (int a = 0; a < 2; ++a) {
                const double error = std::fabs(out[2 * i + a] * 30 + 30 - expect(i, a));
                // Only the y values of points 89 and 93, the mid-lips, count towards the lips'
                // limit; their x values are held to the stricter one with the other points.
                double& worst = (a == 1 && (i == 89 || i == 93)) ? lips : fixed;
                worst = std::max(worst, error);
            }
        EXPECT_LT(fixed, 1.2);
        EXPECT_LT(lips, 2.0);
        // The mouth-open measure of the action attributes (mid-lip distance
        // over corner distance, open above 0.3) tells shut from open.
        auto at = [&](int r) { return cv::Point2f(out[2 * r], out[2 * r + 1]); };
        // Both distances are in network units, so the scale cancels out and the ratio needs no
        // conversion to pixels.
        const double ratio = cv::norm(at(89) - at(93)) / cv::norm(at(87) - at(91));
        // The limits of 0.26 and 0.36 leave a margin on both sides of the 0.3 threshold. The
        // half-open case is not judged, as it may fall on either side.
        if (c.mouth_open == 0) {
            EXPECT_LT(ratio, 0.26);
        } else if (c.mouth_open == 1) {
            EXPECT_GT(ratio, 0.36);
        }
        // With a softmax over two values the probability depends on their difference alone: 1 / (1
        // + exp(-4.6)) is 0.990.
        EXPECT_GT(score[1] - score[0], 4.6f);  // face score above 0.99
    }
    // The same window on the background alone: score far below 0.01.
    const cv::Mat empty = facekit::FaceRenderer(9).RenderGrey({320, 240}, {});
    const std::vector<float> score = Forward(*net, empty(cv::Rect(100, 60, 60, 60)), "fc6_face");
    EXPECT_LT(score[1] - score[0], -4.6f);
}

// The verification feature tells faces apart by their own texture: the same
// face, rolled and turned back upright, stays closer to itself than to
// another face on the same background.
TEST(FaceKitNets, VerificationFeatureKeepsAFaceApartFromOthers) {
    modeltest::ScopedKey key;
    std::shared_ptr<caffe::Net<float>> net;
    ASSERT_EQ(caffe::bundle::LoadNetFromBundle(KitFolder::path() + facekit::kVerifyFile, &net), 0);
    // The verification crop: eye centre at (72, 49), eye-mouth 45 px, black
    // beside the 122-pixel face window, the verification means subtracted.
    auto feature = [&](uint32_t texture, float roll) {
        FaceState f;
        f.eye_centre = {160, 100};
        f.eye_mouth = 45.3f;
        f.roll = roll;
        f.texture = texture;
        const cv::Mat frame = facekit::FaceRenderer(1).Render({320, 240}, {f});
        cv::Mat upright;
        // getRotationMatrix2D wants degrees and turns anticlockwise for positive angles, while a
        // positive roll swings the mouth clockwise around the eyes, so the same angle undoes it.
        // The pivot is the eye centre, which therefore stays at (160, 100). A roll of 0.35 is
        // about 20 degrees.
        cv::warpAffine(frame, upright, cv::getRotationMatrix2D({160, 100}, roll * 180 / CV_PI, 1), frame.size());
        // The corner puts the eye centre at (160 - 88, 100 - 51) = (72, 49). The clone is
        // blackened below without touching the upright frame.
        cv::Mat crop = upright(cv::Rect(88, 51, 144, 144)).clone();
        // Columns 0 to 10 and 133 to 143 go black, 11 on each side, which leaves 144 - 22 = 122.
        crop.colRange(0, 11).setTo(cv::Scalar::all(0));
        crop.colRange(133, 144).setTo(cv::Scalar::all(0));
        // The means are in blue, green, red order, like the frame, and the channels are not
        // swapped. The empty size keeps the crop at 144 x 144.
        cv::Mat blob = cv::dnn::blobFromImage(crop, 1.0, {}, cv::Scalar(104.008, 116.669, 122.675));
        std::copy(blob.ptr<float>(), blob.ptr<float>() + blob.total(), net->input_blobs()[0]->mutable_cpu_data());
        net->Forward();
        const auto b = net->blob_by_name("pool1");
        // The matrix header only wraps the network's memory. Without the clone, the next feature
        // would overwrite this one.
        return cv::Mat(1, b->count(), CV_32F, const_cast<float*>(b->cpu_data())).clone();
    };
    auto cosine = [](const cv::Mat& a, const cv::Mat& b) { return a.dot(b) / (cv::norm(a) * cv::norm(b)); };
    for (uint32_t t : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(t);
        // Adding 10 gives textures 11 to 18, which are outside the tested 1 to 8, so the other
        // face has a different texture in each round.
        const cv::Mat upright = feature(t, 0), rolled = feature(t, 0.35f), other = feature(t + 10, 0);
        EXPECT_GT(cosine(upright, rolled), cosine(upright, other) + 0.1);
    }
}

// OpenCV's dnn reads the plain files beside the bundles and computes what
// Caffe computes from the bundles, on a rendered face crop.
TEST(FaceKitNets, PlainFilesAgreeWithOpenCvDnn) {
    const std::string& dir = KitFolder::path();
    modeltest::ScopedKey key;
    FaceState f;
    f.eye_centre = {64, 40};
    f.eye_mouth = 40;
    f.mouth_open = 0.5f;
    // Rendered at the verification network's input size. The other inputs are made from this
    // picture: a 60 x 60 grey cut for the landmark networks and a 128 x 128 copy for the
    // attributes.
    const cv::Mat bgr = facekit::FaceRenderer(4).Render({144, 144}, {f});
    cv::Mat grey;
    cv::cvtColor(bgr(cv::Rect(30, 10, 60, 60)), grey, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* stem;
        cv::Mat input;
        std::vector<std::string> outputs;
    };
    cv::Mat attr;
    cv::resize(bgr, attr, {128, 128});
    const Case cases[] = {
        {"/facetrack", grey, {"fc5_landmarks", "fc6_face"}},
        {"/facetrackcdcn95", grey, {"fc5_landmarks", "fc6_face"}},
        {"/faceatr", attr, {"gender_class", "beauty_class", "age_class"}},
        {"/faceverify", bgr, {"pool1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        std::shared_ptr<caffe::Net<float>> net;
        ASSERT_EQ(caffe::bundle::LoadNetFromBundle(dir + c.stem + ".bin", &net), 0);
        // No scaling, mean or channel swap. Both libraries are fed this same blob, so a difference
        // must come from the networks.
        const cv::Mat blob = cv::dnn::blobFromImage(c.input);
        caffe::Blob<float>* in = net->input_blobs()[0];
        ASSERT_EQ(size_t(in->count()), blob.total());
        std::copy(blob.ptr<float>(), blob.ptr<float>() + blob.total(), in->mutable_cpu_data());
        net->Forward();
        cv::dnn::Net peer = cv::dnn::readNetFromCaffe(dir + c.stem + ".prototxt", dir + c.stem + ".caffemodel");
        ASSERT_FALSE(peer.empty());
        peer.setInput(blob);
        std::vector<cv::Mat> theirs;
        // The results come back in the order of the requested names, which lets index k below pair
        // them with Caffe's blobs.
        peer.forward(theirs, c.outputs);
        for (size_t k = 0; k < c.outputs.size(); ++k) {
            const auto ours = net->blob_by_name(c.outputs[k]);
            ASSERT_EQ(size_t(ours->count()), theirs[k].total()) << c.outputs[k];
            const cv::Mat mine(1, ours->count(), CV_32F, const_cast<float*>(ours->cpu_data()));
            // reshape(1, 1) flattens OpenCV's output to one row of one channel, as cv::norm needs
            // equal shapes. The limit applies to the largest difference of any single value.
            EXPECT_LT(cv::norm(mine, theirs[k].reshape(1, 1), cv::NORM_INF), 1e-4) << c.outputs[k];
        }
    }
}

// The tool writes the library's folder, byte for byte, and says so in its status.
TEST(FaceKitTool, WritesTheFolderAndRefusesWhatItCannotDo) {
    const std::string tool = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-face-kit/zrvk-face-kit";
    testutil::TempDir dir("zrvk-face-kit-tool");
    // The key file ends in a newline, as an editor would leave it; the tool has to produce the
    // same bundles as from the bare key.
    ASSERT_TRUE(testutil::write_text(dir.file("key"), std::string(modeltest::kKeyText) + "\n"));
    const std::string q = testutil::shell_quote(tool) + " ";
    const auto models = testutil::run_command(q + "models --seed 7 --key-file " + testutil::shell_quote(dir.file("key")) +
                                              " " + testutil::shell_quote(dir.file("m")));
    ASSERT_EQ(models.exitCode, 0) << models.err;
    // The key must not show up in what the tool prints.
    EXPECT_EQ(models.out.find(modeltest::kKeyText), std::string::npos);
    for (const char* name : {facekit::kDetectorFile, facekit::kTrackFile, facekit::kPointsFile, facekit::kAttributeFile,
                             facekit::kVerifyFile, facekit::kLbfFile, "/faceatr.caffemodel", "/face.prototxt"})
        EXPECT_EQ(testutil::read_file(dir.file("m") + name), testutil::read_file(KitFolder::path() + name)) << name;
    EXPECT_EQ(testutil::read_file(dir.file("m") + "/" + facekit::kBlendShapeFile),
              testutil::read_file(KitFolder::path() + "/" + facekit::kBlendShapeFile));

    const auto clip = testutil::run_command(q + "clip --size 64x48 --frames 12 " + testutil::shell_quote(dir.file("c.bgr")) +
                                            " " + testutil::shell_quote(dir.file("c.csv")));
    ASSERT_EQ(clip.exitCode, 0) << clip.err;
    // Raw frames without a header: 64 x 48 pixels, 3 bytes each, 12 frames, 110592 bytes in all.
    EXPECT_EQ(testutil::read_file(dir.file("c.bgr")).size(), size_t(64 * 48 * 3 * 12));
    const testutil::Bytes csv = testutil::read_file(dir.file("c.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 12);

    struct Refusal {
        std::string args;
        // 2 stands for a command line the tool does not accept, 1 for a well-formed request that
        // could not be carried out, such as a key file that is not there.
        int status;
    };
    const Refusal refusals[] = {
        {"models --key 271828182845904523536028747135266249 " + dir.file("x"), 2},  // a key on the command line
        {"models --key-file " + dir.file("no-such-key") + " " + dir.file("x"), 1},
        {"still --size 320x240 --faces 64 " + dir.file("s.bgr") + " " + dir.file("s.csv"), 1},  // no room
        {"clip --size 0x0 " + dir.file("s.bgr") + " " + dir.file("s.csv"), 2},
        {"render", 2},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(testutil::run_command(q + r.args).exitCode, r.status) << r.args;
}

// What the kit cannot do it says: no folder or no key is a failure with its
// reason, never a half-written success; a face that cannot be drawn is left
// out of the frame and of the truth.
TEST(FaceKit, RefusesWhatItCannotDo) {
    const std::vector<unsigned char> key = modeltest::key_bytes();
    facekit::KitReport report;
    EXPECT_FALSE(facekit::WriteModelFolder("/nonexistent/zrvk-kit", key.data(), 1, &report));
    EXPECT_NE(report.error.find("/nonexistent/zrvk-kit"), std::string::npos) << report.error;
    testutil::TempDir dir("zrvk-kit-nokey");
    EXPECT_FALSE(facekit::WriteModelFolder(dir.path(), nullptr, 1, &report));
    EXPECT_FALSE(report.error.empty());
    // Nothing may be listed as written when the key is missing, so a caller can take the list at
    // its word.
    EXPECT_TRUE(report.files.empty());

    // A face that would be drawn; every bad case copies it and spoils a single field, so that
    // field alone explains the refusal.
    FaceState good = facekit::StateForBox({20, 20, 60, 60});
    struct Bad {
        const char* what;
        FaceState face;
    };
    Bad bad[] = {{"hidden", good}, {"no size", good}, {"NaN roll", good}, {"infinite place", good}};
    bad[0].face.visible = false;
    bad[1].face.eye_mouth = 0;
    bad[2].face.roll = std::nanf("");
    bad[3].face.eye_centre.x = INFINITY;
    const facekit::FaceRenderer renderer(3);
    // The background from the same renderer and size. Identical pixels below show that a refused
    // face was not even drawn in part.
    const cv::Mat empty = renderer.Render({120, 100}, {});
    for (const Bad& b : bad) {
        std::vector<FaceTruth> truth;
        const cv::Mat frame = renderer.Render({120, 100}, {b.face}, &truth);
        EXPECT_TRUE(truth.empty()) << b.what;
        EXPECT_EQ(cv::norm(frame, empty, cv::NORM_INF), 0) << b.what;
    }
    // A size without area gives an empty image rather than an OpenCV exception.
    EXPECT_TRUE(renderer.Render({0, 100}, {good}).empty());
    EXPECT_TRUE(facekit::StillLayout({320, 240}, 0, 1).empty());
    // Too many faces give an empty list, not as many as fit, so a caller has to compare the count.
    EXPECT_TRUE(facekit::StillLayout({320, 240}, 64, 1).empty());
}

TEST(FaceKitRenderer, TruthFollowsTheFaceState) {
    // Eye and mouth centres of the truth are the state's, at any roll and size.
    for (float roll : {0.0f, 0.4f, -0.7f}) {
        FaceState f;
        f.eye_centre = {100, 80};
        f.eye_mouth = 30;
        f.roll = roll;
        const FaceTruth t = facekit::TruthOf(f);
        const cv::Mat_<float>& k = t.key_points;
        const cv::Point2f e = (cv::Point2f(k(0, 0), k(0, 1)) + cv::Point2f(k(1, 0), k(1, 1))) * 0.5f;
        const cv::Point2f m = (cv::Point2f(k(3, 0), k(3, 1)) + cv::Point2f(k(4, 0), k(4, 1))) * 0.5f;
        EXPECT_NEAR(e.x, 100, 1e-3);
        EXPECT_NEAR(e.y, 80, 1e-3);
        // The mouth lies one eye-mouth distance from the eyes along (-sin, cos) of the roll. For
        // 0.4 and 30 that is (100 - 11.68, 80 + 27.63) = (88.32, 107.63).
        EXPECT_NEAR(m.x, 100 - 30 * std::sin(roll), 1e-3);
        EXPECT_NEAR(m.y, 80 + 30 * std::cos(roll), 1e-3);
        // The box width follows the eye-mouth distance and not the roll. As a whole number it may
        // be 62 or 63.
        EXPECT_NEAR(t.box.width, 62.5, 0.5);
    }
    // StateForBox inverts the box rule.
    const cv::Rect box(40, 30, 100, 100);
    // The inverse goes through rounding to whole pixels, so the corner may move by one pixel in
    // one direction; the size must come back exactly.
    const cv::Point shift = facekit::TruthOf(facekit::StateForBox(box)).box.tl() - box.tl();
    EXPECT_LE(std::abs(shift.x) + std::abs(shift.y), 1);
    EXPECT_EQ(facekit::TruthOf(facekit::StateForBox(box)).box.size(), box.size());
    // Same seed, same pixels; a face is drawn where its truth says, bright on a dark background.
    std::vector<FaceTruth> truth;
    const cv::Mat a = facekit::FaceRenderer(5).RenderGrey({200, 160}, {facekit::StateForBox({50, 40, 80, 80})}, &truth);
    // A second renderer object with the same seed, so that equal pixels cannot come from state
    // kept in the first.
    const cv::Mat b = facekit::FaceRenderer(5).RenderGrey({200, 160}, {facekit::StateForBox({50, 40, 80, 80})});
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
    ASSERT_EQ(truth.size(), 1u);
    // A patch inside the face's box, which covers x 50 to 130 and y 40 to 120. The corner patch
    // tested at the end lies outside it.
    EXPECT_GT(cv::mean(a(cv::Rect(80, 80, 20, 20)))[0], 140);
    // NV12 of a rendered frame decodes (OpenCV's own conversion) back to it.
    const cv::Mat bgr = facekit::FaceRenderer(5).Render({200, 160}, {facekit::StateForBox({50, 40, 80, 80})});
    std::vector<uint8_t> nv12 = facekit::ToNV12(bgr);
    // One luma byte per pixel, and a blue and a red byte for each 2 x 2 block: 32000 + 16000 =
    // 48000 bytes.
    ASSERT_EQ(nv12.size(), size_t(200 * 160 * 3 / 2));
    cv::Mat back;
    // The 240 rows are the 160 luma rows followed by 80 rows of chroma. The header wraps the
    // vector's memory without a copy, so nv12 has to stay alive and unchanged during the
    // conversion.
    cv::cvtColor(cv::Mat(240, 200, CV_8UC1, nv12.data()), back, cv::COLOR_YUV2BGR_NV12);
    // The sum of differences runs over all three channels while total() counts pixels, hence the
    // factor 3. The mean is not 0, because four pixels share one pair of chroma values.
    EXPECT_LT(cv::norm(back, bgr, cv::NORM_L1) / double(bgr.total() * 3), 4.0);
    // An odd width cannot be split into 2 x 2 chroma blocks and is refused with an empty result.
    EXPECT_TRUE(facekit::ToNV12(bgr(cv::Rect(0, 0, 199, 160))).empty());
    EXPECT_LT(cv::mean(a(cv::Rect(0, 0, 30, 30)))[0], 80);
}

}  // namespace
