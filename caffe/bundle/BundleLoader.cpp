#include "bundle/BundleLoader.h"

#include <exception>
#include <mutex>
#include <new>

#include "bundle/BundleFile.h"
#include "bundle/ModelKey.h"
#include "caffe/common.hpp"
#include "zrvk_log.h"

namespace caffe {
namespace bundle {

namespace {

std::mutex g_settingsMutex;
uint64_t g_maxBundleBytes = kDefaultMaxBundleBytes;
ModelLimits g_limits;

int loadFromMemory(const std::string& text, const unsigned char* weights, long long size,
                   std::shared_ptr<Net<float>>* net, std::string* why) {
    NetCheck check(CurrentModelLimits());
    if (!check.CheckText(text)) {
        *why = "network: " + check.error();
        return -1;
    }
    NetParameter record;
    if (!check.ReadWeights(weights, size, &record)) {
        *why = check.error();
        return -1;
    }
    Caffe::set_mode(Caffe::CPU);
    // Built aside: the caller's network stays until this one is complete.
    auto built = std::make_shared<Net<float>>(text, 0, nullptr, nullptr);
    if (!check.CheckWeights(record, *built)) {
        *why = check.error();
        return -1;
    }
    if (!built->CopyTrainedLayersFromArray(const_cast<unsigned char*>(weights), size)) {
        *why = "weights do not parse";
        return -1;
    }
    net->swap(built);
    return 0;
}

}  // namespace

void SetMaxBundleBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_maxBundleBytes = bytes;
}

uint64_t MaxBundleBytes() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_maxBundleBytes;
}

void SetModelLimits(const ModelLimits& limits) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_limits = limits;
}

ModelLimits CurrentModelLimits() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_limits;
}

int LoadNetFromMemory(const std::string& text, const unsigned char* weights, long long size,
                      std::shared_ptr<Net<float>>* net, std::string* why) {
    std::string reason;
    int result = -1;
    try {
        result = net ? loadFromMemory(text, weights, size, net, &reason) : -1;
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (const std::exception&) {
        reason = "runtime error";
    } catch (...) {
        reason = "runtime error";
    }
    if (why) *why = reason;
    return result;
}

int LoadNetFromBundle(const std::string& path, std::shared_ptr<Net<float>>* net) {
    try {
        SecureBytes key;
        if (ModelKey(&key) != KeyResult::Ok) {
            ZLOGE("model bundle %s: no model key", path.c_str());
            return -1;
        }
        BundleContents contents;
        const BundleResult read = ReadBundle(path, key.data(), MaxBundleBytes(), &contents);
        key.clear();
        if (read != BundleResult::Ok) {
            ZLOGE("model bundle %s %s", path.c_str(), BundleResultText(read));
            return -1;
        }
        std::string why;
        if (LoadNetFromMemory(contents.text, contents.weights, contents.weights_size, net, &why) != 0) {
            ZLOGE("model bundle %s refused: %s", path.c_str(), why.c_str());
            return -1;
        }
        ZLOGI("model bundle %s loaded", path.c_str());
        return 0;
    } catch (...) {
        ZLOGE("model bundle %s: out of memory", path.c_str());
        return -1;
    }
}

}  // namespace bundle
}  // namespace caffe
