#include "builtin_handlers.h"

#include "handlers/FaceTrackHandler.h"

namespace zr_face {

// Each feature's handler is added here, one case per kind. A kind without
// one makes zr_mobile_human_action_create fail with -2.
std::unique_ptr<VisualHandler> make_builtin_handler(HandlerKind kind) {
    switch (kind) {
    case HandlerKind::Tracking:
        return std::make_unique<FaceTrackHandler>();
    case HandlerKind::Detection:     // FaceHandler
    case HandlerKind::Attributes:    // FaceAtrHandler
    case HandlerKind::Verification:  // FaceVerifyHandler
        return nullptr;
    }
    return nullptr;
}

}  // namespace zr_face
