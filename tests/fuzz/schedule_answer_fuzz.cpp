// libFuzzer target for the scheduling answer parser: any bytes are either
// refused with a reason or give an answer whose strings are within bounds
// and hold no NUL, and whose cloud-control part (when present) is a JSON
// object.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZRVKCommonScheduleEntry.h"
#include "ZRVKDictionary.h"

namespace {
void check(const std::string& s) {
    if (s.size() > ZRVKCommonScheduleEntry::kMaxStringBytes || memchr(s.data(), 0, s.size())) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScheduleAnswer a;
    std::string reason;
    if (!ZRVKCommonScheduleEntry::parseAnswer(reinterpret_cast<const char*>(data), size, &a, &reason)) {
        if (reason.empty()) abort();
        return 0;
    }
    if (size > ZRVKCommonScheduleEntry::kMaxAnswerBytes) abort();
    for (const std::string* s : {&a.appKey, &a.sn, &a.encodeType, &a.mainAddr, &a.sn_alias, &a.publicMainAddr, &a.isp,
                                 &a.appID, &a.token, &a.aesKey})
        check(*s);
    if (a.hasCloudControl) {
        ZRVKDictionary cc;
        if (!cc.parse(a.cloudControlJson)) abort();
    }
    return 0;
}
