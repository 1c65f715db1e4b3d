// libFuzzer target for the still-image alignment and attributes: key points,
// landmarks and network outputs of any size and value (NaN, infinite, huge,
// tiny) through rotate, get_010, the attribute crop, attr and the merge,
// and the two handlers' processimg on a small frame. Results are refused
// (false, an empty crop or attribute vector) or well formed: a 144 x 144 or
// 128 x 128 crop, five finite attribute values, bounded histories.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/ActionRecord.h"
#include "still_net_double.h"
#include "stills/FaceAlign.h"
#include "stills/FaceAtrHandler.h"
#include "stills/FaceVerifyHandler.h"
#include "test_util.h"

namespace {

// Doubling 3e38 overflows to infinity, and squaring 1e-30 underflows to zero, so lengths and
// divisors built from these values degenerate. Six picks in ten lie between lo and hi.
float value(FuzzedDataProvider& in, float lo, float hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return in.ConsumeBool() ? INFINITY : -INFINITY;
    case 2: return in.ConsumeBool() ? 3e38f : -3e38f;
    case 3: return in.ConsumeFloatingPointInRange<float>(-1e-30f, 1e-30f);
    default: return in.ConsumeFloatingPointInRange<float>(lo, hi);
    }
}

// The length is fuzzed as well, from 0 to max, so callers also pass empty and odd-length lists.
std::vector<float> values(FuzzedDataProvider& in, size_t max, float lo, float hi) {
    std::vector<float> v(in.ConsumeIntegralInRange<size_t>(0, max));
    for (float& x : v) x = value(in, lo, hi);
    return v;
}

// An explicit abort, unlike assert, still works in builds that define NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Filled on the first call and shared by later runs, so the pixels do not depend on the input.
const cv::Mat& frame() {
    static const cv::Mat f = [] {
        cv::Mat m(48, 64, CV_8UC3);
        cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
        return m;
    }();
    return f;
}

