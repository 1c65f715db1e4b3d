/* The handlers the engine is built with, one per kind; the handle's
 * factory when no other is installed (engine/HandlerFactory.h). */
#ifndef ZRVK_FACE_BUILTIN_HANDLERS_H
#define ZRVK_FACE_BUILTIN_HANDLERS_H

#include <memory>

#include "engine/HandlerFactory.h"

namespace zr_face {

/* A new handler of `kind`; null for a kind whose handler is not built in. */
std::unique_ptr<VisualHandler> make_builtin_handler(HandlerKind kind);

}  // namespace zr_face

#endif
