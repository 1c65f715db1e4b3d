// libFuzzer target for the face geometry and the action attributes: boxes
// of any ints, point sets of any shape with NaN, infinite and huge values,
// small frames of any type. Results are either refused (-1, an empty box or
// crop) or representable: box edges fit an int, crops have the box's size
// within the size limit, overlaps lie in [0, 1]. No OpenCV exception escapes.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "actions/ItemAttribute.h"
#include "geometry/FaceGeometry.h"

namespace {

// Four picks in six stay near the small frames; the others give any int or one within 64 of
// INT_MAX or INT_MIN, where x plus width leaves the int range. Once the input runs out, the
// provider returns each range's minimum, so the result is then INT_MIN.
int coordinate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return in.ConsumeIntegral<int>();
    case 1: return in.ConsumeBool() ? INT_MAX - in.ConsumeIntegralInRange<int>(0, 64)
                                    : INT_MIN + in.ConsumeIntegralInRange<int>(0, 64);
    default: return in.ConsumeIntegralInRange<int>(-80, 80);
    }
}

// Separate declarators are evaluated left to right, so the same input bytes give the same box.
// Width and height may be zero or negative.
cv::Rect box(FuzzedDataProvider& in) {
    const int x = coordinate(in), y = coordinate(in), w = coordinate(in), h = coordinate(in);
    return cv::Rect(x, y, w, h);
}

// 1e9 still fits an int but three times it does not, while 1e20 is beyond any int. Case 4
// reinterprets 32 raw bits, which also reaches subnormals and unusual NaN patterns.
float value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return in.ConsumeBool() ? INFINITY : -INFINITY;
    case 2: return in.ConsumeBool() ? 1e9f : -1e9f;
    case 3: return in.ConsumeBool() ? 1e20f : -1e20f;
    case 4: {
        uint32_t bits = in.ConsumeIntegral<uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }
    default: return in.ConsumeFloatingPointInRange<float>(-100.0f, 200.0f);
    }
}

// The row counts include none at all, 5, 95 and 94, one short of 95; about one set in ten has a
// single column.
cv::Mat_<float> points(FuzzedDataProvider& in) {
    static const int kRows[] = {0, 4, 5, 91, 92, 94, 95, 101};
    const int rows = kRows[in.ConsumeIntegralInRange<int>(0, 7)];
    const int cols = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? 1 : 2;
    cv::Mat_<float> p(rows, cols);
    // A plausible face, with a few values replaced.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) p(r, c) = 40.0f + float((r * 7 + c * 13) % 50);
    // The rows > 0 test matters: with no rows the index range would be 0 to -1, which the provider
    // does not accept. A cell may be hit twice, and the last value stays.
    for (int n = in.ConsumeIntegralInRange<int>(0, 12); n > 0 && rows > 0; --n) {
        p(in.ConsumeIntegralInRange<int>(0, rows - 1), in.ConsumeIntegralInRange<int>(0, cols - 1)) = value(in);
    }
    return p;
}

cv::Mat frame(FuzzedDataProvider& in) {
    static const int kTypes[] = {CV_8UC1, CV_8UC1, CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1, CV_64FC1};
    const int type = kTypes[in.ConsumeIntegralInRange<int>(0, 6)];
    const int w = in.ConsumeIntegralInRange<int>(0, 48), h = in.ConsumeIntegralInRange<int>(0, 48);
    cv::Mat f(h, w, type);
    // ConsumeBytes returns fewer bytes when the input is short. A 10 x 10 CV_64FC1 frame asks for
    // 800; with 100 left, the other 700 keep the 0x55 filler, so no uninitialised pixel makes a
    // run unrepeatable.
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(f.total() * f.elemSize());
    if (!f.empty()) {
        std::memset(f.data, 0x55, f.total() * f.elemSize());
        if (!bytes.empty()) std::memcpy(f.data, bytes.data(), bytes.size());
    }
    return f;
}

// The sums are made in 64 bits because an int sum could itself overflow: x = INT_MAX - 10 with
// width 20 gives INT_MAX + 10 here and is rejected.
bool representable(const cv::Rect& b) {
    return int64_t(b.x) + b.width <= INT_MAX && int64_t(b.x) + b.width >= INT_MIN && int64_t(b.y) + b.height <= INT_MAX &&
           int64_t(b.y) + b.height >= INT_MIN;
}

