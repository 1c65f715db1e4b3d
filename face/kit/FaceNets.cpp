// The kit's networks. The detector and the two landmark networks are
// constructed (every weight set here from the renderer's geometry); the
// attribute and verification networks take their weights from their own
// fillers with a fixed seed.
#include <cmath>
#include <cstdio>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "caffe/net.hpp"
#include "frcnn/DetectionParam.h"
#include "frcnn/RegisterLayers.h"
#include "kit/BrightSquares.h"
#include "kit/FaceKit.h"
#include "kit/KitRandom.h"
#include "kit/RandomWeights.h"

namespace facekit {

namespace {

// ---- Detector geometry
//
// "mask" is a 4-pixel-cell map of the face's brightness: the mean of a cell
// over the three channels, through a steep sigmoid around kMaskLevel (the
// skin lies well above it, the background and the features below). The
// proposal scores of anchor a compare the mask inside an ellipse of the
// anchor's face size (the renderer's outline: 0.84 as wide as high) with a
// ring around its square: high only where a face of that size is centred.
// Constant size deltas turn the nine standard anchors into nine squares of
// the sides kDetectorSides. The head pools the mask over the proposal
// widened by half (12 x 12 bins, the proposal the central 8 x 8) and scores
// the same inside-against-ring contrast, so the best fitting proposal of a
// face scores highest and wins the suppression.
constexpr float kMaskLevel = 0.33f;
constexpr float kMaskSlope = 30.0f;
constexpr int kRpnKernel = 54;  // cells; centred on the anchor centre with pad 25 at stride 4
constexpr float kOutlineAspect = 0.84f;
constexpr int kPoolBins = 12;
constexpr float kHeadGain = 12.0f, kHeadOffset = 6.0f;

std::string DetectorText() {
    return R"(name: "zrvk_face_detector"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 280 dim: 400 } } }
layer { name: "im_info" type: "Input" top: "im_info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "bright" type: "Convolution" bottom: "data" top: "bright"
        convolution_param { num_output: 1 kernel_size: 4 stride: 4 } }
layer { name: "mask" type: "Sigmoid" bottom: "bright" top: "mask" }
layer { name: "rpn_cls_score" type: "Convolution" bottom: "mask" top: "rpn_cls_score"
        convolution_param { num_output: 18 kernel_size: 54 stride: 4 pad: 25 } }
layer { name: "rpn_bbox_pred" type: "Convolution" bottom: "mask" top: "rpn_bbox_pred"
        convolution_param { num_output: 36 kernel_size: 54 stride: 4 pad: 25 } }
layer { name: "proposal" type: "FrcnnProposal" bottom: "rpn_cls_score" bottom: "rpn_bbox_pred"
        bottom: "im_info" top: "rois" }
layer { name: "context" type: "InnerProduct" bottom: "rois" top: "context_rois"
        inner_product_param { num_output: 5 bias_term: false } }
layer { name: "roi_pool" type: "ROIPooling" bottom: "mask" bottom: "context_rois" top: "pool"
        roi_pooling_param { pooled_h: 12 pooled_w: 12 spatial_scale: 0.25 } }
layer { name: "cls_score" type: "InnerProduct" bottom: "pool" top: "cls_score"
        inner_product_param { num_output: 2 } }
layer { name: "cls_prob" type: "Softmax" bottom: "cls_score" top: "cls_prob" }
layer { name: "bbox_pred" type: "InnerProduct" bottom: "pool" top: "bbox_pred"
        inner_product_param { num_output: 8 } }
)";
}

// +1/n inside the outline, -1/n on the ring, 0 elsewhere, over a square
// grid of `cells` whose centre lies between the middle cells (or on one).
// `half` is the face's half side in cells, `ring` the ring's width.
void ContrastKernel(float* w, int cells, double half, double ring) {
    const double c = (cells - 1) / 2.0;
    int inner = 0, outer = 0;
    std::vector<int> kind(size_t(cells) * size_t(cells), 0);
    for (int v = 0; v < cells; ++v)
        for (int u = 0; u < cells; ++u) {
            const double du = u - c, dv = v - c;
            const double ex = du / (kOutlineAspect * half), ey = dv / half;
            int k = 0;
            if (ex * ex + ey * ey <= 1) {
                k = 1;
            } else if ((std::fabs(du) > half || std::fabs(dv) > half) && std::fabs(du) <= half + ring &&
                       std::fabs(dv) <= half + ring) {
                k = -1;
            }
            kind[size_t(v) * size_t(cells) + size_t(u)] = k;
            inner += k == 1;
            outer += k == -1;
        }
    for (size_t i = 0; i < kind.size(); ++i)
        w[i] = kind[i] == 1 ? float(1.0 / inner) : kind[i] == -1 ? float(-1.0 / outer) : 0.0f;
}

// The mask as the network computes it, cell by cell, for an image that is
// already the network's input (no resize).
cv::Mat1d MaskOf(const cv::Mat& bgr) {
    cv::Mat1d out(bgr.rows / 4, bgr.cols / 4);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Scalar m = cv::mean(bgr(cv::Rect(4 * x, 4 * y, 4, 4)));
            const double level = (m[0] + m[1] + m[2]) / (3 * 255.0);
            out(y, x) = 1 / (1 + std::exp(-kMaskSlope * (level - kMaskLevel)));
        }
    return out;
}

