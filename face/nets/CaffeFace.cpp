/*
 * Runs a Caffe network over face images in three kinds of pass: tracking, attributes and feature
 * extraction. A network comes from a bundle or from plain files, and its input shape is cached at
 * once because the later size checks rely on it. A pass writes the image straight into the input
 * blob's memory, runs the network and copies the outputs into vectors, which stay empty on
 * failure. The Check methods test the shapes a pass needs without running the network.
 */
#include "nets/CaffeFace.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bundle/BundleLoader.h"
#include "bundle/ModelKey.h"
#include "caffe/common.hpp"
#include "zrvk_log.h"

namespace caffe {

namespace {

/* Dimension `axis` of a blob, 1 where it has fewer axes. */
int AxisOr1(const Blob<float>& blob, int axis) { return blob.num_axes() > axis ? blob.shape(axis) : 1; }

// The size is found by seeking to the end, and one over the bundle limit is refused before any
// memory is taken for it. An empty file succeeds with an empty string, skipping the read.
bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || uint64_t(size) > bundle::MaxBundleBytes()) return false;
    in.seekg(0, std::ios::beg);
    out->assign(size_t(size), '\0');
    return size == 0 || bool(in.read(&(*out)[0], size));
}

}  // namespace

CaffeFace::CaffeFace() = default;

CaffeFace::CaffeFace(const std::string& net_text_path, const std::string& weights_path) {
    // The files go through the same checks as a bundle's contents: Caffe's
    // own file readers abort on a file they cannot read.
    Caffe::set_mode(Caffe::CPU);
    std::string text, weights;
    if (!ReadFile(net_text_path, &text) || !ReadFile(weights_path, &weights)) {
        ZLOGE("face network: network files cannot be read");
        return;
    }
    // Loaded into a local pointer, so a refused file leaves the object without a network and the
    // passes report that instead of running.
    std::shared_ptr<Net<float>> net;
    std::string why;
    if (bundle::LoadNetFromMemory(text, reinterpret_cast<const unsigned char*>(weights.data()),
                                  (long long)weights.size(), &net, &why) != 0) {
        ZLOGE("face network: network files refused: %s", why.c_str());
        return;
    }
    m_net = net;
    readInputShape();
}

CaffeFace::~CaffeFace() = default;

int CaffeFace::init(const std::string& bundle_path) {
    // The loader works on a copy of the pointer: if it fails, the network in use and its cached
    // shape stay as they were.
    std::shared_ptr<Net<float>> net = m_net;
    if (bundle::LoadNetFromBundle(bundle_path, &net) != 0) return -1;
    m_net = net;
    // Has to come before the mean is rebuilt, since SetMean sizes its image from these values.
    readInputShape();
    // A mean image of the old network's size would refuse every image.
    if (!m_meanImage.empty()) SetMean(m_means);
    // Forgets the last fault, so that the new network's first one is logged even if it is the
    // same.
    m_lastFault = nullptr;
    return 0;
}

unsigned char* CaffeFace::hexStringToByteArray(char* text, int len) {
    return bundle::HexStringToByteArray(text, len);
}

void CaffeFace::readInputShape() {
    // Zeroed first, so that without an input the range checks elsewhere refuse to run. Axes are
    // read as item, channel, height, width: a shape of 1x3x48x64 gives 3 channels, height 48 and
    // width 64, while 1x10 gives 10 channels of 1x1.
    m_inputWidth = m_inputHeight = m_inputChannels = 0;
    if (!m_net || m_net->input_blobs().empty()) return;
    const Blob<float>& input = *m_net->input_blobs()[0];
    m_inputChannels = AxisOr1(input, 1);
    m_inputHeight = AxisOr1(input, 2);
    m_inputWidth = AxisOr1(input, 3);
}

// Compares the pointers and not the text, and keeps the pointer afterwards, so `why` must be a
// string that outlives the call, such as a literal. A successful pass does not reset it; init
// does.
void CaffeFace::note(const char* pass, const char* why) const {
    // One line per change of fault: a wrong network fails every frame alike.
    if (why == m_lastFault) return;
    m_lastFault = why;
    ZLOGE("face network: %s: %s", pass, why);
}

