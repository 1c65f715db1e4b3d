#include "ZRVKDictionary.h"

#include <json-c/json.h>

ZRVKDictionary::ZRVKDictionary() : m_object(json_object_new_object()) {}

ZRVKDictionary::~ZRVKDictionary() { json_object_put(m_object); }

ZRVKDictionary::ZRVKDictionary(const ZRVKDictionary& other) : m_object(json_object_get(other.m_object)) {}

ZRVKDictionary& ZRVKDictionary::operator=(const ZRVKDictionary& other) {
    if (this != &other) {
        json_object* next = json_object_get(other.m_object);
        json_object_put(m_object);
        m_object = next;
    }
    return *this;
}

bool ZRVKDictionary::parse(const std::string& json) {
    json_tokener* tok = json_tokener_new();
    if (!tok) return false;
    json_object* parsed = json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()));
    bool complete = json_tokener_get_error(tok) == json_tokener_success;
    // The tokener stops after the first value: anything but blanks after it is refused.
    for (size_t i = json_tokener_get_parse_end(tok); complete && i < json.size(); ++i) {
        complete = json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r';
    }
    json_tokener_free(tok);
    if (!parsed || !complete || !json_object_is_type(parsed, json_type_object)) {
        json_object_put(parsed);
        return false;
    }
    json_object_put(m_object);
    m_object = parsed;
    return true;
}

ZRVKDictionary ZRVKDictionary::copy() const {
    ZRVKDictionary d;
    json_object* dup = nullptr;
    if (json_object_deep_copy(m_object, &dup, nullptr) == 0 && dup) {
        json_object_put(d.m_object);
        d.m_object = dup;
    }
    return d;
}

void ZRVKDictionary::setString(const std::string& key, const std::string& value) {
    json_object_object_add(m_object, key.c_str(), json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}
void ZRVKDictionary::setInt(const std::string& key, int64_t value) {
    json_object_object_add(m_object, key.c_str(), json_object_new_int64(value));
}
void ZRVKDictionary::setDouble(const std::string& key, double value) {
    json_object_object_add(m_object, key.c_str(), json_object_new_double(value));
}
void ZRVKDictionary::setBool(const std::string& key, bool value) {
    json_object_object_add(m_object, key.c_str(), json_object_new_boolean(value ? 1 : 0));
}
void ZRVKDictionary::setDictionary(const std::string& key, const ZRVKDictionary& value) {
    if (value.m_object == m_object) {
        // A dictionary inside itself would never be freed: store a copy.
        ZRVKDictionary c = value.copy();
        json_object_object_add(m_object, key.c_str(), json_object_get(c.m_object));
        return;
    }
    json_object_object_add(m_object, key.c_str(), json_object_get(value.m_object));
}
void ZRVKDictionary::remove(const std::string& key) { json_object_object_del(m_object, key.c_str()); }

bool ZRVKDictionary::has(const std::string& key) const {
    return json_object_object_get_ex(m_object, key.c_str(), nullptr) != 0;
}
size_t ZRVKDictionary::count() const { return static_cast<size_t>(json_object_object_length(m_object)); }

namespace {
json_object* member(json_object* o, const std::string& key, json_type type) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o, key.c_str(), &v) || !json_object_is_type(v, type)) return nullptr;
    return v;
}
}  // namespace

bool ZRVKDictionary::getString(const std::string& key, std::string* value) const {
    json_object* v = member(m_object, key, json_type_string);
    if (!v) return false;
    if (value) value->assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    return true;
}
bool ZRVKDictionary::getInt(const std::string& key, int64_t* value) const {
    json_object* v = member(m_object, key, json_type_int);
    if (!v) return false;
    if (value) *value = json_object_get_int64(v);
    return true;
}
bool ZRVKDictionary::getDouble(const std::string& key, double* value) const {
    json_object* v = member(m_object, key, json_type_double);
    if (!v) v = member(m_object, key, json_type_int);
    if (!v) return false;
    if (value) *value = json_object_get_double(v);
    return true;
}
bool ZRVKDictionary::getBool(const std::string& key, bool* value) const {
    json_object* v = member(m_object, key, json_type_boolean);
    if (!v) return false;
    if (value) *value = json_object_get_boolean(v) != 0;
    return true;
}
bool ZRVKDictionary::getDictionary(const std::string& key, ZRVKDictionary* value) const {
    json_object* v = member(m_object, key, json_type_object);
    if (!v) return false;
    if (value) {
        json_object* next = json_object_get(v);
        json_object_put(value->m_object);
        value->m_object = next;
    }
    return true;
}

std::string ZRVKDictionary::toJSONString() const {
    const char* s = json_object_to_json_string_ext(m_object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return s ? s : "{}";
}