struct Moments {
    double mass = 0, mx = 0, my = 0;  // sums of mask, mask x du, mask x dv (cells)
};

// The mask moments of faces of detection side `side` whose box is centred on
// an anchor centre, over the window of half side `reach` cells, averaged
// over a few textures.
Moments CentredFaceMoments(float side, double reach) {
    const cv::Size size(400, 280);  // scaled by 1 in the test pass
    const int cx = 12, cy = 8;      // the anchor cell
    Moments out;
    const int textures = 4;
    for (uint32_t t = 1; t <= uint32_t(textures); ++t) {
        const double px = 16 * cx + 7.5, py = 16 * cy + 7.5;
        FaceState f;
        f.eye_mouth = side * 0.48f;
        f.eye_centre = {float(px), float(py - (2.0 / 3) * f.eye_mouth)};
        f.texture = t;
        const cv::Mat1d mask = MaskOf(FaceRenderer(t).Render(size, {f}));
        const double c = (kRpnKernel - 1) / 2.0;
        for (int v = 0; v < kRpnKernel; ++v)
            for (int u = 0; u < kRpnKernel; ++u) {
                const double du = u - c, dv = v - c;
                const int x = 4 * cx - 25 + u, y = 4 * cy - 25 + v;
                if (std::fabs(du) > reach || std::fabs(dv) > reach || x < 0 || y < 0 || x >= mask.cols || y >= mask.rows)
                    continue;
                out.mass += mask(y, x) / textures;
                out.mx += mask(y, x) * du / textures;
                out.my += mask(y, x) * dv / textures;
            }
    }
    return out;
}

