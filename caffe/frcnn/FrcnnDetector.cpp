#include "frcnn/FrcnnDetector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "frcnn/BoxFunctions.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/ProposalLayer.h"
#include "zrvk_log.h"

namespace caffe {
namespace frcnn {

namespace {

/* n, k of the three output blobs, or false when they do not fit together. */
bool OutputShapes(const Blob<float>* rois, const Blob<float>* prob, const Blob<float>* pred, int* n, int* k) {
    if (!rois || !prob || !pred) return false;
    if (prob->num_axes() < 2 || rois->num_axes() < 1) return false;
    *n = pred->num_axes() > 0 ? pred->shape(0) : 1;
    *k = prob->shape(1);
    if (*k < 2) return false;
    return rois->shape(0) == *n && rois->count() == int64_t(*n) * 5 && prob->shape(0) == *n &&
           prob->count() == int64_t(*n) * *k && pred->count() == int64_t(*n) * 4 * *k;
}

}  // namespace

Detector::Detector(std::string&) : m_classifier(std::make_shared<Classifier>()) {}

Detector::Detector(std::string& proto_path, std::string& weights_path)
    : m_classifier(std::make_shared<Classifier>(proto_path, weights_path)) {
    std::string why;
    m_ready = usable(&why);
    if (!m_ready && m_classifier->net()) ZLOGE("detector: network refused: %s", why.c_str());
}

bool Detector::usable(std::string* why) {
    const std::shared_ptr<Net<float>>& net = m_classifier->net();
    if (!net) return (*why = "no network"), false;
    if (net->input_blobs().size() < 2) return (*why = "the network has fewer than two inputs"), false;
    for (const char* name : {"rois", "cls_prob", "bbox_pred"})
        if (!net->has_blob(name)) return (*why = std::string("no blob ") + name), false;
    int n = 0, k = 0;
    if (!OutputShapes(net->blob_by_name("rois").get(), net->blob_by_name("cls_prob").get(),
                      net->blob_by_name("bbox_pred").get(), &n, &k))
        return (*why = "rois, cls_prob and bbox_pred are not n x 5, n x k and n x 4k"), false;
    const int64_t K = int64_t(detection::SnapshotTestSettings().anchors.size() / 4);
    for (size_t i = 0; i < net->layers().size(); ++i) {
        if (!dynamic_cast<ProposalLayerBase<float>*>(net->layers()[i].get())) continue;
        const std::vector<Blob<float>*>& b = net->bottom_vecs()[i];
        if (K == 0 || b.size() != 3 || b[0]->num_axes() != 4 || b[1]->num_axes() != 4 ||
            b[0]->shape(1) != 2 * K || b[1]->shape(1) != 4 * K || b[0]->shape(0) != 1 || b[1]->shape(0) != 1 ||
            b[0]->shape(2) != b[1]->shape(2) || b[0]->shape(3) != b[1]->shape(3) || b[2]->count() < 3)
            return (*why = "proposal bottoms do not fit the anchors"), false;
    }
    return true;
}

int Detector::init(std::string& bundle_path) {
    m_ready = false;
    if (m_classifier->init(bundle_path) != 0) return -1;
    std::string why;
    if (!usable(&why)) {
        ZLOGE("model bundle %s refused: %s", bundle_path.c_str(), why.c_str());
        return -1;
    }
    m_ready = true;
    return 0;
}

void Detector::setparatem(float* values, int count, int extra) {
    if (m_ready) m_classifier->setparatem(values, count, extra);
}

std::vector<BBox> Detector::predict(const cv::Mat& image) {
    std::vector<BBox> result;
    if (!m_ready || image.empty() || image.channels() != 3 || image.dims != 2) return result;
    const detection::TestSettings s = detection::SnapshotTestSettings();
    const int W = image.cols, H = image.rows;
    const float scale = get_scale_factor(W, H, int(s.short_side), int(s.max_size));
    const int cols = cv::saturate_cast<int>(double(W) * scale), rows = cv::saturate_cast<int>(double(H) * scale);
    if (!(scale > 0) || !std::isfinite(scale) || cols < 1 || rows < 1) return result;
    // Every input as it stands, the two this pass fills as they will be.
    std::vector<bundle::Shape> inputs;
    for (const Blob<float>* in : m_classifier->net()->input_blobs())
        inputs.emplace_back(in->shape().begin(), in->shape().end());
    inputs[0] = {1, 3, rows, cols};
    inputs[1] = {1, 3, 1, 1};
    if (!m_classifier->fits(inputs)) return result;

    cv::Mat resized;
    cv::resize(image, resized, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
    if (!m_classifier->preprocess(resized, 0) ||
        !m_classifier->preprocess(std::vector<float>{float(rows), float(cols), scale}, 1))
        return result;
    const auto blobs = m_classifier->predict({"rois", "cls_prob", "bbox_pred"});
    int n = 0, k = 0;
    if (blobs.size() != 3 || !OutputShapes(blobs[0].get(), blobs[1].get(), blobs[2].get(), &n, &k)) return result;
    const float* rois = blobs[0]->cpu_data();
    const float* prob = blobs[1]->cpu_data();
    const float* pred = blobs[2]->cpu_data();

    for (int c = 1; c < k; ++c) {
        std::vector<BBox> boxes;
        boxes.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            const Rect proposal(rois[5 * i + 1] / scale, rois[5 * i + 2] / scale, rois[5 * i + 3] / scale,
                                rois[5 * i + 4] / scale);
            const float* d = pred + size_t(i) * 4 * k + 4 * c;
            const Rect box = bbox_transform_inv(proposal, Rect(d[0], d[1], d[2], d[3]));
            BBox b;
            // Each coordinate to both bounds, so the box keeps a width >= 0.
            b.x1 = std::min(std::max(box.x1, 1.0f), float(W));
            b.y1 = std::min(std::max(box.y1, 1.0f), float(H));
            b.x2 = std::min(std::max(box.x2, 1.0f), float(W));
            b.y2 = std::min(std::max(box.y2, 1.0f), float(H));
            b.score = prob[size_t(i) * k + c];
            b.id = c;
            if (!std::isfinite(box.x1) || !std::isfinite(box.y1) || !std::isfinite(box.x2) ||
                !std::isfinite(box.y2) || std::isnan(b.score))
                continue;
            boxes.push_back(b);
        }
        std::stable_sort(boxes.begin(), boxes.end());
        std::vector<char> suppressed(boxes.size(), 0);
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (suppressed[i]) continue;
            if (boxes[i].score < s.score_thresh) break;
            const Rect a(boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2);
            for (size_t j = i + 1; j < boxes.size(); ++j)
                if (!suppressed[j] && get_iou(a, Rect(boxes[j].x1, boxes[j].y1, boxes[j].x2, boxes[j].y2)) > s.nms)
                    suppressed[j] = 1;
            result.push_back(boxes[i]);
        }
    }
    return result;
}

}  // namespace frcnn
}  // namespace caffe
