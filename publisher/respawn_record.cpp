#include "respawn_record.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "rtmp/rtmp_api.h"
#include "url_mask.h"
#include "zrvk_utils.h"

namespace {

/* Default key: any fixed 16 bytes will do, as long as writer and reader agree. */
const uint8_t kDefaultKey[respawn::kKeySize] = {0x7a, 0x72, 0x76, 0x6b, 0x2d, 0x72, 0x65, 0x73,
                                                0x70, 0x61, 0x77, 0x6e, 0x2d, 0x6b, 0x31, 0x36};

/* The key in use; a setting of the process. */
struct KeyStore {
    std::mutex mutex;
    uint8_t key[respawn::kKeySize];
    KeyStore() { std::memcpy(key, kDefaultKey, sizeof(key)); }
};

KeyStore& key_store() {
    static KeyStore store;
    return store;
}

/* Releases a JSON object on every path. */
struct JSONObjectPut {
    void operator()(json_object* o) const {
        if (o != nullptr) json_object_put(o);
    }
};
using JSONObjectGuard = std::unique_ptr<json_object, JSONObjectPut>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

/* RC4 of `length` bytes under the current key: the bytes (NUL-terminated by
 * the companion routine) or null. */
std::unique_ptr<uint8_t, FreeDeleter> rc4(const void* data, size_t length) {
    uint8_t key[respawn::kKeySize];
    respawn::current_key(key);
    return std::unique_ptr<uint8_t, FreeDeleter>(utils::DealWithRC4(data, length, key, sizeof(key)));
}

bool secret_key(const char* key) {
    static const char* const kSecrets[] = {"sn", "authKey", "streamKey", "uploadKey"};
    for (const char* s : kSecrets)
        if (std::strcmp(key, s) == 0) return true;
    return false;
}

std::string masked_json(json_object* object) {
    JSONObjectGuard copy(json_object_new_object());
    if (!copy) return std::string("<unprintable>");
    json_object_object_foreach(object, key, value) {
        json_object* shown;
        if (secret_key(key)) {
            shown = json_object_new_string("***");
        } else if (std::strcmp(key, "addr") == 0 && json_object_is_type(value, json_type_string)) {
            shown = json_object_new_string(mask_stream_url(json_object_get_string(value)).c_str());
        } else {
            shown = json_object_get(value);
        }
        json_object_object_add(copy.get(), key, shown);
    }
    return json_object_to_json_string_ext(copy.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

/* A whole JSON object spanning the text (trailing blanks allowed), else null. */
JSONObjectGuard parse_object(const char* text, size_t length) {
    if (length > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
    if (std::memchr(text, '\0', length) != nullptr) return nullptr;
    std::unique_ptr<json_tokener, void (*)(json_tokener*)> tok(json_tokener_new(), json_tokener_free);
    if (!tok) return nullptr;
    JSONObjectGuard object(json_tokener_parse_ex(tok.get(), text, static_cast<int>(length)));
    if (!object || json_tokener_get_error(tok.get()) != json_tokener_success) return nullptr;
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < length; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return nullptr;
    }
    if (!json_object_is_type(object.get(), json_type_object)) return nullptr;
    return object;
}

enum class Field { Missing, Ok, Bad };

/* A non-empty string of at most `maxLength` bytes without embedded NUL.
 * Another type, or an empty string, counts as missing; a longer string is
 * refused rather than cut. */
Field get_string(json_object* object, const char* key, size_t maxLength, std::string* out) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_string))
        return Field::Missing;
    const char* s = json_object_get_string(value);
    const int length = json_object_get_string_len(value);
    if (s == nullptr || length <= 0) return Field::Missing;
    if (static_cast<size_t>(length) > maxLength || std::strlen(s) != static_cast<size_t>(length)) return Field::Bad;
    out->assign(s, static_cast<size_t>(length));
    return Field::Ok;
}

/* An integer in [minValue, maxValue]; another type counts as missing, a
 * value outside the range is refused. */
