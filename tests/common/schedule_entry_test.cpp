// The scheduling stand-in against a real HTTP server on loopback
// (cpp-httplib): request body and signature, one callback per request,
// failures of every kind as event 5, the cloud-control object an answer
// carries; and the dictionary helpers and stores the facade reads.
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZRVKCommonCloudControl.h"
#include "ZRVKCommonPrefs.h"
#include "ZRVKCommonScheduleEntry.h"
#include "ZRVKCommonStatisticsEntry.h"
#include "ZRVKToolUtils.h"
#include "zrvk_notify.h"

namespace {

const char* kKey = "test-signing-key-0123";

std::string hmac_hex(const std::string& key, const std::string& body) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    unsigned char out[64];
    size_t n = 0;
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    EVP_MAC_final(ctx, out, &n, sizeof(out));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::string hex;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", out[i]);
        hex += b;
    }
    return hex;
}

// A scheduling server on a free loopback port answering as told.
class ScheduleServer {
public:
    struct Plan {
        int status = 200;
        std::string body;
        int delayMs = 0;
        std::string redirectTo;
    };
    ScheduleServer() {
        m_server.Post("/schedule", [this](const httplib::Request& req, httplib::Response& res) {
            Plan plan;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bodies.push_back(req.body);
                m_signatures.push_back(req.get_header_value(ZRVKCommonScheduleEntry::kSignatureHeader));
                m_rawHeaders.push_back("");
                for (auto& h : req.headers) m_rawHeaders.back() += h.first + ": " + h.second + "\n";
                plan = m_plan;
            }
            if (plan.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
            if (!plan.redirectTo.empty()) {
                res.set_redirect(plan.redirectTo);
                return;
            }
            res.status = plan.status;
            res.set_content(plan.body, "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScheduleServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/schedule"; }
    void setPlan(const Plan& plan) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_plan = plan;
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }
    std::vector<std::string> signatures() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signatures;
    }
    std::vector<std::string> rawHeaders() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rawHeaders;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    Plan m_plan;
    std::vector<std::string> m_bodies, m_signatures, m_rawHeaders;
};

// What one request's callback saw.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    ZRVKEEvent event = kScheduleSucceeded;
    bool hadResult = false;
    std::string sn, mainAddr, encodeType, publicMainAddr, sn_alias, token;
    int proto = 0;
    std::thread::id thread;

    static void callback(ZRVKEEvent event, const char*, const void* result, void* context) {
        auto* o = static_cast<Outcome*>(context);
        std::lock_guard<std::mutex> lock(o->mutex);
        ++o->calls;
        o->event = event;
        o->thread = std::this_thread::get_id();
        if (result) {
            auto* r = static_cast<const schedule_result_t*>(result);
            o->hadResult = true;
            o->sn = r->sn;
            o->mainAddr = r->mainAddr;
            o->encodeType = r->encodeType;
            o->publicMainAddr = r->publicMainAddr;
            o->sn_alias = r->sn_alias;
            o->token = r->token;
            o->proto = r->proto;
        }
        o->cv.notify_all();
    }
};

schedule_request_t make_request(const char* url, const char* params, Outcome* outcome) {
    schedule_request_t r{};
    r.url = url;
    r.params = params;
    r.needPublicAddr = 1;
    r.needAlias = 1;
    r.codec = "h265";
    r.quality = "sd";
    r.scope = "all";
    r.sign = kKey;
    r.callback = &Outcome::callback;
    r.context = outcome;
    return r;
}

void set_timeout(double seconds) {
    CloudControlTrans trans{};
    trans.ipSchedulingTimeout = seconds;
    notify_set_cloud_control_from_pub(&trans, 1);
}

const std::string kGood =
    R"({"proto":1,"appKey":"ak","sn":"stream-7","encodeType":"h265","mainAddr":"relay://10.0.0.1:8000",)"
    R"("sn_alias":"alias-7","publicMainAddr":"rtmp://pub.example/live/stream-7","isRTC":0,"isMerge":1,)"
    R"("isp":"cm","appID":"app","token":"tok-secret","aesKey":"aes-secret"})";

struct AnswerCase {
    const char* name;
    ScheduleServer::Plan plan;
    double timeoutSeconds;
    bool succeeds;
};

class ScheduleEntryTest : public ::testing::Test {
protected:
    void TearDown() override {
        ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
        notify_set_cloud_control_from_pub(nullptr, 0);
        ZRVKCommonCloudControl::sharedInstance()->clear();
    }
    ScheduleServer server;
};