// An empty name selects the network's first output. The result has at least `need` values, which
// lets callers copy a fixed number without checking again. The blob still belongs to the network,
// and m_net must be set before the call.
const Blob<float>* CaffeFace::output(const std::string& name, int need, const char* pass) const {
    const Blob<float>* blob = nullptr;
    if (name.empty()) {
        if (!m_net->output_blobs().empty()) blob = m_net->output_blobs()[0];
    } else if (m_net->has_blob(name)) {
        blob = m_net->blob_by_name(name).get();
    }
    if (!blob) {
        note(pass, name.empty() ? "network has no output" : "an output blob is missing");
        return nullptr;
    }
    if (blob->count() < need) {
        note(pass, "an output blob is shorter than the pass reads");
        return nullptr;
    }
    return blob;
}

// Builds an image of the input's size filled with one constant per channel. Channels without a
// mean get 0 and surplus means are ignored: {127.5} on a three-channel input subtracts 127.5 from
// the first channel and nothing from the others. Without a usable input the image stays empty, and
// preprocessing then subtracts nothing.
void CaffeFace::SetMean(const std::vector<float>& means) {
    m_means = means;
    m_meanImage.release();
    if (!m_net || m_inputWidth < 1 || m_inputHeight < 1) return;
    const int channels = m_inputChannels == 3 ? 3 : 1;
    cv::Scalar value = cv::Scalar::all(0);
    for (int c = 0; c < channels && c < int(means.size()); ++c) value[c] = means[c];
    m_meanImage = cv::Mat(m_inputHeight, m_inputWidth, CV_32FC(channels), value);
}

// Appends one matrix header per channel over the input blob's own memory, so writing to them fills
// the network's input without a copy. They become invalid if the blob is reallocated, so wrap
// after any reshape. Nothing is appended when the input is unusable, which callers detect by the
// empty vector.
void CaffeFace::WrapInputLayer(std::vector<cv::Mat>* input_channels) {
    if (!input_channels || !m_net || m_net->input_blobs().empty()) return;
    Blob<float>* input = m_net->input_blobs()[0];
    const int channels = AxisOr1(*input, 1);
    // Worked out in 64 bits so that large sides cannot overflow. For a 40x40 input a plane is 1600
    // values, and channel 2 starts at value 3200.
    const int64_t plane = int64_t(m_inputWidth) * m_inputHeight;
    if (m_inputWidth < 1 || m_inputHeight < 1 || plane * channels > input->count()) return;
    float* data = input->mutable_cpu_data();
    for (int c = 0; c < channels; ++c)
        input_channels->emplace_back(m_inputHeight, m_inputWidth, CV_32FC1, data + plane * c);
}

// Turns OpenCV's exceptions into a plain false, so a caller handles an unconvertible image like
// one that does not fit.
bool CaffeFace::Preprocess(const cv::Mat& image, std::vector<cv::Mat>* input_channels) {
    try {
        return preprocess(image, input_channels);
    } catch (const cv::Exception& e) {
        // An image OpenCV cannot convert (its depth, its channels).
        ZLOGE("face network: image not prepared: %s", e.what());
        return false;
    }
}

bool CaffeFace::preprocess(const cv::Mat& image, std::vector<cv::Mat>* input_channels) {
    if (!m_net || !input_channels || image.empty() || m_inputWidth < 1 || m_inputHeight < 1) return false;
    cv::Mat sample;
    // Colour images are taken as BGR or BGRA. Pairs not listed pass through unchanged; a
    // two-channel image for a three-channel input is then refused below, where planes and channels
    // are counted.
    const int have = image.channels(), want = m_inputChannels;
    if (have == 4 && want == 1)
        cv::cvtColor(image, sample, cv::COLOR_BGRA2GRAY);
    else if (have == 4 && want == 3)
        cv::cvtColor(image, sample, cv::COLOR_BGRA2BGR);
    else if (have == 3 && want == 1)
        cv::cvtColor(image, sample, cv::COLOR_BGR2GRAY);
    else if (have == 1 && want == 3)
        cv::cvtColor(image, sample, cv::COLOR_GRAY2BGR);
    else
        sample = image;

    const cv::Size size(m_inputWidth, m_inputHeight);
    cv::Mat resized;
    if (sample.size() != size)
        cv::resize(sample, resized, size);
    else
        resized = sample;
    // A separate matrix, because `resized` may still share the caller's pixels and the mean is
    // subtracted in place. The conversion does not rescale: 8-bit pixels keep their range of 0 to
    // 255.
    cv::Mat values;
    resized.convertTo(values, CV_32F);
    if (!m_meanImage.empty()) {
        if (m_meanImage.size() != values.size() || m_meanImage.type() != values.type()) return false;
        cv::subtract(values, m_meanImage, values);
    }

    // The planes must be the wrapped input itself: a plane of another size
    // or type would be reallocated by the split and the network would never
    // see the image.
    std::vector<cv::Mat>& planes = *input_channels;
    if (int(planes.size()) != values.channels()) return false;
    std::vector<const uchar*> before;
    for (const cv::Mat& p : planes) {
        if (p.size() != size || p.type() != CV_32FC1) return false;
        before.push_back(p.data);
    }
    cv::split(values, planes.data());
    for (size_t i = 0; i < planes.size(); ++i)
        if (planes[i].data != before[i]) return false;
    return true;
}