NetFiles MakeDetector() {
    caffe::frcnn::RegisterLayers();
    caffe::kit::LoadStandardParam();
    caffe::Net<float> net(DetectorText(), caffe::TEST, nullptr, nullptr);
    auto blob = [&](const char* layer, int i) -> caffe::Blob<float>& { return *net.layer_by_name(layer)->blobs()[i]; };
    auto zero = [](caffe::Blob<float>& b) { std::fill(b.mutable_cpu_data(), b.mutable_cpu_data() + b.count(), 0.0f); };

    // mask = sigmoid(slope (mean / 255 - level)); the input has the pixel means subtracted.
    {
        caffe::Blob<float>& w = blob("bright", 0);
        std::fill(w.mutable_cpu_data(), w.mutable_cpu_data() + w.count(), kMaskSlope / (48 * 255.0f));
        const float* means = detection::DetectionParam::pixel_means;
        const float m = (means[0] + means[1] + means[2]) / (3 * 255.0f);
        blob("bright", 1).mutable_cpu_data()[0] = kMaskSlope * (m - kMaskLevel);
    }
    // Proposal scores and deltas per anchor.
    {
        caffe::Blob<float>& w = blob("rpn_cls_score", 0);
        zero(w);
        zero(blob("rpn_cls_score", 1));
        caffe::Blob<float>& dw = blob("rpn_bbox_pred", 0);
        caffe::Blob<float>& db = blob("rpn_bbox_pred", 1);
        zero(dw);
        zero(db);
        for (int a = 0; a < kDetectorAnchors; ++a) {
            const double half = kDetectorSides[a] / 8.0;  // cells of 4 px
            const double ring = std::max(1.5, 0.3 * half);
            ContrastKernel(w.mutable_cpu_data() + w.offset(kDetectorAnchors + a), kRpnKernel, half, ring);
            const float* anchor = caffe::kit::kAnchors + 4 * a;
            const float aw = anchor[2] - anchor[0] + 1, ah = anchor[3] - anchor[1] + 1;
            db.mutable_cpu_data()[4 * a + 2] = std::log(kDetectorSides[a] / aw);
            db.mutable_cpu_data()[4 * a + 3] = std::log(kDetectorSides[a] / ah);
            // Centre deltas: the mask's first moments over the anchor's
            // window, divided by the mass a face of this size has there,
            // less the moments a centred face shows (its features are not
            // symmetric top to bottom).
            const Moments centred = CentredFaceMoments(kDetectorSides[a], half + ring);
            const double c = (kRpnKernel - 1) / 2.0;
            for (int v = 0; v < kRpnKernel; ++v)
                for (int u = 0; u < kRpnKernel; ++u) {
                    const double du = u - c, dv = v - c;
                    if (std::fabs(du) > half + ring || std::fabs(dv) > half + ring) continue;
                    dw.mutable_cpu_data()[dw.offset(4 * a + 0, 0, v, u)] = float(4 * du / (centred.mass * aw));
                    dw.mutable_cpu_data()[dw.offset(4 * a + 1, 0, v, u)] = float(4 * dv / (centred.mass * ah));
                }
            db.mutable_cpu_data()[4 * a + 0] = float(-4 * centred.mx / (centred.mass * aw));
            db.mutable_cpu_data()[4 * a + 1] = float(-4 * centred.my / (centred.mass * ah));
        }
    }
    // The proposal widened by half about its centre, for the head's context.
    {
        caffe::Blob<float>& w = blob("context", 0);
        zero(w);
        float* v = w.mutable_cpu_data();
        auto at = [&](int o, int i) -> float& { return v[o * 5 + i]; };
        at(0, 0) = 1;
        at(1, 1) = 1.25f, at(1, 3) = -0.25f;
        at(2, 2) = 1.25f, at(2, 4) = -0.25f;
        at(3, 1) = -0.25f, at(3, 3) = 1.25f;
        at(4, 2) = -0.25f, at(4, 4) = 1.25f;
    }
    // Head: background logit 0, face logit gain (inside - ring) - offset.
    {
        caffe::Blob<float>& w = blob("cls_score", 0);
        zero(w);
        zero(blob("cls_score", 1));
        ContrastKernel(w.mutable_cpu_data() + kPoolBins * kPoolBins, kPoolBins, kPoolBins / 3.0, kPoolBins / 6.0);
        for (int i = 0; i < kPoolBins * kPoolBins; ++i) w.mutable_cpu_data()[kPoolBins * kPoolBins + i] *= kHeadGain;
        blob("cls_score", 1).mutable_cpu_data()[1] = -kHeadOffset;
        zero(blob("bbox_pred", 0));
        zero(blob("bbox_pred", 1));
    }
    caffe::NetParameter param;
    net.ToProto(&param, false);
    NetFiles f;
    f.text = DetectorText();
    param.SerializeToString(&f.weights);
    return f;
}

// ---- Landmark networks

constexpr int kCrop = 60;
const cv::Rect kMouthWindow(24, 34, 13, 9);   // x 24..36, y 34..42 of the crop
const cv::Rect kCentreWindow(20, 18, 21, 15); // x 20..40, y 18..32, between the eyes and the mouth

// Caffe lists a network's outputs by name, so the landmark blob's name sorts
// before "fc6_face": the runner takes the first output as the landmarks.
std::string LandmarkText(const char* name) {
    char text[1024];
    std::snprintf(text, sizeof text, R"(name: "%s"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 1 dim: 60 dim: 60 } } }
layer { name: "fc5_landmarks" type: "InnerProduct" bottom: "data" top: "fc5_landmarks"
        inner_product_param { num_output: 202 } }
layer { name: "fc6_face" type: "InnerProduct" bottom: "data" top: "fc6_face"
        inner_product_param { num_output: 2 } }
)",
                  name);
    return text;
}

double WindowMean(const cv::Mat& grey, const cv::Rect& r) { return cv::mean(grey(r))[0]; }