TEST_F(ScheduleEntryTest, AnswersOfEveryKindGiveOneCallbackWithTheRightEvent) {
    const std::string big = R"({"sn":"x","mainAddr":"y","pad":")" + std::string(1 << 20, 'a') + "\"}";
    const AnswerCase cases[] = {
        {"good", {200, kGood, 0, ""}, 5, true},
        {"late but within the time-out", {200, kGood, 1500, ""}, 4, true},
        {"server error", {500, kGood, 0, ""}, 5, false},
        {"time-out", {200, kGood, 2500, ""}, 0.5, false},
        {"malformed", {200, R"({"sn":"x","mainAddr":)", 0, ""}, 5, false},
        {"trailing garbage", {200, kGood + "}", 0, ""}, 5, false},
        {"not an object", {200, "[1,2]", 0, ""}, 5, false},
        {"sn of the wrong type", {200, R"({"sn":7,"mainAddr":"a"})", 0, ""}, 5, false},
        {"proto of the wrong type", {200, R"({"sn":"s","mainAddr":"a","proto":"1"})", 0, ""}, 5, false},
        {"proto beyond int32", {200, R"({"sn":"s","mainAddr":"a","proto":4294967296})", 0, ""}, 5, false},
        {"string too long", {200, R"({"sn":")" + std::string(2000, 's') + R"(","mainAddr":"a"})", 0, ""}, 5, false},
        {"1 MiB answer", {200, big, 0, ""}, 5, false},
        {"sn missing", {200, R"({"mainAddr":"a"})", 0, ""}, 5, false},
        {"mainAddr missing", {200, R"({"sn":"s"})", 0, ""}, 5, false},
        {"redirect not followed", {200, kGood, 0, "/elsewhere"}, 5, false},
        {"empty body", {200, "", 0, ""}, 5, false},
    };
    const std::string url = server.url();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setPlan(c.plan);
        set_timeout(c.timeoutSeconds);
        Outcome outcome;
        schedule_request_t req = make_request(url.c_str(), nullptr, &outcome);
        ASSERT_TRUE(ZRVKCommonScheduleEntry::sharedInstance()->doScheduling("sid-1", &req));
        ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
        if (c.succeeds) {
            EXPECT_EQ(outcome.event, kScheduleSucceeded);
            EXPECT_EQ(outcome.sn, "stream-7");
            EXPECT_EQ(outcome.mainAddr, "relay://10.0.0.1:8000");
            EXPECT_EQ(outcome.publicMainAddr, "rtmp://pub.example/live/stream-7");
            EXPECT_EQ(outcome.sn_alias, "alias-7");
            EXPECT_EQ(outcome.encodeType, "h265");
            EXPECT_EQ(outcome.token, "tok-secret");
            EXPECT_EQ(outcome.proto, 1);
        } else {
            EXPECT_EQ(outcome.event, kScheduleFailed);
            EXPECT_FALSE(outcome.hadResult);
        }
    }
}

TEST_F(ScheduleEntryTest, BodyCarriesTheParametersAndASignatureButNeverTheKey) {
    server.setPlan({200, kGood, 0, ""});
    Outcome outcome;
    const std::string url = server.url();
    schedule_request_t req = make_request(url.c_str(), "{\n  \"room\": \"r1\",\n  \"level\": 3\n}", &outcome);
    ASSERT_TRUE(ZRVKCommonScheduleEntry::sharedInstance()->doScheduling("sid-body", &req));
    ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
    auto bodies = server.bodies();
    auto sigs = server.signatures();
    ASSERT_EQ(bodies.size(), 1u);
    ZRVKDictionary body;
    ASSERT_TRUE(body.parse(bodies[0])) << bodies[0];
    ZRVKDictionary params;
    ASSERT_TRUE(body.getDictionary("params", &params));
    std::string room;
    int64_t level = 0;
    EXPECT_TRUE(params.getString("room", &room));
    EXPECT_EQ(room, "r1");
    EXPECT_TRUE(params.getInt("level", &level));
    EXPECT_EQ(level, 3);
    std::string sid, codec;
    EXPECT_TRUE(body.getString("sid", &sid));
    EXPECT_EQ(sid, "sid-body");
    EXPECT_TRUE(body.getString("codec", &codec));
    EXPECT_EQ(codec, "h265");
    EXPECT_EQ(sigs[0], hmac_hex(kKey, bodies[0]));
    EXPECT_EQ(bodies[0].find(kKey), std::string::npos);
    EXPECT_EQ(server.rawHeaders()[0].find(kKey), std::string::npos);
}

