// The face-analysis C interface with handler doubles: null handles, create
// without handlers, which bits init stores, a missing model file at each
// init position, setparam types, the model-path limit, config and version,
// the fields the host layer copies, frames of every format and rotation
// through the host calls, and test_pthread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "engine/ModelPath.h"
#include "engine/ZR_Threadparam.h"
#include "face_doubles.h"
#include "face_test_util.h"
#include "zr_human_action.h"

using namespace facetest;

namespace {

// A handle made with the installed factory, released at the end.
struct Handle {
    // Stays null when create fails, and the destructor then has nothing to release.
    ZR_Threadparam* h = nullptr;
    int32_t created = -99;
    // The result is kept rather than asserted, because gtest's ASSERT macros cannot be used in a
    // constructor; a test that depends on the handle checks created itself. Declare the
    // FaceDoubles before the Handle: create then finds their factory, and the release runs while
    // they still exist.
    Handle() { created = zr_mobile_human_action_create(&h); }
    ~Handle() {
        // A test that releases the handle by hand must set h to null afterwards, as
        // ConfigValueAndVersion does, or it would be released a second time here.
        if (h) zr_mobile_human_action_release(h);
    }
};

// A temporary folder of model files for init and setparam. skip takes one of the zr_face model
// names, such as kDetectionModel, and leaves that file out; the default gives a folder from which
// every feature can be created.
struct ModelDir {
    testutil::TempDir dir{"zrvk-face-models"};
    explicit ModelDir(const std::string& skip = "") { EXPECT_TRUE(write_model_folder(dir.path(), skip)); }
    const char* path() const { return dir.path().c_str(); }
};

// Fields not set here are zero through the braces. Tests vary the frame id, to follow a frame into
// its result, and the field of view, to see it reach a handler.
zr_detect_config config(uint64_t frame_id, float fov = 60.0f) {
    zr_detect_config c{};
    c.option = 3;
    c.time_budget_ms = 30;
    c.frame_id = frame_id;
    c.fov = fov;
    return c;
}

// The other arguments are usable ones, so the null handle is the reason for the refusal. For the
// two create calls the null is the address that would receive the handle.
TEST(FaceInterface, EveryCallRefusesANullHandle) {
    FaceDoubles doubles;
    const Bytes frame = flat_420(64, 48, 100, 128, 128);
    const zr_detect_config cfg = config(1);
    zr_mobile_result result;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
    };
    // Lambdas bring calls of different signatures into one table. Those that capture by reference
    // use frame, cfg and result above, which therefore have to outlive the loop.
    const Case cases[] = {
        {"create", [] { return zr_mobile_human_action_create(nullptr); }},
        {"host create", [] { return zr_human_action_create(nullptr); }},
        {"init", [] { return zr_mobile_human_action_init(nullptr, "/tmp", ZR_FEATURE_ALL); }},
        {"host init", [] { return zr_human_action_init(nullptr, "/tmp", ZR_FEATURE_ALL); }},
        {"setparam", [] { return zr_mobile_human_action_setparam(nullptr, ZR_PARAM_DETECT, "/tmp"); }},
        {"detect",
         [&] { return zr_mobile_human_action_detect(nullptr, frame.data(), ZR_PIX_FMT_NV12, 64, 48, 8, 0, &cfg, &result); }},
        {"detectpic",
         [&] {
             return zr_mobile_human_action_detectpic(nullptr, frame.data(), ZR_PIX_FMT_NV12, 64, 48, 8, 0, &cfg, &result);
         }},
        {"host detect",
         [&] { return zr_human_action_detect(nullptr, frame.data(), ZR_PIX_FMT_NV12, 64, 48, 0, &cfg, &result); }},
        {"host detectpic",
         [&] { return zr_human_action_detectpic(nullptr, frame.data(), ZR_PIX_FMT_NV12, 64, 48, 0, &cfg, &result); }},
        {"host destroy", [] { return zr_human_action_destroy(nullptr, ZR_FEATURE_ALL); }},
        {"getconfig", [] { return zr_mobile_human_action_getconfig(nullptr); }},
        {"setconfig", [] { return zr_mobile_human_action_setconfig(nullptr, 5); }},
        {"release", [] { return zr_mobile_human_action_release(nullptr); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), ZR_ERR_HANDLE) << c.name;
    zr_mobile_human_action_destroy(nullptr, ZR_FEATURE_ALL);  // no result; must not crash
    // A refused create must not leave handlers behind: the doubles count those still alive, and
    // none may remain.
    EXPECT_EQ(doubles.probe().handlers_alive.load(), 0);
}

TEST(FaceInterface, CreateWithoutEveryHandlerGivesNoHandle) {
    {
        // The built-in handlers: one of each kind.
        ZR_Threadparam* h = nullptr;
        // No FaceDoubles exists in this block, so create falls back on the built-in handlers. It
        // has to stay outside the scope of the doubles made in the loop below.
        ASSERT_EQ(zr_human_action_create(&h), ZR_OK);
        ASSERT_NE(h, nullptr);
        // Casting the counter relies on the HandlerKind values running from 0 to kHandlerKinds - 1
        // without a gap.
        for (int k = 0; k < zr_face::kHandlerKinds; ++k) EXPECT_NE(h->handler(static_cast<HandlerKind>(k)), nullptr);
        EXPECT_EQ(zr_mobile_human_action_release(h), 0);
    }
    for (int k = 0; k < zr_face::kHandlerKinds; ++k) {
        DoubleOptions o;
        // One kind is left out per round, so the failure is tried at every position of the
        // creation order, with a different number of earlier handlers to free.
        o.missing = {static_cast<HandlerKind>(k)};
        FaceDoubles doubles(o);
        ZR_Threadparam* h = nullptr;
        EXPECT_EQ(zr_mobile_human_action_create(&h), ZR_ERR_HANDLERS) << zr_face::handler_name(static_cast<HandlerKind>(k));
        // The output must stay null on failure; a caller such as Handle decides by it whether
        // there is something to release.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(doubles.probe().handlers_alive.load(), 0) << "handlers made before the missing one are freed";
    }
}

TEST(FaceInterface, InitStoresOnlyTheFourFeatureBits) {
    struct Case {
        int32_t bits;
        int32_t stored;
    };
    // The stored value is the request masked with ZR_FEATURE_ALL. For example 0x13 is 0x10 + 0x2 +
    // 0x1 and keeps 0x2, 0x120 is 0x100 + 0x20 and keeps 0x20, 0x15 keeps nothing, and -1 has
    // every bit set and so keeps the full mask.
    const Case cases[] = {{0x1, 0}, {0x4, 0}, {0x10, 0}, {0x15, 0}, {0x2, 0x2}, {0x13, 0x2},
                          {0x120, 0x20}, {ZR_FEATURE_ALL, ZR_FEATURE_ALL}, {-1, ZR_FEATURE_ALL}};
    ModelDir models;
    for (const Case& c : cases) {
        SCOPED_TRACE("bits 0x" + std::to_string(c.bits));
        // New doubles for each case, so that live_models starts from zero and counts this init
        // alone.
        FaceDoubles doubles;
        Handle handle;
        ASSERT_EQ(handle.created, 0);
        // Init succeeds even when no requested bit is a feature bit: 0x1 returns 0, stores 0 and
        // creates no model.
        EXPECT_EQ(zr_human_action_init(handle.h, models.path(), c.bits), 0);
        EXPECT_EQ(handle.h->feature_bits(), c.stored);
        for (int k = 0; k < zr_face::kHandlerKinds; ++k) {
            // Models must match the stored bits exactly: one live model for a kind whose bit is
            // stored, none for the others. A model loaded without its bit would fail here just as
            // a missing one would.
            const bool wanted = c.stored & zr_face::feature_bit(static_cast<HandlerKind>(k));
            EXPECT_EQ(doubles.probe().live_models[k].load(), wanted ? 1 : 0) << zr_face::handler_name(static_cast<HandlerKind>(k));
        }
    }
}

// Init creates detection, attributes, tracking and verification in that order and stops at the
// first failure. The event list shows where it stopped, and the stored bits must stay 0 even if
// earlier creates succeeded.
TEST(FaceInterface, AMissingModelAtEachInitPositionStoresNoBit) {
    struct Case {
        const char* missing;
        std::vector<std::string> creates;  // in order, the failing one last
    };
    // Shared by three cases, because the two tracking models and the landmark model are all needed
    // by the one tracking create; whichever is missing, the sequence ends at the same step.
    const std::vector<std::string> upToTracking = {"create detection", "create attributes", "create tracking"};
    const Case cases[] = {
        {zr_face::kDetectionModel, {"create detection"}},
        {zr_face::kAttributeModel, {"create detection", "create attributes"}},
        {zr_face::kTrackingModel, upToTracking},
        {zr_face::kTrackingModel95, upToTracking},
        {zr_face::kLandmarkModel, upToTracking},
        {zr_face::kVerificationModel, {"create detection", "create attributes", "create tracking", "create verification"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ModelDir models(c.missing);
        FaceDoubles doubles;
        Handle handle;
        EXPECT_EQ(zr_mobile_human_action_init(handle.h, models.path(), ZR_FEATURE_ALL), ZR_ERR_MODEL);
        EXPECT_EQ(handle.h->feature_bits(), 0);
        // The whole list is compared, so a create after the failing one, or any other event the
        // doubles record, fails the test too.
        EXPECT_EQ(doubles.probe().events(), c.creates);

        // Detect still answers, with no face.
        const Bytes frame = flat_420(64, 48, 100, 128, 128);
        const zr_detect_config cfg = config(9);
        zr_mobile_result result;
        EXPECT_EQ(zr_mobile_human_action_detect(handle.h, frame.data(), ZR_PIX_FMT_NV12, 64, 48, 8, 0, &cfg, &result), 0);
        EXPECT_EQ(result.face_count, 0);
        // In the verification case the tracking create had already succeeded. Its handler is still
        // not called, since detect goes by the stored bits and these are 0.
        EXPECT_EQ(doubles.probe().process_calls[static_cast<int>(HandlerKind::Tracking)].load(), 0);
    }
}

TEST(FaceInterface, SetparamCreatesOneFeatureAndStoresNoBit) {
    struct Case {
        int32_t type;
        int32_t result;
        const char* event;  // null: nothing created
    };
    // The four known types create one feature each. Any other number here, whether zero, negative
    // or simply unassigned, gives -1 and must not reach a handler.
    const Case cases[] = {{ZR_PARAM_DETECT, 0, "create detection"},  {ZR_PARAM_TRACK, 0, "create tracking"},
                          {ZR_PARAM_VERIFY, 0, "create verification"}, {ZR_PARAM_ATTRIBUTE, 0, "create attributes"},
                          {15, -1, nullptr}, {0, -1, nullptr}, {6, -1, nullptr}, {9, -1, nullptr}, {-5, -1, nullptr}};
    ModelDir models;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        FaceDoubles doubles;
        Handle handle;
        EXPECT_EQ(zr_mobile_human_action_setparam(handle.h, c.type, models.path()), c.result);
        // Unlike init, setparam leaves the bits alone even when its create succeeds, so the
        // feature is loaded but not switched on.
        EXPECT_EQ(handle.h->feature_bits(), 0);
        const std::vector<std::string> want = c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{};
        EXPECT_EQ(doubles.probe().events(), want);
    }
    // A create that fails is reported as -3.
    ModelDir empty(zr_face::kDetectionModel);
    FaceDoubles doubles;
    Handle handle;
    // This folder lacks the detection file alone, so the type has to be the detection one for the
    // create to fail.
    EXPECT_EQ(zr_mobile_human_action_setparam(handle.h, ZR_PARAM_DETECT, empty.path()), ZR_ERR_MODEL);
    // A null folder is reported with the same code as a missing file, not as a bad handle or an
    // unknown type.
    EXPECT_EQ(zr_mobile_human_action_setparam(handle.h, ZR_PARAM_DETECT, nullptr), ZR_ERR_MODEL);
}

TEST(FaceInterface, ModelPathsUpTo299Characters) {
    testutil::TempDir base("zrvk-face-long");
    // Folders whose path plus "/face.bin" (9 characters) is 299 and 300 long.
    auto folder_of_length = [&](size_t length) {
        // The base path must be shorter than the wanted length: remaining is unsigned and would
        // wrap to a huge value otherwise.
        std::string path = base.path();
        size_t remaining = length - path.size();
        // Several components are needed because file systems limit the length of a single name.
        // With 250 left the steps are 101, 101 and 48. With 102 left, taking 101 would leave 1, a
        // slash without a name, so the steps are 50 and 52.
        while (remaining > 0) {
            // Components of at most 101 characters ("/" and a name), none shorter than 2.
            const size_t take = remaining <= 101 ? remaining : (remaining - 101 >= 2 ? 101 : 50);
            path += "/" + std::string(take - 1, 'd');
            // mkdir makes one level per call, hence a call for every component. Its result is not
            // looked at: the second folder may begin with components the first one already made,
            // and a folder that is really missing shows when the model is written into it.
            mkdir(path.c_str(), 0755);
            remaining -= take;
        }
        return path;
    };
    struct Case {
        size_t folder_length;
        int32_t init;
    };
    for (const Case& c : {Case{290, 0}, Case{291, ZR_ERR_MODEL}}) {
        const std::string folder = folder_of_length(c.folder_length);
        ASSERT_EQ(folder.size(), c.folder_length);
        // The file is written in both cases, so the longer path is refused for its length and not
        // because the model is absent.
        ASSERT_TRUE(testutil::write_text(folder + zr_face::kDetectionModel, "model"));
        SCOPED_TRACE("path of " + std::to_string(folder.size() + 9) + " characters");
        std::string joined;
        EXPECT_EQ(zr_face::model_path(folder.c_str(), zr_face::kDetectionModel, &joined), c.init == 0);
        FaceDoubles doubles;
        Handle handle;
        // Detection alone is requested, as its model is the only file in this folder.
        EXPECT_EQ(zr_mobile_human_action_init(handle.h, folder.c_str(), ZR_FEATURE_DETECT), c.init);
    }
    // Starts non-empty to show that a refused path clears the output instead of leaving the old
    // text.
    std::string joined = "x";
    EXPECT_FALSE(zr_face::model_path(nullptr, zr_face::kDetectionModel, &joined));
    EXPECT_TRUE(joined.empty());
}

TEST(FaceInterface, ConfigValueAndVersion) {
    FaceDoubles doubles;
    Handle a, b;
    EXPECT_EQ(zr_mobile_human_action_getconfig(a.h), 0);
    EXPECT_EQ(zr_mobile_human_action_setconfig(a.h, 42), 0);
    EXPECT_EQ(zr_mobile_human_action_getconfig(a.h), 42);
    EXPECT_EQ(zr_mobile_human_action_getconfig(b.h), 0) << "each handle has its own value";

    const char* version = zr_mobile_human_action_getversion();
    ASSERT_NE(version, nullptr);
    // A copy of the text, so that the contents can still be compared after the handle is gone.
    const std::string text = version;
    EXPECT_FALSE(text.empty());
    zr_mobile_human_action_release(a.h);
    a.h = nullptr;
    // For two char pointers EXPECT_EQ compares addresses: the version string does not belong to a
    // handle and stays where it is after a release. The line after it compares the characters.
    EXPECT_EQ(zr_mobile_human_action_getversion(), version);
    EXPECT_EQ(text, zr_mobile_human_action_getversion());
}

// Faces the engine found with the doubles (3 detections), through detect
// and detectpic of both layers.
class HostLayer : public ::testing::Test {
protected:
    // options() is static because it is called while the members are still being constructed.
    HostLayer() : doubles(options()) {}
    static DoubleOptions options() {
        DoubleOptions o;
        o.detections = 3;
        return o;
    }
    void SetUp() override {
        ASSERT_EQ(handle.created, 0);
        ASSERT_EQ(zr_human_action_init(handle.h, models.path(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK | ZR_FEATURE_ATTRIBUTE), 0);
        // The first detect hands its frame to the detector; the next one
        // tracks what it found.
        const zr_detect_config cfg = config(1);
        zr_mobile_result r;
        ASSERT_EQ(zr_mobile_human_action_detect(handle.h, frame.data(), ZR_PIX_FMT_BGR, 640, 480, 8, 0, &cfg, &r), 0);
        // Detection runs apart from the detect call. Without this wait the tests' next detect
        // could come before there is a face to track.
        ASSERT_TRUE(doubles.probe().wait_detections(1, 5000));
    }
    // Host result with marked faces at 3 and 4 and a marked feature.
    static zr_mobile_result marked() {
        zr_mobile_result r;
        r.feature = {9.0f};
        // Every slot is marked, not just the two beyond the count. In the first three the marks
        // show that the host call resets what it does not carry: face_id goes from 77 to 0, and
        // actions becomes empty.
        for (zr_mobile_faceinfo& f : r.faces) {
            f.face_id = 77;
            f.left = 77;
            f.keypoints = {7.0f};
            f.actions = {7};
        }
        return r;
    }
    static void expect_marked(const zr_mobile_faceinfo& f) {
        EXPECT_EQ(f.face_id, 77);
        EXPECT_EQ(f.left, 77);
        EXPECT_EQ(f.keypoints, std::vector<float>{7.0f});
    }

    // Members are built in this order and destroyed in reverse: the doubles are in place before
    // the handle is created and remain until it is released.
    ModelDir models;
    FaceDoubles doubles;
    Handle handle;
    const Bytes frame = colour_blocks(640, 480);
};

TEST_F(HostLayer, DetectCopiesBoxLandmarksAttributesPoseAndCoefficients) {
    const zr_detect_config cfg = config(2);
    zr_mobile_result full;
    // A still image gives the faces attributes, which tracking keeps.
    ASSERT_EQ(zr_mobile_human_action_detectpic(handle.h, frame.data(), ZR_PIX_FMT_BGR, 640, 480, 8, 0, &cfg, &full), 0);
    // full is overwritten with the tracked result, which is what the host's detect is compared
    // with; the still image was needed for the attributes alone.
    ASSERT_EQ(zr_mobile_human_action_detect(handle.h, frame.data(), ZR_PIX_FMT_BGR, 640, 480, 8, 0, &cfg, &full), 0);
    ASSERT_EQ(full.face_count, 3);
    zr_mobile_result host = marked();
    const zr_detect_config cfg3 = config(3);
    ASSERT_EQ(zr_human_action_detect(handle.h, frame.data(), ZR_PIX_FMT_BGR, 640, 480, 0, &cfg3, &host), 0);
    EXPECT_EQ(host.frame_id, 3u);
    ASSERT_EQ(host.face_count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("face " + std::to_string(i));
        const zr_mobile_faceinfo &h = host.faces[i], &f = full.faces[i];
        EXPECT_EQ(f.face_id, i + 1);
        EXPECT_EQ(f.keypoints.size(), 10u);
        EXPECT_EQ(f.attributes.size(), 5u);
        EXPECT_EQ(std::vector<int>({h.left, h.top, h.right, h.bottom}), std::vector<int>({f.left, f.top, f.right, f.bottom}));
        EXPECT_EQ(h.landmarks, f.landmarks);
        EXPECT_EQ(h.attributes, f.attributes);
        EXPECT_EQ(h.pose, f.pose);
        EXPECT_EQ(h.identity, f.identity);
        EXPECT_EQ(h.expression, f.expression);
        // Two empty lists would also compare equal, so the landmarks must be shown to exist.
        EXPECT_FALSE(h.landmarks.empty());
        // Not carried by the host layer.
        EXPECT_EQ(h.face_id, 0);
        EXPECT_EQ(h.score, 0.0f);
        EXPECT_TRUE(h.keypoints.empty());
        EXPECT_TRUE(h.vertices.empty());
        EXPECT_TRUE(h.actions.empty());
    }
    // The face count is 3, so slots 3 and 4 must come back as the caller left them; the same goes
    // for the feature below.
    expect_marked(host.faces[3]);
    expect_marked(host.faces[4]);
    EXPECT_EQ(host.feature, std::vector<float>{9.0f});
}

TEST_F(HostLayer, DetectpicCopiesBoxScoreKeyPointsLandmarksAndCoefficientsWithFrameIdZero) {
    const zr_detect_config cfg = config(55, 42.0f);
    zr_mobile_result full;
    ASSERT_EQ(zr_mobile_human_action_detectpic(handle.h, frame.data(), ZR_PIX_FMT_BGR, 640, 480, 8, 0, &cfg, &full), 0);
    EXPECT_EQ(full.frame_id, 55u) << "the engine layer keeps the caller's frame id";
    ASSERT_EQ(full.face_count, 3);

    zr_mobile_result host = marked();
    ASSERT_EQ(zr_human_action_detectpic(handle.h, frame.data(), ZR_PIX_FMT_BGR, 640, 480, 0, &cfg, &host), 0);
    EXPECT_EQ(host.frame_id, 0u) << "a still image has frame id 0";
    // 42 differs from the helper's default of 60, so this value can only have come from the
    // caller's config.
    EXPECT_EQ(doubles.probe().last_fov.load(), 42.0f);
    ASSERT_EQ(host.face_count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("face " + std::to_string(i));
        const zr_mobile_faceinfo &h = host.faces[i], &f = full.faces[i];
        EXPECT_EQ(std::vector<int>({h.left, h.top, h.right, h.bottom}), std::vector<int>({f.left, f.top, f.right, f.bottom}));
        EXPECT_EQ(h.score, f.score);
        EXPECT_EQ(h.keypoints, f.keypoints);
        EXPECT_EQ(h.landmarks, f.landmarks);
        EXPECT_EQ(h.identity, f.identity);
        EXPECT_EQ(h.expression, f.expression);
        // Makes the comparison of key points above mean something; the attributes in full likewise
        // show that the host layer had five values to leave out.
        EXPECT_EQ(h.keypoints.size(), 10u);
        EXPECT_EQ(f.attributes.size(), 5u);
        // Not carried by the host layer.
        EXPECT_TRUE(h.attributes.empty());
        EXPECT_TRUE(h.pose.empty());
        EXPECT_TRUE(h.vertices.empty());
        EXPECT_EQ(h.face_id, 0);
    }
    expect_marked(host.faces[3]);
    expect_marked(host.faces[4]);
    EXPECT_EQ(host.feature, std::vector<float>{9.0f});
}

// A host feeding one 1280 x 720 picture in every format and rotation
// through both host calls: every call answers, the engine's colour and grey
// images of a frame are the unturned ones turned as OpenCV's cv::rotate
// turns them (codes outside 0-3 leave them unturned), a grey frame gives no
// colour image, and colour still images come back with frame id 0.
TEST(FaceInterface, HostFramesOfEveryFormatAndRotation) {
    FaceDoubles doubles;
    ModelDir models;
    Handle handle;
    ASSERT_EQ(handle.created, 0);
    ASSERT_EQ(zr_human_action_init(handle.h, models.path(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK), 0);
    const Bytes picture = colour_blocks(1280, 720);
    struct Turn {
        int code;
        int how;  // cv::RotateFlags, or -1 for none
    };
    const Turn turns[] = {{1, cv::ROTATE_90_CLOCKWISE}, {2, cv::ROTATE_180}, {3, cv::ROTATE_90_COUNTERCLOCKWISE},
                          {4, -1}, {-1, -1}};
    // Counts over all formats, modes and rotations, so every call has a frame id of its own and a
    // stale result would be noticed.
    uint64_t id = 0;
    for (zr_pixel_format f : {ZR_PIX_FMT_GRAY, ZR_PIX_FMT_YUV420P, ZR_PIX_FMT_NV12, ZR_PIX_FMT_NV21, ZR_PIX_FMT_BGRA,
                              ZR_PIX_FMT_BGR, ZR_PIX_FMT_RGBA}) {
        SCOPED_TRACE(std::string("format ") + ffmpeg_pix_fmt(f));
        std::string log;
        const Bytes frame = to_format(picture, 1280, 720, f, &log);
        ASSERT_FALSE(frame.empty()) << log;
        for (bool still : {false, true}) {
            SCOPED_TRACE(still ? "detectpic" : "detect");
            // Makes one host call and takes deep copies of the images the engine holds for it. A
            // plain cv::Mat assignment would share the pixels, and a later frame could then change
            // the unturned reference.
            auto call = [&](int rotation, cv::Mat* colour, cv::Mat* grey) {
                const zr_detect_config cfg = config(++id);
                zr_mobile_result r;
                const int32_t code =
                    still ? zr_human_action_detectpic(handle.h, frame.data(), f, 1280, 720, rotation, &cfg, &r)
                          : zr_human_action_detect(handle.h, frame.data(), f, 1280, 720, rotation, &cfg, &r);
                EXPECT_EQ(code, 0);
                // A grey still image reaches no detector, which is what
                // gives a still image its frame id.
                if (!still) {
                    EXPECT_EQ(r.frame_id, id);
                } else if (f != ZR_PIX_FMT_GRAY) {
                    EXPECT_EQ(r.frame_id, 0u);
                }
                EXPECT_TRUE(r.face_count >= 0 && r.face_count <= ZR_MAX_FACES);
                *colour = handle.h->colour_slot.image.clone();
                *grey = handle.h->tracking_slot.image.clone();
            };
            cv::Mat colour0, grey0;
            call(0, &colour0, &grey0);
            // The engine works on a quarter of each side: 1280 / 4 = 320 and 720 / 4 = 180. A
            // quarter turn therefore gives 180 x 320.
            ASSERT_EQ(grey0.size(), cv::Size(320, 180));
            EXPECT_EQ(colour0.empty(), f == ZR_PIX_FMT_GRAY);
            if (!colour0.empty()) {
                EXPECT_EQ(colour0.size(), grey0.size());
            }
            for (const Turn& t : turns) {
                SCOPED_TRACE("rotation " + std::to_string(t.code));
                cv::Mat colour, grey, want_colour, want_grey;
                call(t.code, &colour, &grey);
                // The comparison must include 0, because cv::ROTATE_90_CLOCKWISE has the value 0.
                if (t.how >= 0) {
                    cv::rotate(grey0, want_grey, t.how);
                    if (!colour0.empty()) cv::rotate(colour0, want_colour, t.how);
                } else {
                    want_grey = grey0;
                    want_colour = colour0;
                }
                // The sizes are asserted first, since cv::norm throws on images of different
                // sizes.
                ASSERT_EQ(grey.size(), want_grey.size());
                EXPECT_EQ(cv::norm(grey, want_grey, cv::NORM_INF), 0.0);
                // For a grey frame both images are empty and their sizes equal, so this also
                // checks that no turn produces a colour image.
                ASSERT_EQ(colour.size(), want_colour.size());
                if (!colour.empty()) {
                    EXPECT_EQ(cv::norm(colour, want_colour, cv::NORM_INF), 0.0);
                }
            }
        }
    }
}

TEST(FaceInterface, TestPthreadSeesALiveThreadAndGlibcKeepsAnExitedOne) {
    std::promise<void> go;
    // The thread blocks on the future, so it is certain to be running at the first call.
    std::thread t([f = go.get_future()]() mutable { f.wait(); });
    EXPECT_EQ(test_pthread(t.native_handle()), 0);
    go.set_value();
    // Exited but not joined: glibc still answers 0 (the documented limit).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before the join, after which the native handle may no longer be used.
    EXPECT_EQ(test_pthread(t.native_handle()), 0);
    t.join();
}

}  // namespace
