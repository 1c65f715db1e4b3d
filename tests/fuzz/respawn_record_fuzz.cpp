// libFuzzer target for the respawn record reader. The first byte picks how
// the rest is used:
//  0  the record text itself (base64 layer), also through both base64 decoders;
//  1  plain text sealed under the current key (the JSON tokenizer);
//  2  a JSON object built from the input, sealed (the field checks); its
//     secret values carry a marker that must never show in the error or the
//     safe text;
//  3  the 128-byte socket address conversion, at every length around 128;
//  4  a record written by build_public and read back: what went in comes out.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/Utils.h"
#include "respawn_record.h"
#include "rtmp/rtmp_api.h"
#include "zrvk_utils.h"

namespace {

const char kMarker[] = "S3CRET";

std::string seal(const void* data, size_t length) {
    uint8_t key[respawn::kKeySize];
    respawn::current_key(key);
    uint8_t* enc = utils::DealWithRC4(data, length, key, sizeof(key));
    if (enc == nullptr) return std::string();
    std::vector<char> text(base64_encode_len(length));
    const int n = base64_encode(text.data(), text.size(), enc, length);
    std::free(enc);
    return n > 0 ? std::string(text.data(), size_t(n)) : std::string();
}

std::string b64(const void* data, size_t length) {
    std::vector<char> text(base64_encode_len(length));
    const int n = base64_encode(text.data(), text.size(), data, length);
    return n >= 0 ? std::string(text.data(), size_t(n)) : std::string();
}

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// What every accepted record must satisfy, and every refusal.
void check(const respawn::ParseResult& r, const respawn::Record& rec) {
    if (!r.ok) {
        if (r.error.empty()) __builtin_trap();
        return;
    }
    if (rec.sn.empty() || rec.sn.size() > respawn::kMaxStreamName) __builtin_trap();
    if (rec.proto == "public") {
        if (!rtmp_url_acceptable(rec.addr.c_str())) __builtin_trap();
        if (rec.hasAddress) {
            const int family = rec.address.ss_family;
            if (family == AF_INET) {
                if (reinterpret_cast<const sockaddr_in*>(&rec.address)->sin_port == 0) __builtin_trap();
            } else if (family == AF_INET6) {
                if (reinterpret_cast<const sockaddr_in6*>(&rec.address)->sin6_port == 0) __builtin_trap();
            } else {
                __builtin_trap();
            }
        }
    } else if (rec.proto == "relay") {
        const relay_settings_t& s = rec.relay;
        if (!terminated(s.appName, sizeof(s.appName)) || !terminated(s.authKey, sizeof(s.authKey)) ||
            !terminated(s.clusterID, sizeof(s.clusterID)) || !terminated(s.streamKey, sizeof(s.streamKey)) ||
            !terminated(s.streamType, sizeof(s.streamType)) || !terminated(s.mainAddr, sizeof(s.mainAddr)) ||
            !terminated(s.sn, sizeof(s.sn)))
            __builtin_trap();
        if (s.mainPort == 0 || s.uploadKey == 0 || s.version == 0) __builtin_trap();
    } else {
        __builtin_trap();
    }
}

respawn::ParseResult parse_checked(const std::string& text, respawn::Record* rec) {
    respawn::ParseResult r = respawn::parse(text, rec);
    check(r, *rec);
    return r;
}

// A string from the input in which the marker cannot occur by chance.
std::string plain_string(FuzzedDataProvider& in, size_t maxLength) {
    std::string s = in.ConsumeRandomLengthString(maxLength);
    for (char& c : s)
        if (c == 'S') c = 's';
    return s;
}

// A value of any JSON type; strings come from the input.
json_object* any_value(FuzzedDataProvider& in, int depth) {
    switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 6 : 4)) {
    case 0: {  // may hold NUL bytes
        std::string s = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 8));
        for (char& c : s)
            if (c == 'S') c = 's';
        return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
    }
    case 1:
        return json_object_new_string(plain_string(in, 300).c_str());
    case 2:
        return json_object_new_int64(in.ConsumeIntegral<int64_t>());
    case 3:
        return json_object_new_double(in.ConsumeFloatingPoint<double>());
    case 4:
        return in.ConsumeBool() ? json_object_new_boolean(in.ConsumeBool()) : nullptr;
    case 5: {
        json_object* a = json_object_new_array();
        for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) json_object_array_add(a, any_value(in, depth - 1));
        return a;
    }
    default: {
        json_object* o = json_object_new_object();
        for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i)
            json_object_object_add(o, plain_string(in, 16).c_str(), any_value(in, depth - 1));
        return o;
    }
    }
}