// The statics initialise once and in order: the folder exists before the two files are written
// into it, and both steps are done before the path is returned.
const std::string& model_folder() {
    static testutil::TempDir dir("zrvk-stills-fuzz");
    static const bool written = testutil::write_file(dir.file("faceatr.bin"), testutil::Bytes(4, 1)) &&
                                testutil::write_file(dir.file("faceverify.bin"), testutil::Bytes(4, 1));
    (void)written;
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);

    // Alignment of the verification path.
    std::vector<float> kp(10);
    for (float& v : kp) v = value(in, -100, 200);
    // The first four x, y pairs become rows, so row 3 column 1 is kp[7]. The fifth pair, kp[8] and
    // kp[9], is left for the attribute crop.
    cv::Mat points(4, 2, CV_32F);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c) points.at<float>(r, c) = kp[static_cast<size_t>(2 * r + c)];
    cv::Mat rotated, rotated_points, crop;
    // The rotated image and points are read only after a true result; the frame size must be kept.
    if (zr_face::rotate(frame(), rotated, rotated_points, points)) {
        check(rotated.size() == frame().size() && rotated_points.rows == 4);
        if (zr_face::get_010(rotated, rotated_points, crop)) check(crop.rows == 144 && crop.cols == 144);
    }
    cv::Mat direct;
    // The unrotated points go straight in as well, so get_010 is also tried when rotate refuses
    // them.
    if (zr_face::get_010(frame(), points, direct)) check(direct.rows == 144 && direct.cols == 144);

    // The attribute crop.
    const cv::Mat face = FaceAtrHandler::getRotateFaceByEyeMouseCenter(frame(), kp);
    check(face.empty() || (face.rows == 128 && face.cols == 128));

    // attr on outputs of any size and value.
    facetest::Outputs outs(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& o : outs) o = values(in, 90, -2, 2);
    facetest::NetScript script;
    // Outputs are captured by value, so each call gives the same ones. The features script instead
    // holds a reference to the provider and draws a new length per call, so the provider must
    // outlive both handlers.
    script.attributes = [outs](const cv::Mat&) { return outs; };
    script.features = [&in](const cv::Mat&) { return std::vector<float>(in.ConsumeIntegralInRange<size_t>(0, 8)); };
    FaceAtrHandler atr(facetest::scripted_factory(script));
    check(atr.create(model_folder().c_str()) == 0);
    float g0 = 0, g1 = 0, u0 = 0, u1 = 0;
    std::vector<float> beauty;
    // When the crop was refused, attr gets the 64 x 48 frame, an image that is not 128 x 128.
    const std::vector<int32_t> a = atr.attr(face.empty() ? frame() : face, &g0, &g1, &u0, &u1, &beauty);
    check(a.empty() || (a.size() == 5 && beauty.size() == 10));

    // The merge of two evaluations with fuzzed fields.
    zr_mobile_faceinfo c, s;
    for (zr_mobile_faceinfo* f : {&c, &s}) {
        f->face_id = 1;
        // The remainder keeps the sign, so the first field is -1, 0 or 1: -7 % 2 is -1.
        f->attributes = {in.ConsumeIntegral<int32_t>() % 2, in.ConsumeIntegral<int32_t>(), 0,
                         in.ConsumeIntegralInRange<int32_t>(-1, 1), 0};
        f->gender_score[0] = value(in, -1, 1);
        f->gender_score[1] = value(in, -1, 1);
        f->attr_count = in.ConsumeIntegralInRange<int32_t>(-2, 1000);
        f->beauty_dist = values(in, 12, -1, 1);
        f->landmarks = values(in, 200, -100, 300);
        f->gender_history1 = values(in, 6, -1, 1);
        f->gender_history2 = values(in, 6, -1, 1);
        f->age_history.assign(in.ConsumeIntegralInRange<size_t>(0, 30), in.ConsumeIntegral<int32_t>());
    }
    // Taken before the merge changes c. The starting history may already exceed the cap, so the
    // bound is the larger of the two: 30 entries may stay 30.
    const size_t c_ages = c.age_history.size();
    zr_face::merge_attributes(c, s);
    check(c.age_history.size() <= std::max(zr_face::kAgeHistory, c_ages));
    check(c.gender_history1.size() <= zr_face::kGenderHistory && c.gender_history2.size() <= zr_face::kGenderHistory);
    // Exactly ten values are required, although each input list held anywhere from 0 to 12.
    check(c.beauty_dist.size() == 10);

    // Both handlers over one record with fuzzed faces.
    zr_mobile_action action;
    check(action.alloc_frame_buffer() && action.fill_frame(frame()));
    // The count is drawn apart from the faces, so it can be negative or disagree with the number
    // of filled entries.
    action.face_count = in.ConsumeIntegralInRange<int32_t>(-1, 6);
    for (zr_mobile_faceinfo& f : action.faces) {
        f.face_id = in.ConsumeIntegralInRange<int32_t>(-1, 3);
        // Both edges may be any int, so right can be below left and their difference may not fit
        // an int.
        f.left = in.ConsumeIntegral<int32_t>();
        f.right = in.ConsumeIntegral<int32_t>();
        f.keypoints = values(in, 11, -50, 150);
        f.landmarks = values(in, 200, -50, 150);
    }
    zr_image_in slot;
    slot.scale = value(in, 0, 4);
    // Bad faces or a NaN scale must not fail the call; 0 is expected, with each face holding no
    // attributes or five.
    check(atr.processimg(&slot, &action) == 0);
    for (const zr_mobile_faceinfo& f : action.faces)
        check(f.attributes.empty() || f.attributes.size() == 5);
    FaceVerifyHandler verify(facetest::scripted_factory(script));
    check(verify.create(model_folder().c_str()) == 0);
    // The second handler runs on the same record, including whatever the first one wrote to it.
    check(verify.processimg(&slot, &action) == 0);
    return 0;
}
