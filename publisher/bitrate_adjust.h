/* Automatic video bitrate adjustment and the cloud-control overrides of the
 * media settings, as pure functions: the session feeds them its statistics,
 * its state and the process-wide cloud record, and applies what comes out
 * (Publisher_adjust.cpp). Nothing here locks, logs or reads a clock.
 *
 * Units: bitrates are bit/s; bounds and steps are in units of 8,192 bit/s
 * (the logs call them KB/s); times are monotonic milliseconds. */
#ifndef ZRVK_BITRATE_ADJUST_H
#define ZRVK_BITRATE_ADJUST_H

#include <cstdint>

#include "publish_types.h"

namespace adjust {

constexpr unsigned kUnitShift = 13;        /* 8,192 bit/s */
constexpr uint32_t kUnit = 1u << kUnitShift;

/* Bounds and steps of one session's adjustment. */
struct Params {
    uint32_t minUnits = 40;
    uint32_t maxUnits = 0;
    uint32_t downUnits = 12;
    uint32_t upUnits = 5;
    uint32_t waitSeconds = 3;              /* between two changes */
    uint32_t calmFactor = 60;              /* of the raising rule */
    uint32_t queueLimit = 300;             /* beyond it: straight to the minimum */
};

/* What kind of stream a session sends. */
enum class StreamKind { H265, HardwareH264, SoftwareH264 };

/* The parameters of a session from the cloud record (used only when its
 * `enable` is set), the session's peak and configured bitrates and its
 * kind. False when the adjustment must not change anything: the cloud
 * switch of the kind is 0, or there is no usable bound (no peak and no
 * configured bitrate). The bounds always satisfy 1 <= min <= max. */
bool params_for(const CloudControlPubAll& cloud, uint32_t peakBitrate, uint32_t configuredBitrate, StreamKind kind,
                Params* out);

/* The adjustment state a session keeps between two steps. */
struct State {
    uint32_t bitrate = 0;                  /* adjusted bitrate */
    uint32_t lastDropTotal = 0;            /* drops of the connection at the last step */
    uint32_t lastConnectionTag = 0;        /* connection of the last observation */
    uint32_t lastQueue = 0;
    int32_t calm = 0;                      /* consecutive calm steps (the "good count") */
    bool lowered = false;                  /* a reduction waits for its first recovery step */
    uint64_t lastChangeMs = 0;
};

/* One step's view of the connection and the session. */
struct Input {
    uint32_t queue = 0;                    /* frames in the send queue */
    uint32_t dropTotal = 0;                /* dropped audio, key, other and inter frames of the connection */
    uint32_t connectionTag = 0;            /* a new tag means the counters restarted */
    uint64_t nowMs = 0;
    uint32_t fps = 0;
    uint32_t configuredBitrate = 0;
};

/* One bitrate change made by a step. */
struct Change {
    enum Kind { Lowered, Raised, Recovered } kind;
    uint32_t bitrate;                      /* the new bitrate */
    int32_t calm;                          /* Raised: the calm count that triggered it */
};

struct Result {
    State state;                           /* to keep for the next step */
    uint32_t newDrops = 0;
    bool congested = false;
    Change changes[2];                     /* in order; a calm step may raise and recover */
    int changeCount = 0;
};

/* One adjustment step. */
Result step(const State& state, const Input& input, const Params& params);

/* The state after a step that only watches (adjustment switched off by the
 * cloud, or taking fresh baselines): the queue and the drop baseline follow
 * the connection, nothing else changes. */
State observe(const State& state, const Input& input);

/* Cloud overrides of the media settings; `cloud.enable` must be set (the
 * caller checks). Values that do not fit the settings' fields are skipped.
 * `autoAdjust` gets the cloud switch for the session: -1 (leave), 0 or 1.
 * Returns the number of fields skipped as out of range. */
int apply_cloud(const CloudControlPubAll& cloud, media_settings_t* settings, int* autoAdjust);

}  // namespace adjust

#endif
