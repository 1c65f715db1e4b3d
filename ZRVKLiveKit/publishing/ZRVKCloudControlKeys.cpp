/*
 * Turns a loosely typed dictionary into the fixed record CloudControlPubAll by walking one table.
 * For a row with a key, zrvk_cloud_control_from_dictionary reads the value and scales it, fits
 * checks it against the field's type and store writes it at the row's offset. A value that is
 * absent or fails on the way is replaced by the row's default, so one bad key does not affect the
 * others.
 */
#include "publishing/ZRVKCloudControlKeys.h"

#include "ZRVKToolUtils.h"
#include "logging/ZRVKLiveLogger.h"

#include <cstdint>
#include <cstring>

namespace {

// Decides which range fits accepts and how many bytes store writes. It has to match the field's
// real type: a wider kind would overwrite the neighbouring field.
enum class Kind { U32, I32, U16, Double, Bool, None };

/* One field of the record: key, default, scale and where it goes. */
struct KeyRow {
    const char* key;    /* null: the field has no key and stays 0 */
    // In the key's own unit, before scaling: 1000 for "vb" is stored as 1,000,000 and 40 for "ab"
    // as 40,000.
    int32_t defaultValue;
    int64_t scale;
    Kind kind;
    size_t offset;
};

#define PUB(f) offsetof(CloudControlPubAll, f)
// Adds the position of the nested trans record, so both macros count from the start of the outer
// record and store needs one base pointer.
#define TRANS(f) (offsetof(CloudControlPubAll, trans) + offsetof(CloudControlTrans, f))

const KeyRow kKeys[] = {
    {"fps", 15, 1, Kind::U32, PUB(fps)},
    {"vb", 1000, 1000, Kind::U32, PUB(vb)},
    {"vb_min", 1000, 1, Kind::U32, PUB(vbMin)},
    {"vb_max", 400, 1, Kind::U32, PUB(vbMax)},
    {"vb_min_h265", 300, 1, Kind::U32, PUB(vbMinH265)},
    {"vb_max_h265", 1200, 1, Kind::U32, PUB(vbMaxH265)},
    {"vb_min_soft", 300, 1, Kind::U32, PUB(vbMin_soft)},
    {"vb_max_soft", 1200, 1, Kind::U32, PUB(vbMax_soft)},
    {"vb_higher", 5, 1, Kind::U32, PUB(vbHigher)},
    {"vb_lower", 15, 1, Kind::U32, PUB(vbLower)},
    {"ab", 40, 1000, Kind::U32, PUB(ab)},
    {"width", 0, 1, Kind::U32, PUB(w)},
    {"height", 0, 1, Kind::U32, PUB(h)},
    {"idr_interval", 2, 1, Kind::I32, PUB(IDRInterval)},
    {"use_heaac", 0, 1, Kind::I32, PUB(heAAC)},
    {"use_autoadjust_hw", 0, 1, Kind::I32, PUB(autoAdjust)},
    {"use_autoadjust_soft", 0, 1, Kind::I32, PUB(autoAdjust_soft)},
    {"auto_adjust_interval", 30, 1, Kind::U32, PUB(intervalAA)},
    {"auto_adjust_interval_lower", 3, 1, Kind::U32, PUB(intervalAA_lower)},
    {nullptr, 0, 1, Kind::None, PUB(intervalAA_lower_soft)},
    {"auto_adjust_tolerate_max_queue_len", 300, 1, Kind::U32, PUB(tolerateMaxQueueLen)},
    {ZRVK_CC_KEY_STREAM_STATUS_INTERVAL, 10, 1, Kind::U32, PUB(streamStatusInterval)},
    {"enable", 1, 1, Kind::U16, PUB(enable)},
    {"ip_scheduling_timeout", 1, 1, Kind::Double, TRANS(ipSchedulingTimeout)},
    {"drop_frame_counts", 500, 1, Kind::U32, TRANS(dropFrameCounts)},
    {"drop_frame_seconds", 0, 1, Kind::U32, TRANS(dropFrameSeconds)},
    {"trans_healthy_enable", 0, 1, Kind::Bool, TRANS(transHealthyEnable)},
    {"trans_not_healthy_max", 0, 1, Kind::U32, TRANS(transNotHealthyMax)},
    {"trans_healthy_per", 0, 1, Kind::Double, TRANS(transHealthyPer)},
};

#undef PUB
#undef TRANS

// Expects the value after scaling. Double and Bool take any value that gets here: an int32
// converts to double exactly, and store turns any non-zero into true.
bool fits(Kind kind, int64_t v) {
    switch (kind) {
    case Kind::U32: return v >= 0 && v <= INT64_C(0xFFFFFFFF);
    case Kind::U16: return v >= 0 && v <= 0xFFFF;
    case Kind::I32: return v >= INT32_MIN && v <= INT32_MAX;
    default: return true;
    }
}

// Copying bytes avoids writing through a typed pointer made from a raw offset.
void store(uint8_t* base, const KeyRow& row, int64_t v) {
    uint8_t* p = base + row.offset;
    switch (row.kind) {
    case Kind::U32: { uint32_t x = static_cast<uint32_t>(v); memcpy(p, &x, sizeof x); break; }
    case Kind::I32: { int32_t x = static_cast<int32_t>(v); memcpy(p, &x, sizeof x); break; }
    case Kind::U16: { uint16_t x = static_cast<uint16_t>(v); memcpy(p, &x, sizeof x); break; }
    case Kind::Double: { double x = static_cast<double>(v); memcpy(p, &x, sizeof x); break; }
    case Kind::Bool: { bool x = v != 0; memcpy(p, &x, sizeof x); break; }
    case Kind::None: break;
    }
}

}  // namespace

int zrvk_cloud_control_from_dictionary(const ZRVKDictionary& dict, CloudControlPubAll* out) {
    if (!out) return 0;
    memset(out, 0, sizeof(*out));
    auto* base = reinterpret_cast<uint8_t*>(out);
    int refused = 0;
    for (const KeyRow& row : kKeys) {
        if (!row.key) continue;
        // A sentinel outside int32 tells "missing or unusable" apart from any value.
        const int64_t missing = INT64_C(1) << 40;
        int32_t read = ZRVKToolUtils::getIntFromDictionary(dict, row.key, INT32_MIN);
        int64_t value = read;
        // INT32_MIN is both the fallback passed above and a possible real value, so it is read
        // again with getInt. Only a key that really holds it keeps it; an I32 field then stores
        // it, while fits refuses it for an unsigned one.
        if (read == INT32_MIN) {
            int64_t exact = 0;
            value = (dict.getInt(row.key, &exact) && exact == INT32_MIN) ? exact : missing;
        }
        if (value != missing) {
            // An int32 times 1000 cannot overflow int64, so the check sees the true product: "vb"
            // 5,000,000 gives 5,000,000,000, above the uint32 limit of 4,294,967,295, and the
            // default 1,000,000 is stored instead.
            int64_t scaled = value * row.scale;
            if (fits(row.kind, scaled)) {
                store(base, row, scaled);
                continue;
            }
        }
        // An absent key takes its default silently; only a key that is present is counted and
        // logged.
        if (dict.has(row.key)) {
            ++refused;
            zrvk_live_log(ZRVKLiveLogger::kError, "ZRVKLive cloud control %s out of range, default %d used", row.key,
                          row.defaultValue);
        }
        store(base, row, static_cast<int64_t>(row.defaultValue) * row.scale);
    }
    return refused;
}
