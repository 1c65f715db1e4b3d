// The companion layer's facade classes: the dictionary (JSON text in and
// out, typed reads that refuse other types, shared copies and deep copies,
// a dictionary stored in itself) and the life cycle (weak listeners, each
// once, in order, gone ones skipped, unregistering).
#include "ZRVKDictionary.h"
#include "ZRVKToolLifeCycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

TEST(ZRVKDictionary, ParsesReadsByTypeAndCopies) {
    ZRVKDictionary d;
    ASSERT_TRUE(d.parse(R"({"s":"text","i":42,"f":1.5,"b":true,"o":{"k":"v"}})"));
    EXPECT_EQ(5u, d.count());
    std::string s;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    ZRVKDictionary o;
    EXPECT_TRUE(d.getString("s", &s));
    EXPECT_EQ("text", s);
    EXPECT_TRUE(d.getInt("i", &i));
    EXPECT_EQ(42, i);
    EXPECT_TRUE(d.getDouble("f", &f));
    EXPECT_DOUBLE_EQ(1.5, f);
    EXPECT_TRUE(d.getDouble("i", &f)) << "an integer reads as a number";
    EXPECT_TRUE(d.getBool("b", &b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(d.getDictionary("o", &o));
    EXPECT_TRUE(o.getString("k", &s));
    EXPECT_EQ("v", s);
    // Other types and absent keys are refused, values untouched.
    s = "kept";
    EXPECT_FALSE(d.getString("i", &s));
    EXPECT_FALSE(d.getInt("s", &i));
    EXPECT_FALSE(d.getBool("missing", &b));
    EXPECT_EQ("kept", s);

    // Not an object, or not all of the text: refused, the dictionary as it was.
    for (const char* bad : {"[1,2]", "\"x\"", "{\"a\":1} trailing", "{\"a\":", ""}) {
        EXPECT_FALSE(d.parse(bad)) << bad;
        EXPECT_EQ(5u, d.count()) << bad;
    }

    ZRVKDictionary shared = d;
    ZRVKDictionary deep = d.copy();
    d.setString("new", "x");
    EXPECT_TRUE(shared.has("new")) << "copies share one object";
    EXPECT_FALSE(deep.has("new")) << "copy() is independent";
    d.remove("new");
    EXPECT_FALSE(shared.has("new"));

    // Stored in itself: a copy goes in, so the text stays finite.
    ZRVKDictionary self;
    self.setInt("n", 1);
    self.setDictionary("me", self);
    EXPECT_EQ(R"({"n":1,"me":{"n":1}})", self.toJSONString());
    ZRVKDictionary slash;
    slash.setString("u", "rtmp://a/b");
    EXPECT_EQ(R"({"u":"rtmp://a/b"})", slash.toJSONString());
}

namespace {
struct Listener : ZRVKToolLifeCycleDelegate {
    explicit Listener(std::vector<std::string>* log, const char* name) : log(log), name(name) {}
    void willResignActive(const ZRVKNotification&) override { log->push_back(std::string(name) + ":resign"); }
    void didBecomeActive(const ZRVKNotification&) override { log->push_back(std::string(name) + ":active"); }
    std::vector<std::string>* log;
    const char* name;
};
}  // namespace

TEST(ZRVKToolLifeCycle, WeakListenersOnceEachInOrder) {
    std::vector<std::string> log;
    auto a = std::make_shared<Listener>(&log, "a");
    auto b = std::make_shared<Listener>(&log, "b");
    auto c = std::make_shared<Listener>(&log, "c");
    ZRVKToolLifeCycle::registerLifeCycleListener(a);
    ZRVKToolLifeCycle::registerLifeCycleListener(b);
    ZRVKToolLifeCycle::registerLifeCycleListener(a);  // ignored
    ZRVKToolLifeCycle::registerLifeCycleListener(c);
    ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationWillResignActiveNotification);
    b.reset();  // gone: skipped
    ZRVKToolLifeCycle::unregisterLifeCycleListener(c.get());
    ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationDidBecomeActiveNotification);
    ZRVKToolLifeCycle::postLifeCycleNotification("SomethingElse");
    EXPECT_EQ((std::vector<std::string>{"a:resign", "b:resign", "c:resign", "a:active"}), log);
    ZRVKToolLifeCycle::unregisterLifeCycleListener(a.get());
}
