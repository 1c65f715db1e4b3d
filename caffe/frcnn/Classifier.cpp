#include "frcnn/Classifier.h"

#include "bundle/BundleLoader.h"
#include "bundle/ModelKey.h"

namespace caffe {
namespace frcnn {

int Classifier::init(std::string& path) {
    return bundle::LoadNetFromBundle(path, &m_net);
}

unsigned char* Classifier::hexStringToByteArray(char* text, int len) {
    return bundle::HexStringToByteArray(text, len);
}

}  // namespace frcnn
}  // namespace caffe