// Secret values: the marker, padded to a length the input picks.
json_object* secret_value(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        std::string s = kMarker;
        s.append(in.ConsumeIntegralInRange<size_t>(0, 200), 'x');
        return json_object_new_string(s.c_str());
    }
    // uploadKey is an integer; its digits must not show either.
    return json_object_new_int64(in.ConsumeBool() ? 31337313 : in.ConsumeIntegral<int32_t>());
}

// "rtmp://" + host part + "/" + app + "/" + marker stream name + tail (no '/').
std::string addr_with_secret(FuzzedDataProvider& in) {
    std::string host = plain_string(in, 40);
    std::string app = plain_string(in, 20);
    std::string tail = plain_string(in, 20);
    for (char& c : tail)
        if (c == '/') c = '_';
    return std::string(in.ConsumeBool() ? "rtmp://" : "RTMP://") + host + "/" + app + "/" + kMarker + tail;
}

// A string whose length sits around `limit` (the field checks' edges) or is free.
json_object* sized_string(FuzzedDataProvider& in, size_t limit) {
    const size_t length = in.ConsumeBool() ? limit - 1 + in.ConsumeIntegralInRange<size_t>(0, 2)
                                           : in.ConsumeIntegralInRange<size_t>(1, limit);
    std::string v = plain_string(in, 8);
    v.resize(length, 'v');
    return json_object_new_string(v.c_str());
}

json_object* secret_string(FuzzedDataProvider& in, size_t limit) {
    std::string v = kMarker;
    v.resize(std::max(v.size(), in.ConsumeBool() ? limit : in.ConsumeIntegralInRange<size_t>(1, limit + 1)), 'x');
    return json_object_new_string(v.c_str());
}

