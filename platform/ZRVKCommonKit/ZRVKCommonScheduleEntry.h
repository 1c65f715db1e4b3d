/* The scheduling service of the companion layer: asks a scheduling server
 * over HTTP(S) for the push address of a stream.
 *
 * doScheduling copies the request, posts its JSON body (signed with
 * HMAC-SHA256 under the request's signing key, which itself is never sent
 * or logged) on a thread of its own and calls the request's callback
 * exactly once on that thread: with kScheduleSucceeded and the answer, or
 * with kScheduleFailed (5) and a null result for any failure (transport,
 * HTTP status, time-out, an answer over 64 KiB, malformed JSON, a field of
 * the wrong type, a string too long, a required field missing). A
 * "cloud_control" object in the answer goes to ZRVKCommonCloudControl.
 *
 * Only http and https; certificates are checked; redirects are not
 * followed. The time-out is the transport cloud control's
 * ipSchedulingTimeout (seconds) when given, else kDefaultTimeoutSeconds.
 * The instance joins its threads when destroyed (process exit) or on
 * waitForIdle. */
#ifndef ZRVK_COMMON_SCHEDULE_ENTRY_H
#define ZRVK_COMMON_SCHEDULE_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* Outcome of a scheduling request. */
typedef enum ZRVKEEvent {
    kScheduleSucceeded = 1,
    kScheduleFailed = 5
} ZRVKEEvent;

/* The answer, valid for the duration of the callback. Strings are never
 * null ("" when the answer left them out); the backup addresses are not
 * filled. */
typedef struct schedule_result_t {
    int32_t proto;
    const char* appKey;
    const char* sn;
    const char* encodeType;
    const char* mainAddr;
    const char* backAddr[4];
    const char* sn_alias;
    const char* publicMainAddr;
    int32_t isRTC;
    int32_t isMerge;
    const char* isp;
    const char* appID;
    const char* token;
    const char* aesKey;
} schedule_result_t;

/* event, text (a short reason on failure, "" on success), result (null on failure), context */
typedef void (*schedule_cb)(ZRVKEEvent event, const char* text, const void* result, void* context);

/* A scheduling request; strings are borrowed for the doScheduling call. */
typedef struct schedule_request_t {
    const char* url;           /* scheduling address */
    int32_t reserved1;
    void* reserved2;
    const char* params;        /* JSON text of the extra parameters, or null */
    int32_t needPublicAddr;
    int32_t needAlias;
    const char* codec;         /* "h265" */
    const char* quality;       /* "sd" */
    const char* scope;         /* "all" */
    void* reserved3;
    void* reserved4;
    const char* sign;          /* signing key: signs the body, never sent */
    schedule_cb callback;
    void* context;
} schedule_request_t;

/* The answer in owned form (what the parser gives). */
struct ScheduleAnswer {
    int32_t proto = 0;
    std::string appKey, sn, encodeType, mainAddr, sn_alias, publicMainAddr;
    int32_t isRTC = 0, isMerge = 0;
    std::string isp, appID, token, aesKey;
    bool hasCloudControl = false;
    std::string cloudControlJson;   /* the "cloud_control" object as JSON text */
};

class ZRVKCommonScheduleEntry {
public:
    static constexpr size_t kMaxAnswerBytes = 64 * 1024;
    static constexpr size_t kMaxStringBytes = 1024;
    static constexpr double kDefaultTimeoutSeconds = 5.0;

    static std::shared_ptr<ZRVKCommonScheduleEntry> sharedInstance();
    ~ZRVKCommonScheduleEntry();

    /* NO when the request is unusable (null, no callback, no address or an
     * address that is not http(s), params that are not a JSON object); the
     * callback is then never called. */
    bool doScheduling(const std::string& sessionId, const schedule_request_t* params);

    /* Waits until every started request has called back. */
    void waitForIdle();

    /* The body JSON of a request (what the server receives). */
    static std::string requestBody(const std::string& sessionId, const schedule_request_t& request);
    /* Lower-case hex HMAC-SHA256 of `body` under `key`. */
    static std::string signBody(const std::string& body, const std::string& key);
    /* Parses and checks an answer; false with a reason for anything unusable. */
    static bool parseAnswer(const char* data, size_t length, ScheduleAnswer* answer, std::string* reason);

    /* Header that carries the signature. */
    static constexpr const char* kSignatureHeader = "X-ZRVK-Signature";

private:
    struct Job;
    void run(std::shared_ptr<Job> job);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<std::thread> m_threads;   /* finished ones are joined at the next start */
    std::vector<std::thread::id> m_done;
    size_t m_running = 0;
};

#endif
