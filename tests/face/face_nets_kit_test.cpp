// The face networks on the generated model kit: the runner's three passes on
// rendered faces beside OpenCV's dnn running the kit's plain files, and the
// detection handler with the kit's "/face.bin" on rendered stills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/HandlerFactory.h"
#include "face_doubles.h"
#include "handlers/FaceHandler.h"
#include "kit/FaceKit.h"
#include "model_kit.h"
#include "nets/CaffeFace.h"
#include "test_util.h"
#include "zr_human_action.h"

namespace {

using facekit::FaceState;
using facekit::FaceTruth;

// The kit's folder, written once for the whole program.
const std::string& KitFolder() {
    // This function-local static is built on the first call and destroyed at program exit, so the
    // folder outlives each fixture that loads from it.
    static testutil::TempDir dir("zrvk-face-nets-kit");
    // The initialiser runs once and its outcome is kept, so a failed write is not tried again. The
    // failure is recorded against whichever test calls first, and the path is returned even then.
    static const bool written = [] {
        const std::vector<unsigned char> key = modeltest::key_bytes();
        facekit::KitReport report;
        const bool ok = facekit::WriteModelFolder(dir.path(), key.data(), 5, &report);
        if (!ok) ADD_FAILURE() << "kit not written: " << report.error;
        return ok;
    }();
    (void)written;
    return dir.path();
}

// Flattens a float blob of any shape to one row, then copies it. The copy matters because the
// values must not depend on the network's own output memory.
std::vector<float> Values(const cv::Mat& blob) {
    const cv::Mat flat = blob.reshape(1, 1);
    return std::vector<float>(flat.begin<float>(), flat.end<float>());
}

// The tolerance is absolute up to magnitude 1 and relative above it: a peer value of 0.2 allows
// 0.0001, a peer value of 50 allows 0.005. A failed assertion leaves this helper but not the
// calling test, so the remaining outputs are still compared.
void ExpectClose(const std::vector<float>& ours, const std::vector<float>& peer, const std::string& what) {
    ASSERT_EQ(ours.size(), peer.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(ours[i], peer[i], 1e-4 * std::max(1.0f, std::fabs(peer[i]))) << what << " value " << i;
}

// Disjoint boxes intersect in an empty rectangle and give 0. Two 10 x 10 boxes shifted by 5 along
// one axis give 50 / (100 + 100 - 50) = 0.33. At least one box must have an area, or the division
// is 0 / 0.
double IoU(const cv::Rect& a, const cv::Rect& b) {
    const double i = (a & b).area();
    return i / (double(a.area()) + double(b.area()) - i);
}

class FaceNetsKit : public ::testing::Test {
protected:
    // Uses EXPECT because a function that returns a value cannot use ASSERT. The net is handed
    // back even when init reports an error.
    std::unique_ptr<caffe::CaffeFace> Load(const char* file) {
        auto net = std::make_unique<caffe::CaffeFace>();
        EXPECT_EQ(net->init(KitFolder() + file), 0) << file;
        return net;
    }
    cv::dnn::Net Peer(const char* file) {
        // Cuts the last four characters, so the name must end in a dot and three letters:
        // "/face.bin" becomes "/face", beside which the two plain files are looked up.
        const std::string stem = KitFolder() + std::string(file).substr(0, std::string(file).size() - 4);
        cv::dnn::Net peer = cv::dnn::readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel");
        EXPECT_FALSE(peer.empty()) << file;
        return peer;
    }
    // As a fixture member this is constructed before the test body and destroyed after it, so it
    // exists during each load a test makes.
    modeltest::ScopedKey key;
};

TEST_F(FaceNetsKit, ThreePassesAgreeWithOpenCvDnnOnRenderedFaces) {
    auto track = Load(facekit::kTrackFile), points = Load(facekit::kPointsFile);
    auto attr = Load(facekit::kAttributeFile), verify = Load(facekit::kVerifyFile);
    EXPECT_EQ(track->CheckForwardTrack(), 0);
    EXPECT_EQ(points->CheckForwardTrack(), 0);
    EXPECT_EQ(attr->CheckForwardFaceAtr(), 0);
    EXPECT_EQ(verify->CheckExtractFeatures("pool1"), 0);
    cv::dnn::Net track_peer = Peer(facekit::kTrackFile), points_peer = Peer(facekit::kPointsFile);
    cv::dnn::Net attr_peer = Peer(facekit::kAttributeFile), verify_peer = Peer(facekit::kVerifyFile);
    // The two sets of means differ in the third channel alone. Each vector goes both to our net
    // and to the peer's blob, so the two sides subtract the same numbers.
    const std::vector<float> attr_means = {104.008f, 116.669f, 146.675f};
    const std::vector<float> verify_means = {104.008f, 116.669f, 122.675f};
    attr->SetMean(attr_means);
    verify->SetMean(verify_means);

    const struct {
        float roll, eye_mouth, mouth_open;
        uint32_t texture;
    } faces[] = {{0, 40, 0, 2}, {0.3f, 50, 0.8f, 3}, {-0.2f, 34, 0.3f, 4}};
    for (const auto& c : faces) {
        SCOPED_TRACE(testing::Message() << "roll " << c.roll << " d " << c.eye_mouth);
        FaceState f;
        f.eye_centre = {160, 110};
        f.roll = c.roll;
        f.eye_mouth = c.eye_mouth;
        f.mouth_open = c.mouth_open;
        f.texture = c.texture;
        std::vector<FaceTruth> truth;
        const cv::Mat frame = facekit::FaceRenderer(6).Render({320, 240}, {f}, &truth);
        ASSERT_EQ(truth.size(), 1u);
        // A ground-truth box may reach past the frame, and taking a region outside a cv::Mat
        // throws, so the box is clipped before it is used.
        const cv::Rect box = truth[0].box & cv::Rect(0, 0, frame.cols, frame.rows);
        cv::Mat grey, crop;
        cv::cvtColor(frame(box), grey, cv::COLOR_BGR2GRAY);
        // Both sides get this finished 60 x 60 grey crop, so resizing cannot add a difference to
        // the track and points comparison.
        cv::resize(grey, crop, {60, 60});

        for (auto* pair : {&track, &points}) {
            // The address tells which net is in hand and so picks the matching peer; a pair mixed
            // up here would compare two different models.
            cv::dnn::Net& peer = pair == &track ? track_peer : points_peer;
            const auto ours = (*pair)->forwardtrack(crop, 0, 0, 0);
            ASSERT_EQ(ours.size(), 2u);
            peer.setInput(cv::dnn::blobFromImage(crop));
            std::vector<cv::Mat> outs;
            // The outputs arrive in the order of the names, which has to match our order:
            // landmarks first, face scores second.
            peer.forward(outs, std::vector<cv::String>{"fc5_landmarks", "fc6_face"});
            ExpectClose(ours[0], Values(outs[0]), "landmarks");
            ExpectClose(ours[1], Values(outs[1]), "face scores");
        }

        // The clone has its own continuous pixels, so the attribute pass cannot alter the frame
        // that the verify pass reads afterwards.
        const cv::Mat face = frame(box).clone();
        const auto attrs = attr->forwardfaceatr(face, 0, 0, 0);
        ASSERT_EQ(attrs.size(), 3u);
        // Our net receives the face at its rendered size, while the peer's blob is scaled to 128 x
        // 128 here. Agreement therefore covers our resize and mean subtraction too. Channels stay
        // in BGR order because blobFromImage does not swap them by default.
        attr_peer.setInput(cv::dnn::blobFromImage(face, 1.0, cv::Size(128, 128),
                                                  cv::Scalar(attr_means[0], attr_means[1], attr_means[2])));
        std::vector<cv::Mat> outs;
        attr_peer.forward(outs, std::vector<cv::String>{"gender_class", "beauty_class", "age_class"});
        ExpectClose(attrs[0], Values(outs[0]), "gender");
        ExpectClose(attrs[1], Values(outs[1]), "beauty");
        ExpectClose(attrs[2], Values(outs[2]), "age");

        cv::Mat still = frame(box).clone();
        std::vector<float> feature;
        verify->ExtractFeatures(still, "pool1", &feature);
        verify_peer.setInput(cv::dnn::blobFromImage(frame(box), 1.0, cv::Size(144, 144),
                                                    cv::Scalar(verify_means[0], verify_means[1], verify_means[2])));
        ExpectClose(feature, Values(verify_peer.forward("pool1")), "feature");
    }
}

TEST_F(FaceNetsKit, DetectionHandlerFindsTheFacesOfStills) {
    FaceHandler handler;
    ASSERT_EQ(handler.create(KitFolder().c_str()), 0);
    // Seven drawn faces are expected to give five detections, so two truth boxes stay unmatched in
    // that case.
    const struct {
        int faces, detections;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {7, 5}};
    for (const auto& c : cases) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.faces << " faces, seed " << seed);
            const std::vector<FaceState> faces = facekit::StillLayout({320, 240}, c.faces, seed);
            ASSERT_EQ(int(faces.size()), c.faces);
            std::vector<FaceTruth> truth;
            zr_image_in slot;
            slot.image = facekit::FaceRenderer(seed).Render({320, 240}, faces, &truth);
            // The id is 41 or 42 depending on the seed, so an id left over from the preceding
            // still would not pass.
            slot.frame_id = 40 + seed;
            zr_mobile_action action;
            // A still without faces is expected to return -1, yet the count is still read
            // afterwards and must be 0.
            EXPECT_EQ(handler.processimg(&slot, &action), c.detections ? 0 : -1);
            ASSERT_EQ(action.detection_count, c.detections);
            std::vector<bool> matched(truth.size(), false);
            for (int i = 0; i < action.detection_count; ++i) {
                const zr_mobile_faceinfo& d = action.detections[i];
                const cv::Rect r(d.left, d.top, d.right - d.left, d.bottom - d.top);
                // The search starts from 0 with a strict comparison, so a detection touching no
                // face keeps best at 0 and fails the overlap check below.
                double best = 0;
                size_t which = 0;
                for (size_t t = 0; t < truth.size(); ++t)
                    if (IoU(r, truth[t].box) > best) best = IoU(r, truth[t].box), which = t;
                EXPECT_GE(best, 0.5) << r;
                EXPECT_FALSE(matched[which]) << "two detections of one face";
                matched[which] = true;
                EXPECT_GE(d.score, 0.8f);
            }
            if (c.detections) {
                EXPECT_EQ(action.frame_id, slot.frame_id);
            }
        }
    }
}