Field get_int(json_object* object, const char* key, int64_t minValue, int64_t maxValue, int64_t* out) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_int))
        return Field::Missing;
    // Values beyond 64 bits come back clamped, and so fail the range check.
    const int64_t v = json_object_get_int64(value);
    if (v < minValue || v > maxValue) return Field::Bad;
    *out = v;
    return Field::Ok;
}

std::string fail_text(const char* what, const std::string& safe) { return std::string(what) + "[" + safe + "]"; }

/* Copies a checked string into a fixed field; the caller made sure it fits. */
template <size_t N>
void put(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size() < N ? value.size() : N - 1);
}

bool parse_relay(json_object* object, const std::string& safe, respawn::Record* out, std::string* error) {
    relay_settings_t& r = out->relay;
    struct Text {
        const char* key;
        char* field;
        size_t size;
    };
    const Text texts[] = {
        {"appName", r.appName, sizeof(r.appName)},       {"authKey", r.authKey, sizeof(r.authKey)},
        {"clusterID", r.clusterID, sizeof(r.clusterID)}, {"streamKey", r.streamKey, sizeof(r.streamKey)},
        {"streamType", r.streamType, sizeof(r.streamType)},
    };
    for (const Text& t : texts) {
        std::string value;
        const Field f = get_string(object, t.key, t.size - 1, &value);
        if (f != Field::Ok) {
            const std::string what = std::string(f == Field::Missing ? "no " : "bad ") + t.key +
                                     " in relay respawn info";
            *error = fail_text(what.c_str(), safe);
            return false;
        }
        std::memcpy(t.field, value.data(), value.size());
        t.field[value.size()] = '\0';
    }
    int64_t v = 0;
    Field f = get_int(object, "uploadKey", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v);
    if (f != Field::Ok || v == 0) {
        *error = fail_text(f == Field::Bad ? "bad uploadKey in relay respawn info" : "no uploadKey in relay respawn info",
                           safe);
        return false;
    }
    r.uploadKey = static_cast<int32_t>(v);

    std::string mainAddr;
    f = get_string(object, "mainAddr", sizeof(r.mainAddr) - 1, &mainAddr);
    if (f != Field::Ok) {
        *error = fail_text(f == Field::Missing ? "no mainAddr in relay respawn info" : "bad mainAddr in relay respawn info",
                           safe);
        return false;
    }
    put(r.mainAddr, mainAddr);

    f = get_int(object, "mainPort", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v);
    if (f != Field::Ok || v == 0) {
        *error = fail_text("no mainPort in relay respawn info", safe);
        return false;
    }
    if (v < 1 || v > 65535) {
        *error = fail_text("bad mainPort in relay respawn info", safe);
        return false;
    }
    r.mainPort = static_cast<uint16_t>(v);

    f = get_int(object, "version", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v);
    if (f != Field::Ok || v == 0) {
        *error = fail_text(f == Field::Bad ? "bad version in relay respawn info" : "no version in relay respawn info", safe);
        return false;
    }
    r.version = static_cast<int32_t>(v);

    if (out->sn.size() >= sizeof(r.sn)) {
        *error = fail_text("bad sn in relay respawn info", safe);
        return false;
    }
    put(r.sn, out->sn);
    return true;
}

