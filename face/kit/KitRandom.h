// The kit's own deterministic numbers and the detector's scale rule, shared
// by its sources (not part of the kit's interface).
#ifndef ZRVK_FACE_KIT_KITRANDOM_H
#define ZRVK_FACE_KIT_KITRANDOM_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

namespace facekit {

// splitmix64: the same numbers on every platform and library.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * double(next() >> 11) * 0x1.0p-53; }

private:
    uint64_t m_state;
};

// Face sides (network-input pixels) of the detector's nine anchors: 40 to
// 160, a ratio of 4^(1/8) apart.
constexpr int kDetectorAnchors = 9;
constexpr float kDetectorSides[kDetectorAnchors] = {40.0f, 47.568f, 56.569f, 67.272f, 80.0f,
                                                    95.137f, 113.137f, 134.543f, 160.0f};

// The test pass's resize factor for an image (280 on the short side, at most
// 400 on the long one).
inline float DetectorScale(cv::Size size) {
    const int lo = std::min(size.width, size.height), hi = std::max(size.width, size.height);
    if (lo <= 0) return 1;
    float s = 280.0f / float(lo);
    if (float(hi) * s > 400.0f) s = 400.0f / float(hi);
    return s;
}

}  // namespace facekit

#endif
