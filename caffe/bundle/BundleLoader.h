/* The one loader of model bundles: file to ready network, or -1.
 *
 * LoadNetFromBundle() is what every component that loads a bundle calls (the
 * detector's classifier, the face engine's small networks): the model key from
 * the process-wide setting (bundle/ModelKey.h), the file read and deciphered
 * (bundle/BundleFile.h), the network text and the weights checked
 * (bundle/ModelCheck.h), a single-precision network built from the text in
 * phase TEST with Caffe in CPU mode, the weights copied from memory. It
 * returns 0 and replaces *net on success; on any failure -1 with one log line
 * ("model bundle ...", never the key, the text or the weights), and *net
 * keeps the network it held. It never aborts the process: whatever Caffe
 * would abort on is refused first, and exceptions stay inside.
 *
 * Settings (process-wide, thread-safe): the largest bundle file accepted and
 * the limits of the model check. Loads may run on several threads at once;
 * Caffe's mode is per thread and set to CPU by each load. */
#ifndef ZRVK_CAFFE_BUNDLE_BUNDLELOADER_H
#define ZRVK_CAFFE_BUNDLE_BUNDLELOADER_H

#include <cstdint>
#include <memory>
#include <string>

#include "bundle/ModelCheck.h"
#include "caffe/net.hpp"

namespace caffe {
namespace bundle {

constexpr uint64_t kDefaultMaxBundleBytes = uint64_t(256) << 20;

void SetMaxBundleBytes(uint64_t bytes);
uint64_t MaxBundleBytes();
void SetModelLimits(const ModelLimits& limits);
ModelLimits CurrentModelLimits();

/* Loads the bundle at path (see above): 0, or -1 with *net unchanged. */
int LoadNetFromBundle(const std::string& path, std::shared_ptr<Net<float>>* net);

/* The same from a deciphered network text and weights record (size bytes):
 * check, build, check the weights, copy. 0, or -1 with *net unchanged.
 * `why`, when given, receives the reason of a refusal (layers by index). */
int LoadNetFromMemory(const std::string& text, const unsigned char* weights, long long size,
                      std::shared_ptr<Net<float>>* net, std::string* why = nullptr);

}  // namespace bundle
}  // namespace caffe

#endif