bool parse_public(json_object* object, const std::string& safe, respawn::Record* out, std::string* error) {
    Field f = get_string(object, "addr", respawn::kMaxUrl, &out->addr);
    if (f != Field::Ok) {
        *error = fail_text(f == Field::Missing ? "no addr in public respawn info" : "bad addr in public respawn info",
                           safe);
        return false;
    }
    if (!rtmp_url_acceptable(out->addr.c_str())) {
        *error = fail_text("bad addr in public respawn info", safe);
        return false;
    }
    std::string text;
    f = get_string(object, "ipToConnect", base64_encode_len(respawn::kAddressSize), &text);
    json_object* present = nullptr;
    if (f == Field::Missing && json_object_object_get_ex(object, "ipToConnect", &present)) f = Field::Bad;
    if (f == Field::Missing) return true;  // the URL's host is resolved at each attempt
    uint8_t bytes[respawn::kAddressSize + 4];
    const int n = f == Field::Ok ? base64_decode(bytes, sizeof(bytes), text.data(), text.size()) : -1;
    if (n < 0 || !respawn::decode_address(bytes, static_cast<size_t>(n), &out->address)) {
        *error = fail_text("bad ipToConnect in public respawn info", safe);
        return false;
    }
    out->hasAddress = true;
    return true;
}

}  // namespace

extern "C" int publish_set_respawn_key(const uint8_t* key, size_t length) {
    if (key == nullptr || length != respawn::kKeySize) return -2;
    KeyStore& store = key_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    std::memcpy(store.key, key, respawn::kKeySize);
    return 0;
}

extern "C" void publish_reset_respawn_key(void) {
    KeyStore& store = key_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    std::memcpy(store.key, kDefaultKey, respawn::kKeySize);
}