// Window means measured on the renderer's own crops: the mouth window shut
// and open, the centre window on faces and on the background alone.
struct Calibration {
    double mouth_shut = 0, mouth_open = 0, centre_face = 0, centre_background = 0;
    // First moments of the crop about its middle, for the centred face and
    // their change per pixel of shift (x and y).
    double mx = 0, my = 0, gain_x = 0, gain_y = 0;
    // How much an open mouth (same place) changes those moments.
    double open_mx = 0, open_my = 0;
};

// Sum of (x - 29.5) I and (y - 29.5) I over a crop.
cv::Point2d CropMoments(const cv::Mat& grey) {
    cv::Point2d m(0, 0);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) {
            const double v = grey.at<unsigned char>(y, x);
            m.x += (x - 29.5) * v;
            m.y += (y - 29.5) * v;
        }
    return m;
}

Calibration Calibrate() {
    Calibration c;
    const FaceRenderer renderer(1);
    const int textures = 8;
    for (uint32_t t = 1; t <= uint32_t(textures); ++t) {
        FaceState f;
        f.eye_centre = {30, 14};
        f.eye_mouth = 24;
        f.texture = t;
        const cv::Mat shut = renderer.RenderGrey({kCrop, kCrop}, {f});
        f.mouth_open = 1;
        const cv::Mat open = renderer.RenderGrey({kCrop, kCrop}, {f});
        c.mouth_shut += WindowMean(shut, kMouthWindow) / textures;
        c.mouth_open += WindowMean(open, kMouthWindow) / textures;
        c.centre_face += WindowMean(shut, kCentreWindow) / textures;
        const cv::Point2d centred = CropMoments(shut), opened = CropMoments(open);
        c.mx += centred.x / textures;
        c.my += centred.y / textures;
        c.open_mx += (opened.x - centred.x) / textures;
        c.open_my += (opened.y - centred.y) / textures;
        for (int axis = 0; axis < 2; ++axis) {
            FaceState moved = f;
            moved.mouth_open = 0;
            (axis ? moved.eye_centre.y : moved.eye_centre.x) += 2;
            const cv::Point2d plus = CropMoments(renderer.RenderGrey({kCrop, kCrop}, {moved}));
            (axis ? moved.eye_centre.y : moved.eye_centre.x) -= 4;
            const cv::Point2d minus = CropMoments(renderer.RenderGrey({kCrop, kCrop}, {moved}));
            (axis ? c.gain_y : c.gain_x) += (axis ? plus.y - minus.y : plus.x - minus.x) / 4 / textures;
        }
        const FaceRenderer other(t);
        c.centre_background += WindowMean(other.RenderGrey({kCrop, kCrop}, {}), kCentreWindow) / textures;
    }
    return c;
}

void AddWindow(float* row, const cv::Rect& r, float value) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) row[y * kCrop + x] += value;
}

void SetWindow(float* row, const cv::Rect& r, float value) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) row[y * kCrop + x] = value;
}