// A complete record of either form (values from the input, secrets marked),
// then edits: keys removed or replaced by values of any type or size.
void structured(FuzzedDataProvider& in) {
    json_object* object = json_object_new_object();
    const bool relay = in.ConsumeBool();
    json_object_object_add(object, "sn", secret_string(in, relay ? 63 : 127));
    json_object_object_add(object, "proto", json_object_new_string(relay ? "relay" : "public"));
    if (in.ConsumeBool()) json_object_object_add(object, "qosAppName", sized_string(in, 1024));
    if (in.ConsumeBool()) json_object_object_add(object, "encodeType", json_object_new_int(in.ConsumeIntegral<int32_t>()));
    if (in.ConsumeBool()) json_object_object_add(object, "encodeContext", sized_string(in, 1024));
    if (relay) {
        json_object_object_add(object, "appName", sized_string(in, 31));
        json_object_object_add(object, "authKey", secret_string(in, 127));
        json_object_object_add(object, "clusterID", sized_string(in, 31));
        json_object_object_add(object, "streamKey", secret_string(in, 63));
        json_object_object_add(object, "streamType", sized_string(in, 31));
        json_object_object_add(object, "uploadKey", secret_value(in));
        json_object_object_add(object, "mainAddr", sized_string(in, 31));
        json_object_object_add(object, "mainPort", json_object_new_int64(in.ConsumeIntegralInRange<int64_t>(-1, 65536)));
        json_object_object_add(object, "version", json_object_new_int(in.ConsumeIntegral<int32_t>()));
    } else {
        json_object_object_add(object, "addr", json_object_new_string(addr_with_secret(in).c_str()));
        if (in.ConsumeBool()) {
            std::vector<uint8_t> a = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(120, 136));
            if (in.ConsumeBool() && a.size() >= 2) {  // a family the reader knows, often enough
                a[0] = in.ConsumeBool() ? 2 : 10;
                a[1] = 0;
            }
            json_object_object_add(object, "ipToConnect", json_object_new_string(b64(a.data(), a.size()).c_str()));
        }
    }

    static const char* const kKeys[] = {"sn",        "qosAppName", "encodeType", "encodeContext", "proto",
                                        "addr",      "ipToConnect", "appName",   "authKey",       "clusterID",
                                        "streamKey", "streamType",  "uploadKey", "mainAddr",      "mainPort",
                                        "version",   "sid"};
    for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0 && in.remaining_bytes() > 0; --i) {
        const char* key = kKeys[in.ConsumeIntegralInRange<size_t>(0, sizeof(kKeys) / sizeof(kKeys[0]) - 1)];
        const bool secret = std::strcmp(key, "sn") == 0 || std::strcmp(key, "authKey") == 0 ||
                            std::strcmp(key, "streamKey") == 0 || std::strcmp(key, "uploadKey") == 0;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            json_object_object_del(object, key);
            break;
        case 1:
            json_object_object_add(object, key, secret ? secret_value(in) : sized_string(in, 256));
            break;
        case 2:
            json_object_object_add(object, key, json_object_new_int64(in.ConsumeIntegral<int64_t>()));
            break;
        default:
            json_object_object_add(object, key, any_value(in, 2));
            break;
        }
    }
    // The marker must be the only way a secret could show.
    json_object* shown = nullptr;
    std::string uploadDigits;
    if (json_object_object_get_ex(object, "uploadKey", &shown) &&
        json_object_is_type(shown, json_type_int) && json_object_get_int64(shown) != 0) {
        uploadDigits = std::to_string(json_object_get_int64(shown));
        if (uploadDigits.size() < 5) uploadDigits.clear();  // too short to tell from other numbers
    }
    size_t length = 0;
    const char* json = json_object_to_json_string_length(object, JSON_C_TO_STRING_PLAIN, &length);
    const std::string text = seal(json, length);
    // The same digits elsewhere in the record would make the check meaningless.
    if (!uploadDigits.empty()) {
        const std::string all(json, length);
        if (all.find(uploadDigits) != all.rfind(uploadDigits)) uploadDigits.clear();
    }
    json_object_put(object);

    respawn::Record rec;
    const respawn::ParseResult r = parse_checked(text, &rec);
    for (const std::string* s : {&r.error, &r.safeText}) {
        if (s->find(kMarker) != std::string::npos) __builtin_trap();
        if (!uploadDigits.empty() && s->find(uploadDigits) != std::string::npos) __builtin_trap();
    }
}

void addresses(const uint8_t* data, size_t size) {
    // Exact-size copies so a read past the bytes is caught.
    for (size_t length : {respawn::kAddressSize - 1, respawn::kAddressSize, respawn::kAddressSize + 1}) {
        if (size < length) break;
        std::vector<uint8_t> bytes(data, data + length);
        struct sockaddr_storage out;
        std::memset(&out, 0xA5, sizeof(out));
        const bool ok = respawn::decode_address(bytes.data(), bytes.size(), &out);
        if (ok && length != respawn::kAddressSize) __builtin_trap();
        if (!ok) continue;
        uint16_t port;
        std::memcpy(&port, &bytes[2], sizeof(port));
        if (out.ss_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&out);
            if (sin->sin_port != port || port == 0 || std::memcmp(&sin->sin_addr, &bytes[4], 4) != 0) __builtin_trap();
        } else if (out.ss_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&out);
            if (sin6->sin6_port != port || port == 0 || std::memcmp(&sin6->sin6_addr, &bytes[8], 16) != 0)
                __builtin_trap();
        } else {
            __builtin_trap();
        }
    }
    // The same bytes through the whole record.
    const std::string json = "{\"sn\":\"a\",\"proto\":\"public\",\"addr\":\"rtmp://h/a/b\",\"ipToConnect\":\"" +
                             b64(data, size < respawn::kAddressSize ? size : respawn::kAddressSize) + "\"}";
    respawn::Record rec;
    const respawn::ParseResult r = parse_checked(seal(json.data(), json.size()), &rec);
    struct sockaddr_storage direct;
    if (r.ok != (size >= respawn::kAddressSize && respawn::decode_address(data, respawn::kAddressSize, &direct)))
        __builtin_trap();
    if (r.ok && std::memcmp(&direct, &rec.address, sizeof(direct)) != 0) __builtin_trap();
}