namespace respawn {

Record::Record() {
    std::memset(&address, 0, sizeof(address));
    std::memset(&relay, 0, sizeof(relay));
}

void current_key(uint8_t out[kKeySize]) {
    KeyStore& store = key_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    std::memcpy(out, store.key, kKeySize);
}

bool decode_address(const uint8_t* b, size_t length, struct sockaddr_storage* out) {
    if (b == nullptr || out == nullptr || length != kAddressSize) return false;
    // Linux: a 16-bit family in host order (little-endian here) at offset 0.
    // BSD and Apple: a length byte, then an 8-bit family. Port, address,
    // flow info and scope id sit at the same offsets in both.
    const unsigned linuxFamily = static_cast<unsigned>(b[0]) | (static_cast<unsigned>(b[1]) << 8);
    bool v4;
    if (linuxFamily == 2 || (b[0] == 16 && b[1] == 2)) {
        v4 = true;
    } else if (linuxFamily == 10 || (b[0] == 28 && (b[1] == 24 || b[1] == 28 || b[1] == 30))) {
        v4 = false;  // IPv6 (Apple 30, FreeBSD 28, NetBSD/OpenBSD 24)
    } else {
        return false;
    }
    uint16_t port;
    std::memcpy(&port, b + 2, sizeof(port));  // network order in both layouts
    if (port == 0) return false;
    std::memset(out, 0, sizeof(*out));
    if (v4) {
        auto* sin = reinterpret_cast<struct sockaddr_in*>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        std::memcpy(&sin->sin_addr, b + 4, 4);
        return sin->sin_addr.s_addr != htonl(INADDR_ANY);
    }
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = port;
    std::memcpy(&sin6->sin6_flowinfo, b + 4, 4);
    std::memcpy(&sin6->sin6_addr, b + 8, 16);
    std::memcpy(&sin6->sin6_scope_id, b + 24, 4);
    return !IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
}

ParseResult parse(const std::string& text, Record* out) {
    ParseResult result;
    if (out == nullptr) {
        result.error = "illegal respawn info";
        return result;
    }
    *out = Record();
    if (text.empty() || text.size() > kMaxRecordText) {
        result.error = "illegal respawn info";
        return result;
    }
    std::vector<uint8_t> bytes(base64_decode_len(text.size()) + 1);
    const int n = base64_decode(bytes.data(), bytes.size(), text.data(), text.size());
    if (n <= 0) {
        result.error = "illegal respawn info";
        return result;
    }
    std::unique_ptr<uint8_t, FreeDeleter> plain = rc4(bytes.data(), static_cast<size_t>(n));
    if (!plain) {
        result.error = "illegal respawn info";
        return result;
    }
    // The routine ends its output with a NUL; the text is n bytes either way.
    const char* json = reinterpret_cast<const char*>(plain.get());
    const size_t length = static_cast<size_t>(n);
    JSONObjectGuard object = parse_object(json, length);
    if (!object) {
        result.error = fail_text("can not decap the respawn info", "<" + std::to_string(length) + " bytes>");
        return result;
    }
    const std::string safe = masked_json(object.get());
    result.safeText = safe;

    Field f = get_string(object.get(), "sn", kMaxStreamName, &out->sn);
    if (f != Field::Ok) {
        result.error = fail_text(f == Field::Missing ? "no sn in respawn info" : "bad sn in respawn info", safe);
        return result;
    }
    f = get_string(object.get(), "qosAppName", kMaxText, &out->qosAppName);
    if (f == Field::Bad) {
        result.error = fail_text("bad qosAppName in respawn info", safe);
        return result;
    }
    out->hasQosAppName = f == Field::Ok;
    int64_t v = 0;
    f = get_int(object.get(), "encodeType", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v);
    if (f == Field::Bad) {
        result.error = fail_text("bad encodeType in respawn info", safe);
        return result;
    }
    out->hasEncodeType = f == Field::Ok;
    out->encodeType = static_cast<int32_t>(v);
    f = get_string(object.get(), "encodeContext", kMaxText, &out->encodeContext);
    if (f == Field::Bad) {
        result.error = fail_text("bad encodeContext in respawn info", safe);
        return result;
    }
    out->hasEncodeContext = f == Field::Ok;

    f = get_string(object.get(), "proto", kMaxText, &out->proto);
    if (f != Field::Ok) {
        result.error = fail_text("the respawn info has no proto", safe);
        return result;
    }
    bool ok;
    if (out->proto == "relay") {
        ok = parse_relay(object.get(), safe, out, &result.error);
    } else if (out->proto == "public") {
        ok = parse_public(object.get(), safe, out, &result.error);
    } else {
        result.error = fail_text("respawn the stream failed", safe);
        ok = false;
    }
    result.ok = ok;
    return result;
}

bool build_public(const char* sid, const char* sn, const char* url, const struct sockaddr_storage* address,
                  std::string* record, std::string* safeText, size_t* jsonLength) {
    if (record == nullptr) return false;
    record->clear();
    if (safeText) safeText->clear();
    if (jsonLength) *jsonLength = 0;
    JSONObjectGuard object(json_object_new_object());
    if (!object || WrapperEncapCommonInfoToJson(sid != nullptr ? sid : "", object.get()) != 0) return false;
    auto add = [&](const char* key, json_object* value) {
        return value != nullptr && json_object_object_add(object.get(), key, value) == 0;
    };
    if (!add("proto", json_object_new_string("public")) || !add("sn", json_object_new_string(sn != nullptr ? sn : "")) ||
        !add("addr", json_object_new_string(url != nullptr ? url : "")))
        return false;
    if (address != nullptr && (address->ss_family == AF_INET || address->ss_family == AF_INET6)) {
        static_assert(sizeof(struct sockaddr_storage) == kAddressSize, "the record carries a 128-byte address");
        std::vector<char> text(base64_encode_len(kAddressSize));
        if (base64_encode(text.data(), text.size(), address, kAddressSize) < 0) return false;
        if (!add("ipToConnect", json_object_new_string(text.data()))) return false;
    }
    size_t length = 0;
    const char* json = json_object_to_json_string_length(object.get(), JSON_C_TO_STRING_PLAIN, &length);
    if (json == nullptr || length == 0) return false;
    std::unique_ptr<uint8_t, FreeDeleter> enciphered = rc4(json, length);
    if (!enciphered) return false;
    std::vector<char> text(base64_encode_len(length));
    const int n = base64_encode(text.data(), text.size(), enciphered.get(), length);
    if (n <= 0) return false;
    record->assign(text.data(), static_cast<size_t>(n));
    if (safeText) *safeText = masked_json(object.get());
    if (jsonLength) *jsonLength = length;
    return true;
}

}  // namespace respawn
