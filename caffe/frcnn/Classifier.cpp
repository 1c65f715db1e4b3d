#include "frcnn/Classifier.h"

#include <opencv2/core.hpp>

#include "bundle/BundleFile.h"
#include "bundle/BundleLoader.h"
#include "bundle/ModelKey.h"
#include "caffe/common.hpp"
#include "frcnn/DetectionParam.h"
#include "frcnn/ProposalLayer.h"
#include "frcnn/RegisterLayers.h"
#include "zrvk_log.h"

namespace caffe {
namespace frcnn {

Classifier::Classifier() {
    RegisterLayers();
    const detection::TestSettings s = detection::SnapshotTestSettings();
    m_means.assign(s.pixel_means, s.pixel_means + 3);
    Caffe::set_mode(Caffe::CPU);
}

Classifier::Classifier(const std::string& proto_path, const std::string& weights_path) : Classifier() {
    try {
        auto net = std::make_shared<Net<float>>(proto_path, TEST);
        net->CopyTrainedLayersFrom(weights_path);
        m_net = net;
    } catch (...) {
        ZLOGE("classifier: network files could not be loaded");
    }
}

int Classifier::init(std::string& path) {
    RegisterLayers();
    try {
        bundle::SecureBytes key;
        if (bundle::ModelKey(&key) != bundle::KeyResult::Ok) {
            ZLOGE("model bundle %s: no model key", path.c_str());
            return -1;
        }
        bundle::BundleContents contents;
        const bundle::BundleResult read = bundle::ReadBundle(path, key.data(), bundle::MaxBundleBytes(), &contents);
        key.clear();
        if (read != bundle::BundleResult::Ok) {
            ZLOGE("model bundle %s %s", path.c_str(), bundle::BundleResultText(read));
            return -1;
        }
        std::shared_ptr<Net<float>> net;
        std::string why;
        if (bundle::LoadNetFromMemory(contents.text, contents.weights, contents.weights_size, &net, &why) != 0) {
            ZLOGE("model bundle %s refused: %s", path.c_str(), why.c_str());
            return -1;
        }
        auto check = std::make_shared<bundle::NetCheck>(bundle::CurrentModelLimits());
        if (!check->CheckText(contents.text)) return -1;  // the loader has just passed the same check
        m_net = net;
        m_check = check;
        m_fitShapes.clear();
        ZLOGI("model bundle %s loaded", path.c_str());
        return 0;
    } catch (...) {
        ZLOGE("model bundle %s: out of memory", path.c_str());
        return -1;
    }
}

unsigned char* Classifier::hexStringToByteArray(char* text, int len) {
    return bundle::HexStringToByteArray(text, len);
}

bool Classifier::fits(const std::vector<bundle::Shape>& inputs) {
    if (!m_check) return true;
    if (inputs == m_fitShapes) return true;
    if (!m_check->WalkInputs(inputs)) return false;
    m_fitShapes = inputs;
    return true;
}

bool Classifier::preprocess(const cv::Mat& image, int input_index) {
    if (!m_net || input_index < 0 || input_index >= int(m_net->input_blobs().size()) || image.empty()) return false;
    cv::Mat values;
    image.convertTo(values, CV_32F);
    const int channels = values.channels(), rows = values.rows, cols = values.cols;
    Blob<float>* input = m_net->input_blobs()[input_index];
    input->Reshape(1, channels, rows, cols);
    float* out = input->mutable_cpu_data();
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) planes.emplace_back(rows, cols, CV_32F, out + size_t(c) * rows * cols);
    cv::split(values, planes);
    for (int c = 0; c < channels && c < 3; ++c) planes[c] -= m_means[c];
    return true;
}

bool Classifier::preprocess(const std::vector<float>& values, int input_index) {
    if (!m_net || values.empty() || input_index < 0 || input_index >= int(m_net->input_blobs().size())) return false;
    Blob<float>* input = m_net->input_blobs()[input_index];
    input->Reshape(1, int(values.size()), 1, 1);
    std::copy(values.begin(), values.end(), input->mutable_cpu_data());
    return true;
}

std::vector<boost::shared_ptr<Blob<float>>> Classifier::predict(std::vector<std::string> names) {
    std::vector<boost::shared_ptr<Blob<float>>> out;
    if (!m_net) return out;
    // Layer by layer: a proposal layer that keeps no box ends the pass, since
    // Caffe's standard layers divide by the row count (Softmax) on 0 rows.
    const int layers = int(m_net->layers().size());
    for (int i = 0; i < layers; ++i) {
        m_net->ForwardFromTo(i, i);
        if (dynamic_cast<ProposalLayerBase<float>*>(m_net->layers()[i].get()) &&
            m_net->top_vecs()[i][0]->count() == 0)
            return out;
    }
    for (const std::string& name : names) out.push_back(m_net->has_blob(name) ? m_net->blob_by_name(name) : nullptr);
    return out;
}

void Classifier::setparatem(float* values, int count, int extra) {
    if (m_net) m_net->setparatem(values, count, extra);
}

}  // namespace frcnn
}  // namespace caffe
