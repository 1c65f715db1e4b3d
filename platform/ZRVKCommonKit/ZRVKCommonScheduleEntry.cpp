#include "ZRVKCommonScheduleEntry.h"

#include "ZRVKCommonCloudControl.h"
#include "ZRVKDictionary.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"

#include <curl/curl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace {

/* Owned copies of what a request borrows. */
struct OwnedRequest {
    std::string sessionId, url, body, signature;
    schedule_cb callback = nullptr;
    void* context = nullptr;
};

bool is_http_url(const char* url) {
    return url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/* Collects the answer up to the limit; more aborts the transfer. */
struct AnswerBuffer {
    std::string data;
    bool tooLarge = false;
};

size_t on_answer_bytes(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* buffer = static_cast<AnswerBuffer*>(userdata);
    size_t n = size * nmemb;
    if (buffer->data.size() + n > ZRVKCommonScheduleEntry::kMaxAnswerBytes) {
        buffer->tooLarge = true;
        return 0;
    }
    buffer->data.append(ptr, n);
    return n;
}

bool read_int_field(json_object* root, const char* key, int32_t* out, std::string* reason) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(root, key, &v) || !v) return true;  // missing: 0
    if (!json_object_is_type(v, json_type_int)) {
        *reason = std::string("field ") + key + " is not an integer";
        return false;
    }
    int64_t n = json_object_get_int64(v);
    if (n < INT32_MIN || n > INT32_MAX) {
        *reason = std::string("field ") + key + " out of range";
        return false;
    }
    *out = static_cast<int32_t>(n);
    return true;
}

bool read_string_field(json_object* root, const char* key, bool required, std::string* out, std::string* reason) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(root, key, &v) || !v) {
        if (required) *reason = std::string("field ") + key + " missing";
        return !required;
    }
    if (!json_object_is_type(v, json_type_string)) {
        *reason = std::string("field ") + key + " is not a string";
        return false;
    }
    const char* s = json_object_get_string(v);
    size_t len = static_cast<size_t>(json_object_get_string_len(v));
    if (len > ZRVKCommonScheduleEntry::kMaxStringBytes || strlen(s) != len) {
        *reason = std::string("field ") + key + " too long or holds a NUL";
        return false;
    }
    out->assign(s, len);
    return true;
}

}  // namespace

struct ZRVKCommonScheduleEntry::Job {
    OwnedRequest request;
    double timeoutSeconds = kDefaultTimeoutSeconds;
};

std::shared_ptr<ZRVKCommonScheduleEntry> ZRVKCommonScheduleEntry::sharedInstance() {
    // Destroyed at exit, which joins the request threads.
    static std::shared_ptr<ZRVKCommonScheduleEntry> entry(new ZRVKCommonScheduleEntry());
    return entry;
}

ZRVKCommonScheduleEntry::~ZRVKCommonScheduleEntry() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::string ZRVKCommonScheduleEntry::requestBody(const std::string& sessionId, const schedule_request_t& request) {
    json_object* root = json_object_new_object();
    json_object_object_add(root, "sid", json_object_new_string(sessionId.c_str()));
    if (request.params) {
        json_object* params = json_tokener_parse(request.params);
        if (params) json_object_object_add(root, "params", params);
    }
    json_object_object_add(root, "need_public_addr", json_object_new_int(request.needPublicAddr));
    json_object_object_add(root, "need_alias", json_object_new_int(request.needAlias));
    json_object_object_add(root, "codec", json_object_new_string(request.codec ? request.codec : ""));
    json_object_object_add(root, "quality", json_object_new_string(request.quality ? request.quality : ""));
    json_object_object_add(root, "scope", json_object_new_string(request.scope ? request.scope : ""));
    std::string body = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
    json_object_put(root);
    return body;
}

std::string ZRVKCommonScheduleEntry::signBody(const std::string& body, const std::string& key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &macLength))
        return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < macLength; ++i) {
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 15]);
    }
    return out;
}

bool ZRVKCommonScheduleEntry::parseAnswer(const char* data, size_t length, ScheduleAnswer* answer,
                                          std::string* reason) {
    std::string ignored;
    if (!reason) reason = &ignored;
    if (!data || !answer) {
        *reason = "no answer";
        return false;
    }
    if (length > kMaxAnswerBytes) {
        *reason = "answer too large";
        return false;
    }
    json_tokener* tok = json_tokener_new_ex(32);
    if (!tok) {
        *reason = "out of memory";
        return false;
    }
    json_object* root = json_tokener_parse_ex(tok, data, static_cast<int>(length));
    bool whole = root && json_tokener_get_error(tok) == json_tokener_success;
    size_t used = whole ? json_tokener_get_parse_end(tok) : 0;
    json_tokener_free(tok);
    if (whole) {
        for (size_t i = used; i < length; ++i)
            if (!strchr(" \t\r\n", data[i])) whole = false;
    }
    if (!whole || !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        *reason = "answer is not a JSON object";
        return false;
    }
    ScheduleAnswer a;
    bool ok = read_int_field(root, "proto", &a.proto, reason) &&
              read_string_field(root, "appKey", false, &a.appKey, reason) &&
              read_string_field(root, "sn", true, &a.sn, reason) &&
              read_string_field(root, "encodeType", false, &a.encodeType, reason) &&
              read_string_field(root, "mainAddr", true, &a.mainAddr, reason) &&
              read_string_field(root, "sn_alias", false, &a.sn_alias, reason) &&
              read_string_field(root, "publicMainAddr", false, &a.publicMainAddr, reason) &&
              read_int_field(root, "isRTC", &a.isRTC, reason) &&
              read_int_field(root, "isMerge", &a.isMerge, reason) &&
              read_string_field(root, "isp", false, &a.isp, reason) &&
              read_string_field(root, "appID", false, &a.appID, reason) &&
              read_string_field(root, "token", false, &a.token, reason) &&
              read_string_field(root, "aesKey", false, &a.aesKey, reason);
    if (ok) {
        json_object* cc = nullptr;
        if (json_object_object_get_ex(root, "cloud_control", &cc) && cc) {
            if (!json_object_is_type(cc, json_type_object)) {
                *reason = "field cloud_control is not an object";
                ok = false;
            } else {
                a.hasCloudControl = true;
                a.cloudControlJson = json_object_to_json_string_ext(cc, JSON_C_TO_STRING_PLAIN);
            }
        }
    }
    json_object_put(root);
    if (ok) *answer = std::move(a);
    return ok;
}

