// libFuzzer target for the publisher's dictionaryToJson: the pretty text of
// any dictionary parses back to the same dictionary.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZRVKDictionary.h"
#include "publishing/ZRVKPublisher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZRVKDictionary d;
    if (!d.parse(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    const std::string pretty = ZRVKPublisher::dictionaryToJson(d);
    ZRVKDictionary back;
    if (!back.parse(pretty) || back.toJSONString() != d.toJSONString()) abort();
    return 0;
}
