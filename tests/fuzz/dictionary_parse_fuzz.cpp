// libFuzzer target for the facade's dictionary: any text is either refused
// (the dictionary keeps what it had) or taken as one JSON object whose text
// form parses back to the same text; typed reads of its keys never fail
// in a way other than "absent or another type".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZRVKDictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ZRVKDictionary d;
    d.setInt("before", 1);
    if (!d.parse(text)) {
        int64_t v = 0;
        if (d.count() != 1 || !d.getInt("before", &v) || v != 1) abort();
        return 0;
    }
    const std::string once = d.toJSONString();
    ZRVKDictionary again;
    if (!again.parse(once) || again.toJSONString() != once) abort();
    for (const char* key : {"before", "a", "sn", ""}) {
        std::string s;
        int64_t i;
        double f;
        bool b;
        ZRVKDictionary o;
        d.getString(key, &s);
        d.getInt(key, &i);
        d.getDouble(key, &f);
        d.getBool(key, &b);
        d.getDictionary(key, &o);
    }
    ZRVKDictionary copy = d.copy();
    if (copy.toJSONString() != once) abort();
    return 0;
}