bool ZRVKCommonScheduleEntry::doScheduling(const std::string& sessionId, const schedule_request_t* params) {
    if (!params || !params->callback) {
        ZLOGE("schedule refused sid:%s: no request or no callback", sessionId.c_str());
        return false;
    }
    if (!is_http_url(params->url)) {
        ZLOGE("schedule refused sid:%s: the address is not http or https", sessionId.c_str());
        return false;
    }
    if (params->params) {
        json_object* p = json_tokener_parse(params->params);
        bool object = p && json_object_is_type(p, json_type_object);
        json_object_put(p);
        if (!object) {
            ZLOGE("schedule refused sid:%s: parameters are not a JSON object", sessionId.c_str());
            return false;
        }
    }
    auto job = std::make_shared<Job>();
    job->request.sessionId = sessionId;
    job->request.url = params->url;
    job->request.body = requestBody(sessionId, *params);
    job->request.signature = signBody(job->request.body, params->sign ? params->sign : "");
    job->request.callback = params->callback;
    job->request.context = params->context;
    CloudControlTrans trans{};
    if (notify_get_cloud_control(&trans) && std::isfinite(trans.ipSchedulingTimeout) &&
        trans.ipSchedulingTimeout > 0 && trans.ipSchedulingTimeout <= 600)
        job->timeoutSeconds = trans.ipSchedulingTimeout;

    curl_init_once();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reap the threads that have called back.
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (std::find(m_done.begin(), m_done.end(), it->get_id()) != m_done.end()) {
            m_done.erase(std::find(m_done.begin(), m_done.end(), it->get_id()));
            it->join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
    ++m_running;
    try {
        m_threads.emplace_back([this, job] { run(job); });
    } catch (...) {
        --m_running;
        ZLOGE("schedule refused sid:%s: no thread", sessionId.c_str());
        return false;
    }
    ZLOGI("schedule started sid:%s timeout:%.1fs", sessionId.c_str(), job->timeoutSeconds);
    return true;
}

void ZRVKCommonScheduleEntry::run(std::shared_ptr<Job> job) {
    const OwnedRequest& req = job->request;
    std::string reason;
    ScheduleAnswer answer;
    bool ok = false;

    CURL* curl = curl_easy_init();
    if (!curl) {
        reason = "no HTTP client";
    } else {
        AnswerBuffer buffer;
        struct curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        std::string signature = std::string(kSignatureHeader) + ": " + req.signature;
        headers = curl_slist_append(headers, signature.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(job->timeoutSeconds * 1000.0));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_answer_bytes);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (buffer.tooLarge)
            reason = "answer too large";
        else if (rc != CURLE_OK)
            reason = curl_easy_strerror(rc);
        else if (status != 200)
            reason = "HTTP status " + std::to_string(status);
        else
            ok = parseAnswer(buffer.data.data(), buffer.data.size(), &answer, &reason);
    }

    if (ok) {
        if (answer.hasCloudControl) {
            ZRVKDictionary cc;
            if (cc.parse(answer.cloudControlJson)) ZRVKCommonCloudControl::sharedInstance()->setPublisherCCInfo(cc);
        }
        schedule_result_t r{};
        r.proto = answer.proto;
        r.appKey = answer.appKey.c_str();
        r.sn = answer.sn.c_str();
        r.encodeType = answer.encodeType.c_str();
        r.mainAddr = answer.mainAddr.c_str();
        r.sn_alias = answer.sn_alias.c_str();
        r.publicMainAddr = answer.publicMainAddr.c_str();
        r.isRTC = answer.isRTC;
        r.isMerge = answer.isMerge;
        r.isp = answer.isp.c_str();
        r.appID = answer.appID.c_str();
        r.token = answer.token.c_str();
        r.aesKey = answer.aesKey.c_str();
        ZLOGI("schedule answered sid:%s", req.sessionId.c_str());
        req.callback(kScheduleSucceeded, "", &r, req.context);
    } else {
        ZLOGE("schedule failed sid:%s: %s", req.sessionId.c_str(), reason.c_str());
        req.callback(kScheduleFailed, reason.c_str(), nullptr, req.context);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    m_done.push_back(std::this_thread::get_id());
    --m_running;
    m_idle.notify_all();
}

void ZRVKCommonScheduleEntry::waitForIdle() {
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_running == 0; });
        threads.swap(m_threads);
        m_done.clear();
    }
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}