// Through the C interface: the real detection handler, the doubles for the
// other features (the tracking double reports each detection as a face, in
// input pixels). A 640x480 still is detected at 320x240 and its boxes come
// back at 640x480.
TEST_F(FaceNetsKit, StillsThroughTheInterfaceComeBackAtInputResolution) {
    // The doubles are set up before the installed factory is fetched, since that factory serves
    // each kind other than detection.
    facetest::FaceDoubles doubles;
    const zr_face::HandlerFactory doubles_factory = zr_face::installed_handler_factory();
    // The lambda keeps its own copy of the earlier factory, so forwarding does not depend on which
    // factory is installed when it is called. It goes in before the handle is created.
    zr_face::install_handler_factory([doubles_factory](zr_face::HandlerKind kind) {
        if (kind == zr_face::HandlerKind::Detection) return std::unique_ptr<VisualHandler>(new FaceHandler());
        return doubles_factory(kind);
    });
    ZR_Threadparam* h = nullptr;
    ASSERT_EQ(zr_mobile_human_action_create(&h), 0);
    ASSERT_EQ(zr_mobile_human_action_init(h, KitFolder().c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK), 0);
    // One handle serves all three stills. The empty one comes last, so faces kept from the still
    // with three would show up as a wrong count.
    for (int count : {1, 3, 0}) {
        SCOPED_TRACE(testing::Message() << count << " faces");
        const std::vector<FaceState> faces = facekit::StillLayout({320, 240}, count, 3);
        std::vector<FaceTruth> truth;
        cv::Mat still;
        cv::resize(facekit::FaceRenderer(3).Render({320, 240}, faces, &truth), still, {640, 480}, 0, 0,
                   cv::INTER_LINEAR);
        zr_detect_config config{};
        config.fov = 50;
        zr_mobile_result result;
        // A still without faces must also return 0 here, unlike the detection handler called
        // directly, which returns -1.
        ASSERT_EQ(zr_mobile_human_action_detectpic(h, still.data, ZR_PIX_FMT_BGR, 640, 480, 0, 0, &config, &result), 0);
        ASSERT_EQ(result.face_count, count);
        for (int i = 0; i < result.face_count; ++i) {
            const zr_mobile_faceinfo& f = result.faces[i];
            const cv::Rect r(f.left, f.top, f.right - f.left, f.bottom - f.top);
            double best = 0;
            // The truth is in 320 x 240 pixels and the result in 640 x 480, so each box is
            // doubled: x 50 with width 40 becomes x 100 with width 80.
            for (const FaceTruth& t : truth)
                best = std::max(best, IoU(r, cv::Rect(t.box.x * 2, t.box.y * 2, t.box.width * 2, t.box.height * 2)));
            EXPECT_GE(best, 0.5) << r;
        }
    }
    // The handle is released while the mixed factory is still installed; the doubles' factory is
    // put back before the doubles themselves are destroyed.
    EXPECT_EQ(zr_mobile_human_action_release(h), 0);
    zr_face::install_handler_factory(doubles_factory);
}

}  // namespace