NetFiles MakeLandmarkNet(const char* name) {
    const std::string text = LandmarkText(name);
    caffe::Net<float> net(text, caffe::TEST, nullptr, nullptr);
    caffe::Blob<float>& w = *net.layer_by_name("fc5_landmarks")->blobs()[0];
    caffe::Blob<float>& b = *net.layer_by_name("fc5_landmarks")->blobs()[1];
    caffe::Blob<float>& fw = *net.layer_by_name("fc6_face")->blobs()[0];
    caffe::Blob<float>& fb = *net.layer_by_name("fc6_face")->blobs()[1];
    for (caffe::Blob<float>* x : {&w, &b, &fw, &fb}) std::fill(x->mutable_cpu_data(), x->mutable_cpu_data() + x->count(), 0.0f);

    const std::vector<float> shape = CanonicalNetworkValues();
    const Calibration c = Calibrate();
    // Every landmark follows the face's shift in the crop, measured by the
    // crop's first moments: v = canonical + (moment - centred moment) / gain,
    // in the network's units (a crop pixel is 1/30).
    for (int i = 0; i < 95; ++i)
        for (int axis = 0; axis < 2; ++axis) {
            const int row = 2 * i + axis;
            const double gain = (axis ? c.gain_y : c.gain_x) * 30;
            float* wr = w.mutable_cpu_data() + w.offset(row);
            for (int y = 0; y < kCrop; ++y)
                for (int x = 0; x < kCrop; ++x) wr[y * kCrop + x] = float(((axis ? y : x) - 29.5) / gain);
            b.mutable_cpu_data()[row] = float(shape[size_t(row)] - (axis ? c.my : c.mx) / gain);
            // An open mouth darkens the lower face; its share of the moments
            // (openness read from the mouth window) is not a shift.
            const double k = (axis ? c.open_my : c.open_mx) / gain / (c.mouth_shut - c.mouth_open);
            AddWindow(wr, kMouthWindow, float(k / double(kMouthWindow.area())));
            b.mutable_cpu_data()[row] -= float(k * c.mouth_shut);
        }
    // Mid-lips: v = shut position -+ travel x (shut mean - mean) / (shut mean - open mean).
    const double n = double(kMouthWindow.area());
    const double B = 3.0 / 30.0 / (c.mouth_shut - c.mouth_open);
    const int rows[2] = {2 * 89 + 1, 2 * 93 + 1};
    const double sign[2] = {1, -1};  // the upper lip rises (smaller y) as the window darkens
    for (int k = 0; k < 2; ++k) {
        AddWindow(w.mutable_cpu_data() + w.offset(rows[k]), kMouthWindow, float(sign[k] * B / n));
        b.mutable_cpu_data()[rows[k]] -= float(sign[k] * B * c.mouth_shut);
    }
    // Face score: b - a = gain (mean - midway), +8 at the faces' mean.
    const double mid = 0.5 * (c.centre_face + c.centre_background);
    const double gain = 8.0 / (c.centre_face - mid);
    const double m = double(kCentreWindow.area());
    SetWindow(fw.mutable_cpu_data() + fw.offset(0), kCentreWindow, float(-0.5 * gain / m));
    SetWindow(fw.mutable_cpu_data() + fw.offset(1), kCentreWindow, float(0.5 * gain / m));
    fb.mutable_cpu_data()[0] = float(0.5 * gain * mid);
    fb.mutable_cpu_data()[1] = float(-0.5 * gain * mid);

    caffe::NetParameter param;
    net.ToProto(&param, false);
    NetFiles f;
    f.text = text;
    param.SerializeToString(&f.weights);
    return f;
}

NetFiles Seeded(const std::string& text, uint32_t seed) {
    NetFiles f;
    f.text = text;
    std::string why;
    if (!caffe::kit::MakeWeights(text, seed, &f.weights, &why)) {
        std::fprintf(stderr, "face kit: network refused: %s\n", why.c_str());
        f.weights.clear();
    }
    return f;
}

}  // namespace

NetFiles DetectorNet() { return MakeDetector(); }
NetFiles TrackNet() { return MakeLandmarkNet("zrvk_face_track"); }
NetFiles PointsNet() { return MakeLandmarkNet("zrvk_face_points"); }

NetFiles AttributeNet(uint32_t seed) {
    return Seeded(R"(name: "zrvk_face_attributes"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 128 dim: 128 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 12 kernel_size: 5 stride: 2 pad: 2
                            weight_filler { type: "gaussian" std: 0.004 } bias_filler { type: "constant" } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: MAX kernel_size: 4 stride: 4 } }
layer { name: "conv2" type: "Convolution" bottom: "pool1" top: "conv2"
        convolution_param { num_output: 16 kernel_size: 3 stride: 2 pad: 1
                            weight_filler { type: "xavier" } bias_filler { type: "constant" } } }
layer { name: "relu2" type: "ReLU" bottom: "conv2" top: "conv2" }
layer { name: "gender_fc" type: "InnerProduct" bottom: "conv2" top: "gender_fc"
        inner_product_param { num_output: 2 weight_filler { type: "xavier" } } }
layer { name: "gender_class" type: "Softmax" bottom: "gender_fc" top: "gender_class" }
layer { name: "beauty_fc" type: "InnerProduct" bottom: "conv2" top: "beauty_fc"
        inner_product_param { num_output: 10 weight_filler { type: "xavier" } } }
layer { name: "beauty_class" type: "Softmax" bottom: "beauty_fc" top: "beauty_class" }
layer { name: "age_fc" type: "InnerProduct" bottom: "conv2" top: "age_fc"
        inner_product_param { num_output: 80 weight_filler { type: "xavier" } } }
layer { name: "age_class" type: "Softmax" bottom: "age_fc" top: "age_class" }
)",
                  seed);
}

