#include "actions/ItemAttribute.h"

#include <algorithm>
#include <cmath>

#include "landmarks/ShapeOps.h"

namespace {

float Distance(const cv::Point2f& a, const cv::Point2f& b) {
    return ::Distance(a.x, a.y, b.x, b.y);
}

constexpr int32_t kLandmarkRows[12] = {87, 91, 89, 93, 39, 45, 42, 48, 51, 57, 54, 60};
constexpr int kBrowARow = 21, kBrowBRow = 31;
constexpr int kReferenceRowA = 68, kReferenceRowB = 69;
/* Every row the update reads lies below this. */
constexpr int kLandmarkRowsNeeded = 95;

/* 2 degrees, with pi taken as 3.14159. */
constexpr double kAngleStep = 0.03490655555555555;

/* 1 when the newest value rose by more than `fraction` of the one before. */
int32_t rise_flag(const std::vector<float>& v, double fraction) {
    if (v.size() < 2) return 0;
    const float n = v.back(), p = v[v.size() - 2];
    const float diff = n - p;
    return double(diff) > double(p) * fraction ? 1 : 0;
}

/* 1 when the newest angle moved by more than 2 degrees either way. */
int32_t angle_flag(const std::vector<float>& v) {
    if (v.size() < 2) return 0;
    const float diff = std::fabs(v.back() - v[v.size() - 2]);
    return double(diff) > kAngleStep ? 1 : 0;
}

template <class T>
void drop_oldest(std::vector<T>& v) {
    if (!v.empty()) v.erase(v.begin());
}

}  // namespace

ItemAttribute::ItemAttribute() : landmark_indices{}, ready(false) {}

ItemAttribute::ItemAttribute(const ItemAttribute& other) = default;

ItemAttribute::~ItemAttribute() = default;

void ItemAttribute::init() {
    ready = false;
    std::copy(std::begin(kLandmarkRows), std::end(kLandmarkRows), landmark_indices);
}

void ItemAttribute::clear() {
    mouth_ratios.clear();
    eye_a_ratios.clear();
    eye_a_flags.clear();
    eye_b_ratios.clear();
    eye_b_flags.clear();
    brow_a_ratios.clear();
    brow_a_flags.clear();
    brow_b_ratios.clear();
    brow_b_flags.clear();
    turn_angles.clear();
    turn_flags.clear();
    nod_angles.clear();
    nod_flags.clear();
    ready = false;
}

void ItemAttribute::updateItemAttributes(const cv::Mat_<float>& landmarks, float nod_angle, float turn_angle) {
    if (landmarks.dims != 2 || landmarks.rows < kLandmarkRowsNeeded || landmarks.cols < 2) return;
    for (int32_t r : landmark_indices) {
        if (r < 0 || r >= landmarks.rows) return;
    }
    auto at = [&](int r) { return cv::Point2f(landmarks(r, 0), landmarks(r, 1)); };
    auto pos = [&](int i) { return at(landmark_indices[i]); };

    const cv::Point2f eyes_middle = (pos(5) + pos(8)) * 0.5f;
    const cv::Point2f reference_end = (at(kReferenceRowA) + at(kReferenceRowB)) * 0.5f;
    const float reference = Distance(reference_end, eyes_middle);

    mouth_ratios.push_back(Distance(pos(2), pos(3)) / Distance(pos(0), pos(1)));
    eye_a_ratios.push_back(Distance(pos(6), pos(7)) / Distance(pos(4), pos(5)));
    eye_b_ratios.push_back(Distance(pos(10), pos(11)) / Distance(pos(8), pos(9)));
    brow_a_ratios.push_back(Distance(eyes_middle, at(kBrowARow)) / reference);
    brow_b_ratios.push_back(Distance(eyes_middle, at(kBrowBRow)) / reference);
    nod_angles.push_back(nod_angle);
    turn_angles.push_back(turn_angle);

    eye_a_flags.push_back(rise_flag(eye_a_ratios, 0.01));
    eye_b_flags.push_back(rise_flag(eye_b_ratios, 0.01));
    brow_a_flags.push_back(rise_flag(brow_a_ratios, 0.005));
    brow_b_flags.push_back(rise_flag(brow_b_ratios, 0.005));
    nod_flags.push_back(angle_flag(nod_angles));
    turn_flags.push_back(angle_flag(turn_angles));

    if (mouth_ratios.size() > size_t(kHistoryFrames)) {
        drop_oldest(mouth_ratios);
        drop_oldest(eye_a_ratios);
        drop_oldest(eye_a_flags);
        drop_oldest(eye_b_ratios);
        drop_oldest(eye_b_flags);
        drop_oldest(brow_a_ratios);
        drop_oldest(brow_a_flags);
        drop_oldest(brow_b_ratios);
        drop_oldest(brow_b_flags);
        drop_oldest(turn_angles);
        drop_oldest(turn_flags);
        drop_oldest(nod_angles);
        drop_oldest(nod_flags);
    }
    if (mouth_ratios.size() >= size_t(kReadyFrames)) ready = true;
}

int ItemAttribute::sumPastNFrame(const std::vector<int32_t>& flags, int n) {
    const int64_t size = int64_t(flags.size());
    const int64_t window = std::min<int64_t>(size, n);
    int sum = 0;
    for (int64_t i = size - 1; i >= size - window + 1; --i) {
        sum += flags[size_t(i)] * flags[size_t(i - 1)];
    }
    return sum;
}

bool ItemAttribute::checkIsMouthOpen() const {
    if (!ready || mouth_ratios.size() < 2) return false;
    const float sum = mouth_ratios.back() + mouth_ratios[mouth_ratios.size() - 2];
    return double(sum) > 0.6;
}

bool ItemAttribute::checkIsEyeBlinked() const {
    if (!ready) return false;
    return sumPastNFrame(eye_a_flags, 5) > 2 || sumPastNFrame(eye_b_flags, 5) > 2;
}

bool ItemAttribute::checkIsEyebrowUp() const {
    if (!ready) return false;
    return sumPastNFrame(brow_a_flags, 8) > 2 || sumPastNFrame(brow_b_flags, 8) > 2;
}

bool ItemAttribute::checkIsHeadUD() const {
    return ready && sumPastNFrame(nod_flags, 6) > 3;
}

bool ItemAttribute::checkIsHeadLR() const {
    return ready && sumPastNFrame(turn_flags, 6) > 3;
}
