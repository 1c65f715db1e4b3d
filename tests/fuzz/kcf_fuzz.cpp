// libFuzzer target for the box tracker and its cell histograms: small
// images of any type and content, boxes of any ints, every configuration.
// init either refuses (and update then gives the box back) or learns a
// model whose search keeps the box's size (one scale) and stays near the
// image; the histogram stages keep their grid sizes consistent.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "features/FeatureMaps.h"
#include "kcf/KCFTracker.h"
#include "kcf/RectTools.h"

namespace {

cv::Mat image(FuzzedDataProvider& in, cv::Size size, int type) {
    cv::Mat f(size, type);
    if (f.empty()) return f;
    const size_t n = f.total() * f.elemSize();
    if (in.ConsumeBool()) {
        // Smooth content the filter can lock on, from a few bytes.
        const uint8_t a = in.ConsumeIntegral<uint8_t>(), b = in.ConsumeIntegral<uint8_t>();
        for (size_t i = 0; i < n; ++i) f.data[i] = uint8_t(a + ((i * b) >> 3));
    } else {
        std::memset(f.data, 0x80, n);
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
        if (!bytes.empty()) std::memcpy(f.data, bytes.data(), bytes.size());
    }
    return f;
}

int coordinate(FuzzedDataProvider& in, int span) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return in.ConsumeIntegral<int>();
    case 1: return in.ConsumeIntegralInRange<int>(-(1 << 24), 1 << 24);
    default: return in.ConsumeIntegralInRange<int>(-span, 2 * span);
    }
}

// Boxes whose float copy is exact, so "unchanged" can be compared.
bool float_exact(const cv::Rect& b) {
    auto exact = [](int v) { return v > -(1 << 24) && v < (1 << 24); };
    return exact(b.x) && exact(b.y) && exact(b.width) && exact(b.height);
}

void histograms(FuzzedDataProvider& in, const cv::Mat& img) {
    const int k = in.ConsumeIntegralInRange<int>(-2, 20);
    CvLSVMFeatureMapCaskade* map = nullptr;
    if (getFeatureMaps(img, k, &map) != 0) {
        if (map) __builtin_trap();
        return;
    }
    if (map->cells_x != img.cols / k || map->cells_y != img.rows / k) __builtin_trap();
    const int cx = map->cells_x, cy = map->cells_y;
    const float tau = in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
    if (normalizeAndTruncate(map, tau) != 0) __builtin_trap();
    const bool inner = cx >= 3 && cy >= 3;
    if (map->cells_x != (inner ? cx - 2 : 0) || map->cells_y != (inner ? cy - 2 : 0)) __builtin_trap();
    for (int i = 0; i < map->cells_x * map->cells_y * map->features_per_cell; ++i) {
        if (!(map->values[i] <= tau) && !std::isnan(map->values[i])) __builtin_trap();
    }
    if (PCAFeatureMaps(map) != 0 || map->features_per_cell != 31) __builtin_trap();
    freeFeatureMapObject(&map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const int kTypes[] = {CV_8UC1, CV_8UC1, CV_8UC3, CV_8UC3, CV_8UC4, CV_16UC1, CV_32FC1};
    const int type = kTypes[in.ConsumeIntegralInRange<int>(0, 6)];
    const cv::Size first_size(in.ConsumeIntegralInRange<int>(0, 48), in.ConsumeIntegralInRange<int>(0, 48));
    const cv::Mat first = image(in, first_size, type);

    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        histograms(in, first);
        return 0;
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        const cv::Rect w(coordinate(in, 48), coordinate(in, 48), in.ConsumeIntegralInRange<int>(-2, 120),
                         in.ConsumeIntegralInRange<int>(-2, 120));
        const cv::Mat z = RectTools::subwindow(first, w, cv::BORDER_REPLICATE);
        if (!z.empty() && z.size() != w.size()) __builtin_trap();
        return 0;
    }

    const bool hog = in.ConsumeBool();
    const bool lab = hog && in.ConsumeIntegralInRange<int>(0, 3) == 0;
    KCFTracker t(hog, in.ConsumeBool(), in.ConsumeIntegralInRange<int>(0, 3) == 0, lab);
    const cv::Rect b(coordinate(in, 48), coordinate(in, 48), coordinate(in, 48), coordinate(in, 48));
    const bool learnt = t.init(b, first);
    const cv::Size next_size = in.ConsumeBool() ? first_size : cv::Size(in.ConsumeIntegralInRange<int>(0, 48),
                                                                  in.ConsumeIntegralInRange<int>(0, 48));
    const cv::Mat second = image(in, next_size, in.ConsumeBool() ? type : kTypes[in.ConsumeIntegralInRange<int>(0, 6)]);
    for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n) {
        const cv::Rect before(t.box);
        const cv::Rect got = t.update(second);
        if (!learnt) {
            if (float_exact(b) && got != b) __builtin_trap();
            continue;
        }
        if (t.scale_ratio == 1.0f && (got.width != b.width || got.height != b.height)) __builtin_trap();
        // Results stay near the image they were searched in, or are the
        // box given back unchanged.
        if (got != before && !second.empty() &&
            (got.x > second.cols || got.y > second.rows || int64_t(got.x) + got.width < 0 ||
             int64_t(got.y) + got.height < 0)) {
            __builtin_trap();
        }
    }
    return 0;
}