NetFiles VerifyNet(uint32_t seed) {
    // Random local filters, pooled, then a random projection of the pooled
    // values less their mean over the renderer's aligned faces: what every
    // face shares cancels, so faces compare by their own texture.
    const std::string text = R"(name: "zrvk_face_verify"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 144 dim: 144 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 16 kernel_size: 5 stride: 2 pad: 2
                            weight_filler { type: "gaussian" std: 0.02 } bias_filler { type: "constant" } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool0" type: "Pooling" bottom: "conv1" top: "pool0" pooling_param { pool: AVE kernel_size: 12 stride: 12 } }
layer { name: "pool1" type: "InnerProduct" bottom: "pool0" top: "pool1"
        inner_product_param { num_output: 128 weight_filler { type: "gaussian" std: 0.05 } } }
)";
    NetFiles f = Seeded(text, seed ^ 0x5A5Au);
    if (f.weights.empty()) return f;
    caffe::NetParameter param;
    if (!param.ParseFromString(f.weights)) return NetFiles{text, {}};
    caffe::Net<float> net(text, caffe::TEST, nullptr, nullptr);
    net.CopyTrainedLayersFrom(param);
    // Filters without a mean answer texture and edges, not the level of a
    // smooth background.
    {
        caffe::Blob<float>& w = *net.layer_by_name("conv1")->blobs()[0];
        const int n = w.count() / w.shape(0);
        for (int o = 0; o < w.shape(0); ++o) {
            float* v = w.mutable_cpu_data() + o * n;
            double sum = 0;
            for (int i = 0; i < n; ++i) sum += v[i];
            for (int i = 0; i < n; ++i) v[i] -= float(sum / n);
        }
    }
    // The mean pooled values over aligned faces as the verification crop
    // shows them: eyes at (72, 49), eye-mouth 45 px, black beside the
    // 122-px face window, the verification means subtracted.
    const caffe::Blob<float>& pooled = *net.blob_by_name("pool0");
    std::vector<double> mean(size_t(pooled.count()), 0.0);
    const int faces = 16;
    const double means[3] = {104.008, 116.669, 122.675};
    for (int t = 1; t <= faces; ++t) {
        FaceState face;
        face.eye_centre = {72, 49.3f};
        face.eye_mouth = 45.3f;
        face.texture = uint32_t(1000 + t);
        cv::Mat crop = FaceRenderer(uint32_t(t)).Render({144, 144}, {face});
        crop.colRange(0, 11).setTo(cv::Scalar::all(0));
        crop.colRange(133, 144).setTo(cv::Scalar::all(0));
        float* in = net.input_blobs()[0]->mutable_cpu_data();
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 144; ++y)
                for (int x = 0; x < 144; ++x)
                    in[(c * 144 + y) * 144 + x] = float(crop.at<cv::Vec3b>(y, x)[c] - means[c]);
        net.Forward();
        for (int i = 0; i < pooled.count(); ++i) mean[size_t(i)] += pooled.cpu_data()[i] / faces;
    }
    caffe::Blob<float>& w = *net.layer_by_name("pool1")->blobs()[0];
    caffe::Blob<float>& b = *net.layer_by_name("pool1")->blobs()[1];
    // Only the pooled cells inside the face count: the background around it
    // says nothing about whose face it is.
    const int channels = pooled.shape(1), rows = pooled.shape(2), cols = pooled.shape(3);
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double cx = (x + 0.5) * 144.0 / cols, cy = (y + 0.5) * 144.0 / rows;
                const double ex = (cx - 72) / 32.0, ey = (cy - 79.5) / 38.0;  // the outline, a little inside
                if (ex * ex + ey * ey <= 1) continue;
                const int i = (c * rows + y) * cols + x;
                for (int o = 0; o < w.shape(0); ++o) w.mutable_cpu_data()[o * w.shape(1) + i] = 0;
            }
    for (int o = 0; o < w.shape(0); ++o) {
        double sum = 0;
        for (int i = 0; i < w.shape(1); ++i) sum += double(w.cpu_data()[o * w.shape(1) + i]) * mean[size_t(i)];
        b.mutable_cpu_data()[o] = float(-sum);
    }
    caffe::NetParameter out;
    net.ToProto(&out, false);
    f.weights.clear();
    out.SerializeToString(&f.weights);
    return f;
}

}  // namespace facekit