void round_trip(FuzzedDataProvider& in) {
    const std::string sid = in.ConsumeRandomLengthString(200);
    const std::string sn = in.ConsumeRandomLengthString(160);
    std::string url = in.ConsumeRandomLengthString(300);
    if (in.ConsumeBool()) url = "rtmp://" + url;
    struct sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    const bool withAddress = in.ConsumeBool();
    if (withAddress) {
        std::vector<uint8_t> a = in.ConsumeBytes<uint8_t>(sizeof(address));
        if (!a.empty()) std::memcpy(&address, a.data(), a.size());  // an empty vector may have no data()
        if (in.ConsumeBool()) address.ss_family = in.ConsumeBool() ? AF_INET : AF_INET6;
    }
    std::string record, safe;
    size_t jsonLength = 0;
    if (!respawn::build_public(sid.c_str(), sn.c_str(), url.c_str(), withAddress ? &address : nullptr, &record, &safe,
                               &jsonLength))
        return;
    if (record.empty() || jsonLength == 0) __builtin_trap();

    respawn::Record rec;
    const respawn::ParseResult r = parse_checked(record, &rec);
    const std::string snText(sn.c_str()), urlText(url.c_str());  // what the C strings carry
    const bool carried = withAddress && (address.ss_family == AF_INET || address.ss_family == AF_INET6);
    bool addressOk = true;
    if (carried) {
        if (address.ss_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
            addressOk = sin->sin_port != 0 && sin->sin_addr.s_addr != htonl(INADDR_ANY);
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
            addressOk = sin6->sin6_port != 0 && !IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
        }
    }
    const bool expected = !snText.empty() && snText.size() <= respawn::kMaxStreamName &&
                          rtmp_url_acceptable(urlText.c_str()) && addressOk && record.size() <= respawn::kMaxRecordText;
    if (r.ok != expected) __builtin_trap();
    if (!r.ok) return;
    if (rec.sn != snText || rec.addr != urlText || rec.proto != "public" || rec.hasAddress != carried) __builtin_trap();
    if (carried) {
        if (rec.address.ss_family != address.ss_family) __builtin_trap();
        if (address.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
            const auto* b = reinterpret_cast<const sockaddr_in*>(&rec.address);
            if (a->sin_port != b->sin_port || a->sin_addr.s_addr != b->sin_addr.s_addr) __builtin_trap();
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
            const auto* b = reinterpret_cast<const sockaddr_in6*>(&rec.address);
            if (a->sin6_port != b->sin6_port || a->sin6_flowinfo != b->sin6_flowinfo ||
                a->sin6_scope_id != b->sin6_scope_id || std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) != 0)
                __builtin_trap();
        }
    }
}

void base64_layers(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> out(base64_decode_len(size));
    const int n = base64_decode(out.data(), out.size(), text.data(), text.size());
    if (n > static_cast<int>(out.size())) __builtin_trap();
    if (n >= 0 && b64(out.data(), size_t(n)).size() > size + 3) __builtin_trap();
    const std::string cText(text.c_str());
    std::vector<char> legacy(static_cast<size_t>(Utils::Base64decode_len(cText.c_str())));
    if (Utils::Base64decode(legacy.data(), cText.c_str()) >= static_cast<int>(legacy.size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 5;
    data += 1;
    size -= 1;
    respawn::Record rec;
    switch (mode) {
    case 0:
        base64_layers(data, size);
        parse_checked(std::string(reinterpret_cast<const char*>(data), size), &rec);
        break;
    case 1:
        parse_checked(seal(data, size), &rec);
        break;
    case 2: {
        FuzzedDataProvider in(data, size);
        structured(in);
        break;
    }
    case 3:
        addresses(data, size);
        break;
    default: {
        FuzzedDataProvider in(data, size);
        round_trip(in);
        break;
    }
    }
    return 0;
}
