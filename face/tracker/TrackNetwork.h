/* The landmark network the tracker runs on 60 x 60 grey crops.
 *
 * The tracker owns two of them (the box network of "/facetrack.bin" and the
 * points network of "/facetrackcdcn95.bin") and reads, from one forward pass,
 * two vectors: at least 190 values of the landmark output (95 (x, y) pairs,
 * -1 ... 1 spanning the crop), then the two values of the "fc6_face" output
 * (the non-face and face scores). A shorter result is what the tracker
 * copes with, not an error of the network.
 *
 * The engine's networks run on the neural-network runtime (caffe::CaffeFace,
 * made by default_track_network); tests and benchmarks install a maker of
 * doubles (install_track_network_maker). A network is used by one thread at
 * a time: the one that calls detect. */
#ifndef ZRVK_FACE_TRACKNETWORK_H
#define ZRVK_FACE_TRACKNETWORK_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zr_face {

class TrackNetwork {
public:
    virtual ~TrackNetwork() = default;
    /* Loads the network from a model bundle: 0, or -1 when it cannot be
     * loaded (the network then holds what it held before). */
    virtual int init(const std::string& bundle_path) = 0;
    /* One forward pass on an 8-bit one-channel crop of the network's input
     * size; cols, rows and step describe the crop (the runner may ignore
     * them). An empty result when the network cannot run. */
    virtual std::vector<std::vector<float>> forwardtrack(const cv::Mat& crop, int cols, int rows, int step) = 0;
};

using TrackNetworkMaker = std::function<std::unique_ptr<TrackNetwork>()>;

/* A network on the neural-network runtime (caffe::CaffeFace); its init also
 * refuses a bundle whose network does not fit the tracking pass. */
std::unique_ptr<TrackNetwork> default_track_network();

/* Installs the maker later trackers use for their networks; an empty one
 * restores default_track_network. Returns the one installed before.
 * Thread-safe; a tracker keeps the maker it was made with. */
TrackNetworkMaker install_track_network_maker(TrackNetworkMaker maker);
/* The installed maker, or default_track_network when none is. */
TrackNetworkMaker track_network_maker();

}  // namespace zr_face

#endif
