#include "bitrate_adjust.h"

#include <algorithm>
#include <limits>

namespace adjust {

namespace {

constexpr uint64_t kMaxBitrate = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

/* Units of 8,192 bit/s as bit/s, kept within what the encoders take (int). */
uint64_t bits_of(uint64_t units) { return std::min(units << kUnitShift, kMaxBitrate); }

void take(uint32_t value, uint32_t* field) {
    if (value != 0) *field = value;
}

void add_change(Result* r, Change::Kind kind, uint64_t bitrate, int32_t calm) {
    r->changes[r->changeCount++] = Change{kind, static_cast<uint32_t>(bitrate), calm};
}

}  // namespace

bool params_for(const CloudControlPubAll& cloud, uint32_t peakBitrate, uint32_t configuredBitrate, StreamKind kind,
                Params* out) {
    Params p;
    p.maxUnits = peakBitrate >> kUnitShift;
    if (cloud.enable != 0) {
        take(cloud.vbMin, &p.minUnits);
        take(cloud.vbMax, &p.maxUnits);
        take(cloud.vbLower, &p.downUnits);
        take(cloud.vbHigher, &p.upUnits);
        take(cloud.intervalAA_lower, &p.waitSeconds);
        take(cloud.intervalAA, &p.calmFactor);
        take(cloud.tolerateMaxQueueLen, &p.queueLimit);
        switch (kind) {
        case StreamKind::H265:
            take(cloud.vbMinH265, &p.minUnits);
            take(cloud.vbMaxH265, &p.maxUnits);
            break;
        case StreamKind::HardwareH264:
            if (cloud.autoAdjust == 0) return false;
            break;
        case StreamKind::SoftwareH264:
            if (cloud.autoAdjust_soft == 0) return false;
            take(cloud.vbMin_soft, &p.minUnits);
            take(cloud.vbMax_soft, &p.maxUnits);
            take(cloud.intervalAA_lower_soft, &p.waitSeconds);
            break;
        }
        if (p.waitSeconds <= 2) p.waitSeconds = 2;
    }
    // Without a peak the configured bitrate is the ceiling; without either
    // there is nothing sensible to adjust between.
    if (p.maxUnits == 0) p.maxUnits = configuredBitrate >> kUnitShift;
    if (p.maxUnits == 0) return false;
    // A floor above the ceiling (unchecked cloud values) would lower a stream
    // to a rate it may never exceed: the ceiling wins.
    p.minUnits = std::min(std::max<uint32_t>(p.minUnits, 1), p.maxUnits);
    if (out) *out = p;
    return true;
}

State observe(const State& state, const Input& input) {
    State s = state;
    s.lastQueue = input.queue;
    s.lastDropTotal = input.dropTotal;
    s.lastConnectionTag = input.connectionTag;
    return s;
}

Result step(const State& state, const Input& in, const Params& params) {
    Result r;
    State s = state;
    const uint64_t fps = std::max<uint32_t>(in.fps, 1);
    const uint64_t queue = in.queue;

    // The session's drop counters go on across its connections (frames lost
    // with a connection are drops too): only the growth is new.
    r.newDrops = in.dropTotal >= s.lastDropTotal ? in.dropTotal - s.lastDropTotal : 0;

    const uint64_t elapsed = in.nowMs >= s.lastChangeMs ? in.nowMs - s.lastChangeMs : 0;
    const uint64_t waitMs = static_cast<uint64_t>(params.waitSeconds) * 1000;
    const uint64_t minBits = bits_of(params.minUnits);
    const uint64_t maxBits = std::max(bits_of(params.maxUnits), minBits);
    uint64_t bitrate = s.bitrate;

    if (queue > fps || r.newDrops != 0) {
        r.congested = true;
        s.calm = 0;
        if (elapsed > waitMs && bitrate > minBits) {
            uint64_t reduction = 0;
            if (r.newDrops != 0 || queue > params.queueLimit)
                reduction = bitrate - minBits;
            else if (queue > 10 * fps)
                reduction = bits_of(2ull * params.downUnits);
            else if (queue > 3 * fps)
                reduction = bits_of(params.downUnits);
            if (reduction != 0) {
                bitrate = bitrate > reduction ? std::max(bitrate - reduction, minBits) : minBits;
                add_change(&r, Change::Lowered, bitrate, 0);
                s.lastChangeMs = in.nowMs;
                s.lowered = true;
            }
        }
    } else {
        if (queue > 2) {
            if (s.calm > 0) --s.calm;
        } else {
            if (s.calm < std::numeric_limits<int32_t>::max()) ++s.calm;
            const uint64_t k = bitrate >= in.configuredBitrate ? 8 : 1;
            const uint64_t needed = k * fps * params.calmFactor;
            if (static_cast<uint64_t>(s.calm) > needed && bitrate < maxBits) {
                bitrate = std::min(bitrate + bits_of(params.upUnits), maxBits);
                add_change(&r, Change::Raised, bitrate, s.calm);
                s.lastChangeMs = in.nowMs;
                s.calm = 0;
            }
        }
        // The first calm step after the wait gives back one unit, never
        // beyond the ceiling.
        if (s.lowered && elapsed > waitMs) {
            if (bitrate < maxBits) {
                bitrate = std::min(bitrate + kUnit, maxBits);
                add_change(&r, Change::Recovered, bitrate, 0);
            }
            s.lastChangeMs = in.nowMs;
            s.lowered = false;
        }
    }

    s.bitrate = static_cast<uint32_t>(bitrate);
    r.state = observe(s, in);
    return r;
}

int apply_cloud(const CloudControlPubAll& cloud, media_settings_t* settings, int* autoAdjust) {
    int skipped = 0;
    auto set = [&](uint32_t value, int32_t* field) {
        if (value == 0) return;
        if (value > kMaxBitrate) {
            ++skipped;
            return;
        }
        *field = static_cast<int32_t>(value);
    };
    if (settings != nullptr) {
        set(cloud.fps, &settings->fps);
        if (cloud.vb != 0) {
            if (cloud.vb > kMaxBitrate) {
                ++skipped;
            } else {
                settings->bitrate = static_cast<int32_t>(cloud.vb);
                const double peak = static_cast<double>(cloud.vb) * 1.2;
                settings->peekBitrate = peak >= static_cast<double>(kMaxBitrate) ? static_cast<int32_t>(kMaxBitrate)
                                                                                  : static_cast<int32_t>(peak);
            }
        }
        set(cloud.ab, &settings->audioBitrate);
        set(cloud.w, &settings->outputWidth);
        set(cloud.h, &settings->outputHeight);
        if (cloud.heAAC != -1) settings->isHEAAC = cloud.heAAC != 0;
        if (cloud.IDRInterval > 0)
            settings->IDRInterval = cloud.IDRInterval;
        else if (cloud.IDRInterval < 0)
            ++skipped;
    }
    if (autoAdjust != nullptr) *autoAdjust = cloud.autoAdjust == -1 ? -1 : (cloud.autoAdjust != 0 ? 1 : 0);
    return skipped;
}

}  // namespace adjust
