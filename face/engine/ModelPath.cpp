#include "engine/ModelPath.h"

#include <cstdio>
#include <cstring>

#include "zr_human_action.h"

namespace zr_face {

bool model_path(const char* folder, const char* name, std::string* path) {
    path->clear();
    if (!folder || !name) return false;
    size_t folder_len = std::strlen(folder), name_len = std::strlen(name);
    // One separator between the two: a folder given with a trailing one
    // would otherwise make "folder//name".
    while (folder_len > 0 && folder[folder_len - 1] == '/' && name_len > 0 && name[0] == '/') --folder_len;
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
