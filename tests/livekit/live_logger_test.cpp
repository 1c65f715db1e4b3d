// The facade logger: nothing is written and no callback is taken before the
// first setLogLevel; then the "zrvk_live_log" file in the log folder gets
// info and above, the callback gets every enabled line of the facade and
// transport loggers, and empty texts are not written.
#include "logging/ZRVKLiveLogger.h"

#include "ZRVKCommonPrefs.h"
#include "test_util.h"
#include "zrvk_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// Needs a process in which no level has been set yet, as the first check expects the logger id to
// be -1.
TEST(LiveLogger, CreatedByTheFirstLevelThenFileAndCallback) {
    testutil::TempDir dir("livelog");
    ZRVKCommonPrefs::sharedPrefs()->setLoggerFileOutputDirectory(dir.path() + "/logs");
    std::mutex m;
    std::vector<std::pair<int64_t, std::string>> lines;
    auto callback = [&](int64_t level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(level, text);
    };

    ASSERT_EQ(-1, ZRVKLiveLogger::liveLogerId());
    ZRVKLiveLogger::setLogOutputCallBack(callback);  // before the logger: no effect
    ZRVKLiveLogger::printLogger(4, "before any level");

    ZRVKLiveLogger::setLogLevel(1);
    ASSERT_NE(-1, ZRVKLiveLogger::liveLogerId());
    EXPECT_NE(ZRVKCommonLogEntry::transportLoggerId(), ZRVKLiveLogger::liveLogerId());
    // Reaches the file but not the callback: the one given before the logger existed was not kept.
    ZRVKLiveLogger::printLogger(2, "not yet called back");
    ZRVKLiveLogger::setLogOutputCallBack(nullptr);  // ignored
    ZRVKLiveLogger::setLogOutputCallBack(callback);

    ZRVKLiveLogger::printLogger(1, "debug line");
    ZRVKLiveLogger::printLogger(2, "info line");
    // An empty text gives no line, neither here nor in the expected list below.
    ZRVKLiveLogger::printLogger(4, "");
    ZRVKDictionary dict;
    dict.setString("sn", "abc");
    dict.setInt("n", 3);
    // The dictionary is added to the text as JSON, with its keys in the order they were set.
    ZRVKLiveLogger::printLogger(4, "with dict", dict);
    ZLOGI("transport line");
    ZRVKLiveLogger::setLogLevel(4);
    ZRVKLiveLogger::printLogger(2, "below the level now");

    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::pair<int64_t, std::string>> expected = {
            {1, "debug line"}, {2, "info line"}, {4, "with dict {\"sn\":\"abc\",\"n\":3}"}, {2, "transport line"}};
        // The exact comparison also proves what is absent: the lines before the callback, the
        // empty text and the info line after the level rose to 4.
        EXPECT_EQ(expected, lines);
    }
    std::string file;
    const auto bytes = testutil::read_file(dir.path() + "/logs/zrvk_live_log.log");
    file.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(std::string::npos, file.find("before any level"));
    EXPECT_NE(std::string::npos, file.find("not yet called back"));
    EXPECT_EQ(std::string::npos, file.find("debug line")) << "the file takes info and above";
    EXPECT_NE(std::string::npos, file.find("info line"));
    EXPECT_NE(std::string::npos, file.find("with dict"));
    EXPECT_EQ(std::string::npos, file.find("below the level now"));
    // The callback refers to the local mutex and list, so it is replaced before they go out of
    // scope. Since null is ignored, this takes a function that does nothing.
    ZRVKLiveLogger::setLogOutputCallBack([](int64_t, const std::string&) {});
    ZRVKCommonLogEntry::setLoggerCallback(nullptr, ZRVKCommonLogEntry::transportLoggerId());
    // The loggers outlive this test, so they are detached from their files before the temporary
    // folder goes away.
    ZRVKCommonLogEntry::setLoggerFilePath("", 0);
    ILog4zManager::getInstance()->setLoggerFile(0, nullptr);
    ILog4zManager::getInstance()->setLoggerFile(ZRVKLiveLogger::liveLogerId(), nullptr);
}
