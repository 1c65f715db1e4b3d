#include "ZRVKToolUtils.h"

#include <climits>
#include <ctime>

int32_t ZRVKToolUtils::getIntFromDictionary(const ZRVKDictionary& dict, const std::string& key,
                                            int32_t defaultValue) {
    int64_t v = 0;
    if (!dict.getInt(key, &v)) return defaultValue;
    if (v < INT32_MIN || v > INT32_MAX) return defaultValue;
    return static_cast<int32_t>(v);
}

void ZRVKToolUtils::setStringToDictionary(ZRVKDictionary* dict, const std::string& key,
                                          const std::optional<std::string>& value) {
    if (!dict || !value) return;
    dict->setString(key, *value);
}

std::string ZRVKToolUtils::getCurrentDateBySecond() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int64_t ZRVKToolUtils::getCurrentSeconds() { return static_cast<int64_t>(time(nullptr)); }
