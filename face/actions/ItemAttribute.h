/* Action attributes of one tracked face: mouth open, eye blink, eyebrow
 * raise, head nod (up-down) and head turn (left-right).
 *
 * Once per frame the face's landmarks and two head angles are turned into
 * ratios (mouth opening over width, each eye's height over width, each brow
 * point's distance from the eyes over a reference length) and angles; a
 * change flag is derived from the last two values of each history, and each
 * check counts adjacent pairs of set flags over a short window. Histories
 * keep the last 30 frames; the checks report nothing until six frames have
 * been seen since init or clear.
 *
 * Each tracked face embeds one; it is used in the caller's thread only. */
#ifndef ZRVK_ITEM_ATTRIBUTE_H
#define ZRVK_ITEM_ATTRIBUTE_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

class ItemAttribute {
public:
    /* Frames kept in every history. */
    static constexpr int kHistoryFrames = 30;
    /* Frames needed before a check may report an action. */
    static constexpr int kReadyFrames = 6;

    ItemAttribute();
    ItemAttribute(const ItemAttribute& other);
    ItemAttribute& operator=(const ItemAttribute& other) = default;
    ~ItemAttribute();

    /* Not ready; sets the landmark rows of the measures. */
    void init();
    /* Empties all thirteen histories and clears `ready`; the rows stay. */
    void clear();

    /* One frame: `landmarks` has at least 95 (x, y) rows; nod_angle and
     * turn_angle are the first and second head angles (radians) of the 3D
     * fit. A landmark set with fewer rows is ignored. */
    void updateItemAttributes(const cv::Mat_<float>& landmarks, float nod_angle, float turn_angle);

    /* The sum of v[i] x v[i - 1] over the last min(size, n) entries; 0 when
     * that window holds fewer than two. */
    static int sumPastNFrame(const std::vector<int32_t>& flags, int n);

    bool checkIsMouthOpen() const;
    bool checkIsEyeBlinked() const;
    bool checkIsEyebrowUp() const;
    bool checkIsHeadUD() const;
    bool checkIsHeadLR() const;

    /* Histories, oldest first, each at most kHistoryFrames long. */
    std::vector<float> mouth_ratios;    // mouth opening over mouth width
    std::vector<float> eye_a_ratios;    // first eye's height over its width
    std::vector<int32_t> eye_a_flags;   // 1 where it rose by more than 1 %
    std::vector<float> eye_b_ratios;    // the same for the second eye
    std::vector<int32_t> eye_b_flags;
    std::vector<float> brow_a_ratios;   // first brow point's distance from the eyes over the reference length
    std::vector<int32_t> brow_a_flags;  // 1 where it rose by more than 0.5 %
    std::vector<float> brow_b_ratios;   // the same for the second brow point
    std::vector<int32_t> brow_b_flags;
    std::vector<float> turn_angles;     // second head angle (radians)
    std::vector<int32_t> turn_flags;    // 1 where it changed by more than 2 degrees
    std::vector<float> nod_angles;      // first head angle (radians)
    std::vector<int32_t> nod_flags;

    /* Landmark rows: mouth corners, mouth opening, first eye's corners and
     * lids, second eye's corners and lids (pairs in that order). */
    int32_t landmark_indices[12];
    bool ready;
};

#endif
