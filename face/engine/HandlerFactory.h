/* How a handle gets its four handlers.
 *
 * zr_mobile_human_action_create asks the installed factory for one handler
 * of each kind; without an installed one it uses the built-in handlers
 * (builtin_handlers.h). A kind without a handler (a null result) makes
 * create fail with -2. Tests install factories of doubles. A handle keeps
 * the handlers it was made with; installing a factory changes only later
 * creates. */
#ifndef ZRVK_FACE_HANDLERFACTORY_H
#define ZRVK_FACE_HANDLERFACTORY_H

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/VisualHandler.h"

namespace zr_face {

/* The handlers of a handle, in the order of its handler table. */
enum class HandlerKind : int { Detection = 0, Attributes = 1, Tracking = 2, Verification = 3 };
constexpr int kHandlerKinds = 4;

/* The feature bit (ZR_FEATURE_*) of a kind. */
int32_t feature_bit(HandlerKind kind);
/* "detection", "attributes", "tracking", "verification". */
const char* handler_name(HandlerKind kind);

using HandlerFactory = std::function<std::unique_ptr<VisualHandler>(HandlerKind)>;

/* Installs the factory later creates use; an empty one restores the
 * built-in handlers. Returns the one installed before. Thread-safe. */
HandlerFactory install_handler_factory(HandlerFactory factory);
/* The installed factory; empty when none is. */
HandlerFactory installed_handler_factory();

}  // namespace zr_face

#endif
