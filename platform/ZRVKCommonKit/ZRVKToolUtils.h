/* Small dictionary and date helpers of the companion layer. */
#ifndef ZRVK_TOOL_UTILS_H
#define ZRVK_TOOL_UTILS_H

#include "ZRVKDictionary.h"

#include <cstdint>
#include <optional>
#include <string>

class ZRVKToolUtils {
public:
    /* The integer under `key`; `defaultValue` when the key is missing, holds
     * no integer (text, fraction, boolean, object) or one beyond int32. */
    static int32_t getIntFromDictionary(const ZRVKDictionary& dict, const std::string& key, int32_t defaultValue);
    /* Sets `key` to `value`; a nil value (no text) sets nothing. */
    static void setStringToDictionary(ZRVKDictionary* dict, const std::string& key,
                                      const std::optional<std::string>& value);
    /* Local date and time to the second, "yyyy-MM-dd HH:mm:ss". */
    static std::string getCurrentDateBySecond();
    /* The same moment as a number: whole seconds since 1970 (UTC). */
    static int64_t getCurrentSeconds();
};

#endif
