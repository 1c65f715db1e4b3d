#include "builtin_handlers.h"

#include "handlers/FaceHandler.h"
#include "handlers/FaceTrackHandler.h"
#include "stills/FaceAtrHandler.h"
#include "stills/FaceVerifyHandler.h"

namespace zr_face {

// Each feature's handler is added here, one case per kind. A kind without
// one makes zr_mobile_human_action_create fail with -2.
std::unique_ptr<VisualHandler> make_builtin_handler(HandlerKind kind) {
    switch (kind) {
    case HandlerKind::Detection:
        return std::unique_ptr<VisualHandler>(new FaceHandler());
    case HandlerKind::Attributes:
        return std::unique_ptr<VisualHandler>(new FaceAtrHandler());
    case HandlerKind::Tracking:
        return std::make_unique<FaceTrackHandler>();
    case HandlerKind::Verification:
        return std::unique_ptr<VisualHandler>(new FaceVerifyHandler());
    }
    return nullptr;
}

}  // namespace zr_face
