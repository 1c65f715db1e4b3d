#include "engine/HandlerFactory.h"

#include <mutex>
#include <utility>

namespace zr_face {

namespace {
std::mutex g_factory_mutex;
HandlerFactory g_factory;
}  // namespace

int32_t feature_bit(HandlerKind kind) {
    switch (kind) {
    case HandlerKind::Detection: return ZR_FEATURE_DETECT;
    case HandlerKind::Attributes: return ZR_FEATURE_ATTRIBUTE;
    case HandlerKind::Tracking: return ZR_FEATURE_TRACK;
    case HandlerKind::Verification: return ZR_FEATURE_VERIFY;
    }
    return 0;
}

const char* handler_name(HandlerKind kind) {
    switch (kind) {
    case HandlerKind::Detection: return "detection";
    case HandlerKind::Attributes: return "attributes";
    case HandlerKind::Tracking: return "tracking";
    case HandlerKind::Verification: return "verification";
    }
    return "unknown";
}

HandlerFactory install_handler_factory(HandlerFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    std::swap(g_factory, factory);
    return factory;
}

HandlerFactory installed_handler_factory() {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    return g_factory;
}

}  // namespace zr_face
