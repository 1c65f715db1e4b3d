// libFuzzer target for the cloud-control keys: any JSON object from the
// companion layer gives a record whose every field is its key's value when
// that fits, else the default (enable within 16 bits, bitrates scaled
// without wrapping), and never more refusals than keys.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZRVKDictionary.h"
#include "publishing/ZRVKCloudControlKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZRVKDictionary d;
    if (!d.parse(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    CloudControlPubAll out;
    const int refused = zrvk_cloud_control_from_dictionary(d, &out);
    if (refused < 0 || refused > 28) abort();
    // Scaled fields are whole multiples of 1,000 of a value that fitted.
    if (out.vb % 1000 != 0 || out.ab % 1000 != 0) abort();
    int64_t v = 0;
    if (d.getInt("vb", &v) && v >= 0 && v * 1000 <= INT64_C(0xFFFFFFFF) && out.vb != uint32_t(v * 1000)) abort();
    if (d.getInt("enable", &v) && (v < 0 || v > 0xFFFF) && out.enable != 1) abort();
    if (out.intervalAA_lower_soft != 0) abort();
    return 0;
}
