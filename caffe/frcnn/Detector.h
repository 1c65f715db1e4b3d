/* The face engine's detector handle, its result record and the small
 * functions of the same units.
 *
 * Order of use: detection::DetectionParam::load_param (the classifier copies
 * the pixel means then), construction with the bundle path, init(),
 * setparatem() with the anchor table, any number of process() calls,
 * destroy(). A Detector whose init() failed detects nothing. One thread at a
 * time per Detector; several Detectors may run on several threads. */
#ifndef ZRVK_CAFFE_FRCNN_DETECTOR_H
#define ZRVK_CAFFE_FRCNN_DETECTOR_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "frcnn/FrcnnDetector.h"

/* What the engine receives: corners truncated toward zero, sizes computed
 * in floating point and then truncated. */
struct DetectionResult {
    int32_t x = 0, y = 0, width = 0, height = 0;
    float score = 0;
    int32_t id = 0;
};

class Detector {
public:
    explicit Detector(std::string& bundle_path);
    /* From plain network text and weights files; the int is not used. */
    Detector(std::string& proto_path, std::string& weights_path, int);
    ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    int init(std::string& bundle_path);
    void setparatem(float* values, int count, int extra);
    /* Appends one result per detection (results is not cleared); 0. */
    int process(const cv::Mat& image, std::vector<DetectionResult>& results);
    /* Releases the detector; a second call does nothing. */
    void destroy();

private:
    caffe::frcnn::Detector* m_detector = nullptr;
};

/* process(), then one row per detection: x, y, width, height, score, class
 * id. The three ints are not read. */
std::vector<std::vector<float>> fddb_test_caffe_out(Detector* detector, cv::Mat image, int, int, int);

DetectionResult BBox2DetectionRect(const caffe::frcnn::BBox& box);
/* Clamps the near and far corners into the image; w and h follow them. */
void clip_bbox(cv::Rect_<int>& rect, int width, int height);
/* Intersection over union of two x, y, width, height boxes (inclusive
 * far edges); 0 for vectors shorter than four values. */
float cmp_iou(std::vector<float>& a, std::vector<float>& b);
/* Maps count bytes in place through round(255 (i / 255)^gamma). */
void GammaCorrection2(unsigned char* pixels, int count, float gamma);
/* The gesture name of a gesture type (GBK text); empty for an unknown type. */
std::string num2gesture_lower(int type, int kind);

/* An index vector of the utilities, used by nothing. */
extern std::vector<int> org_idx;

#endif
