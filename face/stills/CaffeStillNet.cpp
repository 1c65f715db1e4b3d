#include "stills/StillNet.h"

namespace zr_face {

// The runtime's face network is attached here once it is part of the build;
// until then a handler made with it reports that its model cannot be loaded.
std::unique_ptr<StillNet> make_caffe_still_net() { return nullptr; }

}  // namespace zr_face
