// Networks from text and weights from memory: copied into Caffe's tree by
// deps/setup.sh and compiled into libcaffe.
//
// Both run Caffe's own set-up and weight copy, which abort on a network or
// weights that do not fit together; callers with untrusted models check them
// first. The network text is often deciphered model data, so neither logs it.
#include <set>
#include <string>
#include <vector>

#include "caffe/common.hpp"
#include "caffe/net.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/util/upgrade_proto.hpp"

namespace caffe {

namespace {

// Caffe's net set-up logs the network (its text, layer names and shapes)
// only for the root solver; set-up under another rank stays quiet. The rank
// is per thread and restored on the way out.
class QuietSetUp {
 public:
  QuietSetUp() : rank_(Caffe::solver_rank()) {
    Caffe::set_solver_rank(rank_ == 0 ? 1 : rank_);
  }
  ~QuietSetUp() { Caffe::set_solver_rank(rank_); }

 private:
  const int rank_;
  DISABLE_COPY_AND_ASSIGN(QuietSetUp);
};

}  // namespace

template <typename Dtype>
Net<Dtype>::Net(const string& text, int level, const vector<string>* stages,
                const Net* root_net) {
  // This snapshot shares nothing with a root network (no per-solver copies).
  (void)root_net;
  NetParameter param;
  CHECK(ReadNetParamsFromTextString(text, &param))
      << "network text does not parse";
  param.mutable_state()->set_phase(TEST);
  if (stages != NULL) {
    for (size_t i = 0; i < stages->size(); ++i) {
      param.mutable_state()->add_stage((*stages)[i]);
    }
  }
  param.mutable_state()->set_level(level);
  QuietSetUp quiet;
  Init(param);
}

template <typename Dtype>
bool Net<Dtype>::CopyTrainedLayersFromArray(unsigned char* data,
                                            long long size) {
  NetParameter param;
  if (!ReadNetParamsFromBinaryArray(data, size, &param)) return false;
  // Source layers without a layer of the same name are skipped anyway; taking
  // them out first keeps their names out of Caffe's log.
  const std::set<string> names(layer_names_.begin(), layer_names_.end());
  NetParameter known;
  for (int i = 0; i < param.layer_size(); ++i) {
    if (names.count(param.layer(i).name()) > 0) {
      known.add_layer()->Swap(param.mutable_layer(i));
    }
  }
  CopyTrainedLayersFrom(known);
  return true;
}

template Net<float>::Net(const string&, int, const vector<string>*,
                         const Net*);
template Net<double>::Net(const string&, int, const vector<string>*,
                          const Net*);
template bool Net<float>::CopyTrainedLayersFromArray(unsigned char*,
                                                     long long);
template bool Net<double>::CopyTrainedLayersFromArray(unsigned char*,
                                                      long long);

}  // namespace caffe
