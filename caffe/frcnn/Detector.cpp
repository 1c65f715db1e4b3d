#include "frcnn/Detector.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "zrvk_log.h"

std::vector<int> org_idx;

Detector::Detector(std::string& bundle_path) : m_detector(new caffe::frcnn::Detector(bundle_path)) {}

Detector::Detector(std::string& proto_path, std::string& weights_path, int)
    : m_detector(new caffe::frcnn::Detector(proto_path, weights_path)) {}

Detector::~Detector() { destroy(); }

int Detector::init(std::string& bundle_path) { return m_detector ? m_detector->init(bundle_path) : -1; }

void Detector::setparatem(float* values, int count, int extra) {
    if (m_detector) m_detector->setparatem(values, count, extra);
}

int Detector::process(const cv::Mat& image, std::vector<DetectionResult>& results) {
    if (!m_detector) return 0;
    try {
        for (const caffe::frcnn::BBox& box : m_detector->predict(image)) results.push_back(BBox2DetectionRect(box));
    } catch (const std::exception& e) {
        // OpenCV throws on what it cannot convert; the engine sees no detection.
        ZLOGE("detector: image not processed: %s", e.what());
    }
    return 0;
}

void Detector::destroy() {
    delete m_detector;
    m_detector = nullptr;
}

std::vector<std::vector<float>> fddb_test_caffe_out(Detector* detector, cv::Mat image, int, int, int) {
    std::vector<std::vector<float>> rows;
    if (!detector) return rows;
    std::vector<DetectionResult> results;
    detector->process(image, results);
    for (const DetectionResult& r : results)
        rows.push_back({float(r.x), float(r.y), float(r.width), float(r.height), r.score, float(r.id)});
    return rows;
}

namespace {
/* Truncation toward zero without the undefined conversion of a value out of range. */
int32_t ToInt(float v) {
    if (!(v > -2147483648.0f)) return v != v ? 0 : INT32_MIN;
    if (!(v < 2147483648.0f)) return INT32_MAX;
    return int32_t(v);
}
}  // namespace

DetectionResult BBox2DetectionRect(const caffe::frcnn::BBox& box) {
    DetectionResult r;
    r.x = ToInt(box.x1);
    r.y = ToInt(box.y1);
    r.width = ToInt(box.x2 - box.x1);
    r.height = ToInt(box.y2 - box.y1);
    r.score = box.score;
    r.id = box.id;
    return r;
}

void clip_bbox(cv::Rect_<int>& rect, int width, int height) {
    auto clamp = [](long long v, int hi) { return int(std::min<long long>(std::max<long long>(v, 0), hi - 1)); };
    const int x1 = clamp(rect.x, width), y1 = clamp(rect.y, height);
    const int x2 = clamp((long long)rect.x + rect.width, width), y2 = clamp((long long)rect.y + rect.height, height);
    rect = cv::Rect_<int>(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
}

float cmp_iou(std::vector<float>& a, std::vector<float>& b) {
    if (a.size() < 4 || b.size() < 4) return 0;
    const float iw = std::max(0.0f, std::min(a[0] + a[2] - 1, b[0] + b[2] - 1) - std::max(a[0], b[0]) + 1);
    const float ih = std::max(0.0f, std::min(a[1] + a[3] - 1, b[1] + b[3] - 1) - std::max(a[1], b[1]) + 1);
    const float inter = iw * ih;
    return inter / (a[2] * a[3] + b[2] * b[3] - inter);
}

void GammaCorrection2(unsigned char* pixels, int count, float gamma) {
    if (!pixels || count <= 0) return;
    unsigned char table[256];
    for (int i = 0; i < 256; ++i) {
        const double v = std::round(255.0 * std::pow(i / 255.0, double(gamma)));
        table[i] = (unsigned char)(v != v ? 0 : std::min(255.0, std::max(0.0, v)));
    }
    for (int i = 0; i < count; ++i) pixels[i] = table[pixels[i]];
}

std::string num2gesture_lower(int type, int kind) {
    // GBK bytes of the names.
    switch (type) {
    case 1: return "\xcb\xab\xca\xd6\xb0\xae\xd0\xc4";  // two-hand heart
    case 2: return "\xb5\xa5\xca\xd6\xb0\xae\xd0\xc4";  // one-hand heart
    case 3: return "\xb5\xe3\xd4\xde";                  // thumbs up
    case 4: return "\xb9\xc4\xd5\xc6\xba\xcf";          // applause
    case 5: return kind == 7 ? "finger_start" : kind == 8 ? "fist" : "others";
    case 6: return kind == 8 ? "\xca\xd6\xd6\xb8" : "others";  // finger
    case 7: return "others";
    default: return "";
    }
}
