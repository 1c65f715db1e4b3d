#include "engine/ModelPath.h"

#include <cstdio>
#include <cstring>

#include "zr_human_action.h"

namespace zr_face {

bool model_path(const char* folder, const char* name, std::string* path) {
    path->clear();
    if (!folder || !name) return false;
    const size_t folder_len = std::strlen(folder), name_len = std::strlen(name);
    if (folder_len + name_len > ZR_MAX_MODEL_PATH) return false;
    path->reserve(folder_len + name_len);
    path->append(folder, folder_len).append(name, name_len);
    return true;
}

bool model_readable(const std::string& path) {
    if (path.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool model_file(const char* folder, const char* name, std::string* path) {
    return model_path(folder, name, path) && model_readable(*path);
}

}  // namespace zr_face