// Success needs representable edges; any other outcome must be exactly -1 with an all-zero box.
// Callers reuse one box across calls, so a refusal that leaves an earlier result in place also
// traps.
void check_box(int rc, const cv::Rect& b) {
    if (rc == 0 ? !representable(b) : (rc != -1 || b != cv::Rect())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: {
        const float v = calc_iou(box(in), box(in));
        // Written as a negated range test so that NaN, which fails both comparisons, traps too.
        if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
        break;
    }
    case 1: {
        std::vector<cv::Rect> boxes;
        for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) boxes.push_back(box(in));
        // The list is changed in place. Only the edges of what remains are checked, not how many
        // boxes there are.
        modify_det_bb(boxes);
        for (const cv::Rect& b : boxes)
            if (!representable(b)) __builtin_trap();
        break;
    }
    case 2: {
        const cv::Mat_<float> l = points(in);
        const float scale = in.ConsumeBool() ? value(in) : 3.0f;
        cv::Rect b;
        check_box(estimate_box_from_95p(l, b, scale), b);
        check_box(estimate_rect_from_95p(l, b, scale), b);
        cv::Mat_<float> k;
        // k is used only after a success, and its 5 x 2 shape is checked before it goes on to the
        // 5-point estimate.
        if (estimate_5p_from_95p(l, k) == 0) {
            if (k.rows != 5 || k.cols != 2) __builtin_trap();
            check_box(estimate_box_from_5p(k, b), b);
        }
        // Here the 5-point estimate gets the raw set, whose row count is often not 5.
        check_box(estimate_box_from_5p(l, b), b);
        break;
    }
    case 3: {
        const cv::Mat f = frame(in);
        const cv::Rect b = box(in);
        cv::Mat crop;
        handle_boundary_crop(b, f, crop);
        if (!crop.empty()) {
            // The limit scales with the longer frame side, so a 48 x 20 frame allows 48 times the
            // constant. The crop must match the box even where the box hangs over the frame.
            const int64_t limit = int64_t(kMaxCropFrameSides) * std::max(f.cols, f.rows);
            if (crop.size() != b.size() || b.width > limit || b.height > limit || crop.type() != CV_8UC1) __builtin_trap();
        }
        break;
    }
    case 4: {
        const cv::Mat f = frame(in);
        const cv::Mat_<float> k = points(in);
        cv::Mat crop, t;
        if (crop_image(f, k, crop, t) == 0) {
            if (crop.size() != cv::Size(60, 60) || t.size() != cv::Size(3, 2)) __builtin_trap();
            // The 2 x 3 transform becomes square by keeping the identity's last row, 0 0 1, since
            // only a square matrix can be inverted this way.
            cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
            t.copyTo(full.rowRange(0, 2));
            cv::Mat inv;
            // With DECOMP_LU, invert returns 0 for a singular matrix, and the mapping is then
            // skipped.
            if (cv::invert(full.t(), inv, cv::DECOMP_LU) != 0) {
                cv::Mat_<float> m, world;
                inv.convertTo(m, CV_32F);
                normax_2_worldax(points(in), m, world);
            }
        } else if (!crop.empty() || !t.empty()) {
            // A refused call must leave both outputs empty, not just one.
            __builtin_trap();
        }
        break;
    }
    case 5: {
        ItemAttribute a;
        a.init();
        // One object lives through up to 40 updates, enough to pass the 30-entry cap, and an
        // occasional clear restarts it midway. The two histories must stay equally long after each
        // update and its checks.
        for (int n = in.ConsumeIntegralInRange<int>(0, 40); n > 0 && in.remaining_bytes() > 0; --n) {
            a.updateItemAttributes(points(in), value(in), value(in));
            a.checkIsMouthOpen();
            a.checkIsEyeBlinked();
            a.checkIsEyebrowUp();
            a.checkIsHeadUD();
            a.checkIsHeadLR();
            if (a.mouth_ratios.size() > 30 || a.nod_flags.size() != a.mouth_ratios.size()) __builtin_trap();
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0) a.clear();
        }
        break;
    }
    }
    return 0;
}
