#include <memory>

#include "nets/CaffeFace.h"
#include "tracker/TrackNetwork.h"

namespace zr_face {

namespace {

// The tracking networks of the engine: the face runner on the network
// runtime, refused at load unless it fits the tracking pass.
class CaffeTrackNetwork : public TrackNetwork {
public:
    int init(const std::string& bundle_path) override {
        if (m_net.init(bundle_path) != 0) return -1;
        return m_net.CheckForwardTrack() == 0 ? 0 : -1;
    }
    std::vector<std::vector<float>> forwardtrack(const cv::Mat& crop, int cols, int rows, int step) override {
        return m_net.forwardtrack(crop, cols, rows, step);
    }

private:
    caffe::CaffeFace m_net;
};

}  // namespace

std::unique_ptr<TrackNetwork> default_track_network() { return std::unique_ptr<TrackNetwork>(new CaffeTrackNetwork()); }

}  // namespace zr_face