TEST_F(ScheduleEntryTest, UnusableRequestsAreRefusedWithoutACallback) {
    Outcome outcome;
    const std::string url = server.url();
    struct Row {
        const char* name;
        const char* url;
        const char* params;
        bool withCallback;
    } rows[] = {
        {"no address", nullptr, nullptr, true},
        {"ftp address", "ftp://127.0.0.1/x", nullptr, true},
        {"file address", "file:///etc/passwd", nullptr, true},
        {"params not JSON", url.c_str(), "{room", true},
        {"params not an object", url.c_str(), "[1]", true},
        {"no callback", url.c_str(), nullptr, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        schedule_request_t req = make_request(r.url, r.params, &outcome);
        if (!r.withCallback) req.callback = nullptr;
        EXPECT_FALSE(ZRVKCommonScheduleEntry::sharedInstance()->doScheduling("sid-x", &req));
    }
    EXPECT_FALSE(ZRVKCommonScheduleEntry::sharedInstance()->doScheduling("sid-x", nullptr));
    ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(server.bodies().empty());
}

TEST_F(ScheduleEntryTest, CloudControlObjectOfAnAnswerReachesTheStore) {
    std::string answer = kGood;
    answer.insert(answer.size() - 1, R"(,"cloud_control":{"vb":800,"width":640})");
    server.setPlan({200, answer, 0, ""});
    Outcome outcome;
    const std::string url = server.url();
    schedule_request_t req = make_request(url.c_str(), nullptr, &outcome);
    ASSERT_TRUE(ZRVKCommonScheduleEntry::sharedInstance()->doScheduling("sid-cc", &req));
    ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
    ZRVKDictionary cc = ZRVKCommonCloudControl::sharedInstance()->fetchPublisherCCInfo();
    EXPECT_EQ(ZRVKToolUtils::getIntFromDictionary(cc, "vb", 0), 800);
    EXPECT_EQ(ZRVKToolUtils::getIntFromDictionary(cc, "width", 0), 640);
}

TEST(ToolUtilsTest, IntegersFromADictionary) {
    ZRVKDictionary d;
    ASSERT_TRUE(d.parse(R"({"int":42,"neg":-7,"text":"12","frac":1.5,"flag":true,"obj":{},)"
                        R"("big":2147483648,"small":-2147483649,"max":2147483647})"));
    struct Row {
        const char* key;
        int32_t expected;
    } rows[] = {{"int", 42},  {"neg", -7},  {"text", -1}, {"frac", -1}, {"flag", -1},
                {"obj", -1},  {"big", -1},  {"small", -1}, {"max", 2147483647}, {"missing", -1}};
    for (const auto& r : rows) EXPECT_EQ(ZRVKToolUtils::getIntFromDictionary(d, r.key, -1), r.expected) << r.key;
}

TEST(ToolUtilsTest, NilStringSetsNothingAndDatesHaveSeconds) {
    ZRVKDictionary d;
    ZRVKToolUtils::setStringToDictionary(&d, "a", std::nullopt);
    ZRVKToolUtils::setStringToDictionary(&d, "b", std::string("x"));
    ZRVKToolUtils::setStringToDictionary(nullptr, "c", std::string("y"));
    EXPECT_FALSE(d.has("a"));
    std::string b;
    EXPECT_TRUE(d.getString("b", &b));
    EXPECT_EQ(b, "x");
    std::string date = ZRVKToolUtils::getCurrentDateBySecond();
    ASSERT_EQ(date.size(), 19u) << date;
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[10], ' ');
    EXPECT_EQ(date[16], ':');
}

TEST(CompanionStoresTest, CloudControlKeepsTheLastObjectAndStatisticsRecordCalls) {
    auto store = ZRVKCommonCloudControl::sharedInstance();
    store->clear();
    EXPECT_EQ(store->fetchPublisherCCInfo().count(), 0u);
    ZRVKDictionary a, b;
    a.setInt("vb", 1);
    b.setInt("ab", 2);
    store->setPublisherCCInfo(a);
    a.setInt("vb", 99);  // the store keeps its own copy
    store->setPublisherCCInfo(b);
    EXPECT_FALSE(store->fetchPublisherCCInfo().has("vb"));
    EXPECT_EQ(ZRVKToolUtils::getIntFromDictionary(store->fetchPublisherCCInfo(), "ab", 0), 2);
    store->clear();

    auto stats = ZRVKCommonStatisticsEntry::sharedInstance();
    stats->clearRecords();
    ZRVKDictionary kv;
    kv.setString("module", "recoder");
    stats->userStart("s1", "u", "c", "WIFI", std::nullopt, kv);
    stats->notify_set_trans264("s1", true);
    stats->userStop("s1");
    auto recs = stats->records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].call, "userStart");
    EXPECT_FALSE(recs[0].sn.has_value());
    EXPECT_EQ(recs[1].call, "trans264");
    EXPECT_TRUE(recs[1].transH264);
    EXPECT_EQ(recs[2].call, "userStop");
    EXPECT_EQ(recs[2].sessionId, "s1");
}

TEST(CompanionStoresTest, DefaultScheduleAddressIsASetting) {
    auto prefs = ZRVKCommonPrefs::sharedPrefs();
    EXPECT_EQ(prefs->defaultScheduleAddress(), ZRVKCommonPrefs::kBuiltInScheduleAddress);
    prefs->setDefaultScheduleAddress("http://127.0.0.1:1/s");
    EXPECT_EQ(prefs->defaultScheduleAddress(), "http://127.0.0.1:1/s");
    prefs->setDefaultScheduleAddress("");
    EXPECT_EQ(prefs->defaultScheduleAddress(), ZRVKCommonPrefs::kBuiltInScheduleAddress);
}

}  // namespace