// Returns the tracking values first and the face scores second, or nothing at all. The crop must
// already be grey and of the input's exact size, as this pass neither resizes nor subtracts a
// mean.
std::vector<std::vector<float>> CaffeFace::forwardtrack(const cv::Mat& image, int, int, int) {
    static const char* kPass = "tracking pass";
    std::vector<std::vector<float>> result;
    if (!m_net || m_net->input_blobs().empty()) {
        note(kPass, "no network");
        return result;
    }
    if (image.type() != CV_8UC1 || image.cols != m_inputWidth || image.rows != m_inputHeight) {
        note(kPass, "the crop is not a grey image of the input size");
        return result;
    }
    Blob<float>* input = m_net->input_blobs()[0];
    if (m_inputChannels != 1 || int64_t(image.rows) * image.cols > input->count()) {
        note(kPass, "the network's input is not one grey plane");
        return result;
    }
    try {
        float* in = input->mutable_cpu_data();
        for (int i = 0; i < image.rows; ++i) {
            // Fetched row by row because a matrix may have padding between rows, while the blob is
            // packed: with 40 columns, row 2 goes to value 80.
            const uchar* row = image.ptr<uchar>(i);
            float* dst = in + size_t(i) * image.cols;
            for (int j = 0; j < image.cols; ++j) dst[j] = row[j];
        }
        m_net->Forward();
        const Blob<float>* points = output(std::string(), kTrackValues, kPass);
        const Blob<float>* face = output("fc6_face", kFaceScoreValues, kPass);
        // Both outputs are checked before either is copied, so the result never holds just one of
        // them.
        if (!points || !face) return result;
        result.emplace_back(points->cpu_data(), points->cpu_data() + kTrackValues);
        result.emplace_back(face->cpu_data(), face->cpu_data() + kFaceScoreValues);
    } catch (const std::exception& e) {
        ZLOGE("face network: %s failed: %s", kPass, e.what());
        result.clear();
    }
    return result;
}

// Returns gender, beauty and age values in that order, which callers must index by. Unlike the
// tracking pass it goes through Preprocess, so size and channel count are adapted and the mean
// applies.
std::vector<std::vector<float>> CaffeFace::forwardfaceatr(const cv::Mat& image, int, int, int) {
    static const char* kPass = "attribute pass";
    std::vector<std::vector<float>> result;
    if (!m_net) {
        note(kPass, "no network");
        return result;
    }
    try {
        std::vector<cv::Mat> channels;
        WrapInputLayer(&channels);
        if (channels.empty() || !Preprocess(image, &channels)) {
            note(kPass, "the image does not fit the network's input");
            return result;
        }
        m_net->Forward();
        const Blob<float>* gender = output("gender_class", kGenderValues, kPass);
        const Blob<float>* beauty = output("beauty_class", kBeautyValues, kPass);
        const Blob<float>* age = output("age_class", kAgeValues, kPass);
        if (!gender || !beauty || !age) return result;
        result.emplace_back(gender->cpu_data(), gender->cpu_data() + kGenderValues);
        result.emplace_back(beauty->cpu_data(), beauty->cpu_data() + kBeautyValues);
        result.emplace_back(age->cpu_data(), age->cpu_data() + kAgeValues);
    } catch (const std::exception& e) {
        ZLOGE("face network: %s failed: %s", kPass, e.what());
        result.clear();
    }
    return result;
}

