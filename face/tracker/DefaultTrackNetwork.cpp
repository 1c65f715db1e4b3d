#include "tracker/TrackNetwork.h"

namespace zr_face {

// The engine's tracking networks run on the network runtime's face runner;
// until it is part of the build there is none, and createTrack reports the
// failure.
std::unique_ptr<TrackNetwork> default_track_network() { return nullptr; }

}  // namespace zr_face
