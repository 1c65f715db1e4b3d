/* One small face network: the tracking networks of the tracker, the
 * attribute network and the verification network.
 *
 * CaffeFace loads a network from a model bundle through the one bundle
 * loader (bundle/BundleLoader.h), prepares an input image for it and runs it,
 * returning named output blobs as float vectors.
 *
 * A network's shapes and blob names come from outside (the installed
 * bundle), so nothing here trusts them: every pass checks the image, the
 * input blob and the outputs it reads, and gives an empty result (and one
 * log line per kind of fault) instead of writing or reading past a blob or
 * letting Caffe abort on a missing one. A handler checks at create that the
 * network fits the pass it will run (CheckForwardTrack and its siblings),
 * so that a wrong bundle fails the create, not every frame.
 *
 * One thread at a time per object (the engine's model lock); several objects
 * may run on several threads. No virtual members. */
#ifndef ZRVK_FACE_NETS_CAFFEFACE_H
#define ZRVK_FACE_NETS_CAFFEFACE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "caffe/net.hpp"

namespace caffe {

class CaffeFace {
public:
    /* Values the passes return. */
    static constexpr int kTrackValues = 202;       /* of the first output blob: 95 landmark pairs and more */
    static constexpr int kFaceScoreValues = 2;     /* of "fc6_face": face and non-face scores */
    static constexpr int kGenderValues = 2;        /* of "gender_class" */
    static constexpr int kBeautyValues = 10;       /* of "beauty_class" */
    static constexpr int kAgeValues = 80;          /* of "age_class" */

    /* No network. */
    CaffeFace();
    /* A network from a plain network text file and a plain weights file
     * (phase TEST, CPU), checked like a bundle's; files that cannot be read
     * or are refused leave the object without a network (logged). */
    CaffeFace(const std::string& net_text_path, const std::string& weights_path);
    ~CaffeFace();
    CaffeFace(const CaffeFace&) = delete;
    CaffeFace& operator=(const CaffeFace&) = delete;

    /* Loads the bundle at path: 0, or -1 (the network held before stays).
     * On success the input shape is read from the first input blob:
     * channels = axis 1, height = axis 2, width = axis 3, each 1 where the
     * blob has fewer axes; a mean image already set is rebuilt for it. */
    int init(const std::string& bundle_path);

    /* The model key text's decoding (bundle/ModelKey.h): a new[] array of
     * len / 2 bytes, or null at a character outside 0-9 and a-f. */
    static unsigned char* hexStringToByteArray(char* text, int len);

    /* The mean image: input height x input width, 3 float channels for a
     * 3-channel network, else 1; each channel holds its mean (means past
     * the ones given count 0). Nothing without a network. */
    void SetMean(const std::vector<float>& means);
    /* Adjusts the image's channels to the network's (codes 10, 1, 6, 8),
     * resizes it to the input size, converts it to float, subtracts the mean
     * image and splits it into the wrapped input channels. False, writing
     * nothing, when the channels do not match the network's input or OpenCV
     * cannot convert the image. */
    bool Preprocess(const cv::Mat& image, std::vector<cv::Mat>* input_channels);
    /* One float matrix of input height x input width per channel of the
     * first input blob, over the blob's own memory (appended in order).
     * Nothing without a network or when the blob is not that size. */
    void WrapInputLayer(std::vector<cv::Mat>* input_channels);

    /* Tracking pass on a one-channel 8-bit crop of exactly the input size,
     * written straight into the input blob: the first 202 values of the
     * first output blob (Caffe lists a network's outputs by blob name, so
     * the landmark blob's name must sort before the others'), then the 2 of
     * "fc6_face". Empty on any misfit. The
     * three ints are not read. */
    std::vector<std::vector<float>> forwardtrack(const cv::Mat& image, int, int, int);
    /* Attribute pass: the 2 values of "gender_class", the 10 of
     * "beauty_class", the 80 of "age_class", in that order. Empty on any
     * misfit. The three ints are not read. */
    std::vector<std::vector<float>> forwardfaceatr(const cv::Mat& image, int, int, int);
    /* Clears *features, resizes the image in place to the size of the blob
     * "data", runs the network and appends the named blob's values for one
     * item. *features stays empty on any misfit. */
    void ExtractFeatures(cv::Mat& image, const std::string& blob_name, std::vector<float>* features);

    /* Whether the loaded network fits a pass: 0, or -1 with one log line
     * saying why (no network, the input, a missing or short output). */
    int CheckForwardTrack() const;
    int CheckForwardFaceAtr() const;
    int CheckExtractFeatures(const std::string& blob_name) const;

    const std::shared_ptr<Net<float>>& net() const { return m_net; }
    int input_width() const { return m_inputWidth; }
    int input_height() const { return m_inputHeight; }
    int input_channels() const { return m_inputChannels; }
    const cv::Mat& mean_image() const { return m_meanImage; }
    const std::vector<float>& means() const { return m_means; }

private:
    void readInputShape();
    bool preprocess(const cv::Mat& image, std::vector<cv::Mat>* input_channels);
    /* Values of a named blob (the first output blob for an empty name), at
     * least `need` of them; null and a log line otherwise. */
    const Blob<float>* output(const std::string& name, int need, const char* pass) const;
    void note(const char* pass, const char* why) const;

    std::shared_ptr<Net<float>> m_net;
    int m_inputWidth = 0;
    int m_inputHeight = 0;
    int m_inputChannels = 0;
    cv::Mat m_meanImage;
    std::vector<float> m_means;
    mutable const char* m_lastFault = nullptr;  /* one log line per change of fault */
};

}  // namespace caffe

#endif