// Resizes the caller's own image, which keeps the new size after the call. On failure `features`
// is left empty.
void CaffeFace::ExtractFeatures(cv::Mat& image, const std::string& blob_name, std::vector<float>* features) {
    static const char* kPass = "feature pass";
    if (!features) return;
    features->clear();
    if (!m_net) {
        note(kPass, "no network");
        return;
    }
    if (!m_net->has_blob("data") || image.empty()) {
        note(kPass, image.empty() ? "empty image" : "the network has no blob \"data\"");
        return;
    }
    try {
        const Blob<float>& data = *m_net->blob_by_name("data");
        const int width = data.num_axes() == 4 ? data.shape(3) : 1;
        const int height = data.num_axes() == 4 ? data.shape(2) : 1;
        cv::resize(image, image, cv::Size(width, height));
        // Must precede the wrapping below, since a reshape may move the memory the headers would
        // point to.
        m_net->Reshape();
        std::vector<cv::Mat> channels;
        WrapInputLayer(&channels);
        if (channels.empty() || !Preprocess(image, &channels)) {
            note(kPass, "the image does not fit the network's input");
            return;
        }
        m_net->Forward();
        if (!m_net->has_blob(blob_name)) {
            note(kPass, "the feature blob is missing");
            return;
        }
        const Blob<float>& blob = *m_net->blob_by_name(blob_name);
        // Only the first item is copied. A 2x256x1x1 blob has 512 values in 2 items, so 256 are
        // returned; a blob with fewer than four axes counts as one item and is returned whole.
        const int items = blob.num_axes() >= 4 ? blob.shape(0) : 1;
        if (items < 1 || blob.count() < items) {
            note(kPass, "the feature blob holds no item");
            return;
        }
        const int per_item = blob.count() / items;
        features->assign(blob.cpu_data(), blob.cpu_data() + per_item);
    } catch (const std::exception& e) {
        ZLOGE("face network: %s failed: %s", kPass, e.what());
        features->clear();
    }
}

// Returns 0 if forwardtrack can find the input and outputs it needs, else -1. The count must equal
// width times height exactly, so an input holding several items is refused here.
int CaffeFace::CheckForwardTrack() const {
    static const char* kPass = "tracking network";
    if (!m_net || m_net->input_blobs().empty()) {
        note(kPass, "no network");
        return -1;
    }
    if (m_inputChannels != 1 || m_inputWidth < 1 || m_inputHeight < 1 ||
        m_net->input_blobs()[0]->count() != int64_t(m_inputWidth) * m_inputHeight) {
        note(kPass, "the input is not one grey plane");
        return -1;
    }
    if (!output(std::string(), kTrackValues, kPass) || !output("fc6_face", kFaceScoreValues, kPass)) return -1;
    return 0;
}

int CaffeFace::CheckForwardFaceAtr() const {
    static const char* kPass = "attribute network";
    if (!m_net || m_net->input_blobs().empty()) {
        note(kPass, "no network");
        return -1;
    }
    // Either count will do, because preprocessing converts between grey and BGR as the input
    // requires.
    if ((m_inputChannels != 1 && m_inputChannels != 3) || m_inputWidth < 1 || m_inputHeight < 1) {
        note(kPass, "the input takes no grey or colour image");
        return -1;
    }
    if (!output("gender_class", kGenderValues, kPass) || !output("beauty_class", kBeautyValues, kPass) ||
        !output("age_class", kAgeValues, kPass))
        return -1;
    return 0;
}

int CaffeFace::CheckExtractFeatures(const std::string& blob_name) const {
    static const char* kPass = "feature network";
    if (!m_net || m_net->input_blobs().empty()) {
        note(kPass, "no network");
        return -1;
    }
    if ((m_inputChannels != 1 && m_inputChannels != 3) || m_inputWidth < 1 || m_inputHeight < 1 ||
        !m_net->has_blob("data")) {
        note(kPass, "the input takes no grey or colour image as \"data\"");
        return -1;
    }
    // Refused here because output() would read an empty name as a request for the first output.
    if (blob_name.empty()) {
        note(kPass, "no feature blob named");
        return -1;
    }
    return output(blob_name, 1, kPass) ? 0 : -1;
}

}  // namespace caffe
