/* Random choices of the training-side target layers.
 *
 * Each target layer owns a generator seeded from DetectionParam::rng_seed
 * when it is set up, so a training run repeats exactly for one seed (the C
 * library's shared rand() would not) and two layers never disturb each
 * other's sequence. std::mt19937 gives the same numbers on every platform;
 * an index is a draw modulo the candidate count, and draws repeat until the
 * wanted number of distinct candidates is chosen. */
#ifndef ZRVK_CAFFE_FRCNN_TARGETSAMPLING_H
#define ZRVK_CAFFE_FRCNN_TARGETSAMPLING_H

#include <cstdint>
#include <random>
#include <vector>

namespace caffe {
namespace frcnn {

/* `wanted` distinct positions out of 0 … n - 1, as flags (1 = chosen).
 * All of them when wanted >= n, none when wanted <= 0. */
inline std::vector<char> ChooseDistinct(std::mt19937& rng, size_t n, size_t wanted) {
    std::vector<char> chosen(n, 0);
    if (wanted >= n) {
        chosen.assign(n, 1);
        return chosen;
    }
    // Past half, choose the ones left out instead: the draws stay few.
    const bool invert = wanted > n / 2;
    const size_t draws = invert ? n - wanted : wanted;
    for (size_t got = 0; got < draws;) {
        const size_t at = size_t(rng()) % n;
        if (chosen[at]) continue;
        chosen[at] = 1;
        ++got;
    }
    if (invert)
        for (char& c : chosen) c = !c;
    return chosen;
}

}  // namespace frcnn
}  // namespace caffe

#endif
