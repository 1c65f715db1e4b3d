/* Model files of the handlers: the host's model folder followed directly by
 * a fixed name that begins with "/", in paths of at most ZR_MAX_MODEL_PATH
 * characters. */
#ifndef ZRVK_FACE_MODELPATH_H
#define ZRVK_FACE_MODELPATH_H

#include <string>

namespace zr_face {

constexpr const char* kDetectionModel = "/face.bin";
constexpr const char* kTrackingModel = "/facetrack.bin";
constexpr const char* kTrackingModel95 = "/facetrackcdcn95.bin";
constexpr const char* kLandmarkModel = "/model95_lbf_403.bin";
constexpr const char* kAttributeModel = "/faceatr.bin";
constexpr const char* kVerificationModel = "/faceverify.bin";

/* folder + name into *path (trailing separators of the folder dropped when
 * the name begins with one): false (and *path empty) for a null folder or
 * name, or a joined path longer than ZR_MAX_MODEL_PATH characters. */
bool model_path(const char* folder, const char* name, std::string* path);
/* True when the file at `path` opens for reading. */
bool model_readable(const std::string& path);
/* model_path, then model_readable: the test a handler's create makes
 * before it loads (false: create returns -2). */
bool model_file(const char* folder, const char* name, std::string* path);

}  // namespace zr_face

#endif
