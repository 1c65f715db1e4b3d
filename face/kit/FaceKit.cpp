/*
 * Draws synthetic faces over a noise background and reports where their landmarks, key points and
 * boxes lie. The landmarks are vertices of a face model's grid, projected and normalised to a crop
 * frame in which the eye centre is (30, 14) and the mouth centre (30, 38). StillLayout, ClipFace
 * and ClipFaces produce face states; Render draws each face on a canvas in the crop frame, warps
 * it into the image and takes the truth from TruthOf. CanvasToImage and TruthOf have to apply the
 * same similarity, or the truth would not match the pixels. Random values come from generators
 * seeded from the arguments, so the order of the draws is part of the result.
 */
#include "kit/FaceKit.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "kit/KitRandom.h"

namespace facekit {

namespace {

constexpr int kGridCols = 15;
constexpr int kLandmarks = 95;
constexpr float kCanvasScale = 4;  // face canvas pixels per crop pixel
// The 4 repeats kCanvasScale and the 60 is the side of the crop frame, so this has to change
// together with the scale.
constexpr int kCanvasSide = 60 * 4;
// How far each mid-lip moves (crop pixels) at mouth_open 1.
constexpr float kLipTravel = 3.0f;

// Vertices are numbered row by row: row 6, column 2 is 6 * 15 + 2 = 92.
int vertex(int row, int col) { return row * kGridCols + col; }
// Reflects about the middle column 7: column 1 becomes 13, and 7 stays.
int mirror(int col) { return kGridCols - 1 - col; }

// Grid vertex (row, column) of every landmark in the layout of FaceKit.h.
std::vector<std::pair<int, int>> LandmarkGrid() {
    std::vector<std::pair<int, int>> L(kLandmarks);
    const std::pair<int, int> leftJaw[9] = {{6, 0}, {8, 0}, {10, 0}, {12, 0}, {14, 0}, {16, 0}, {18, 0}, {20, 1}, {21, 4}};
    for (int k = 0; k < 9; ++k) {
        // Landmarks 0 to 8 run down one side and 18 to 10 down the other, so k and 18 - k are
        // mirror images; 9 between them is the chin.
        L[size_t(k)] = leftJaw[k];
        L[size_t(18 - k)] = {leftJaw[k].first, mirror(leftJaw[k].second)};
    }
    L[9] = {21, 7};
    // Brows: the upper edge outwards-in, then the lower edge back.
    for (int k = 0; k < 5; ++k) {
        L[size_t(19 + k)] = {3, 1 + k};
        L[size_t(24 + k)] = {4, 5 - k};
    }
    // Mirrors the first brow point by point, so both brows run from the outer end inwards and
    // back, and each range of ten closes into a band.
    for (int k = 0; k < 10; ++k) L[size_t(29 + k)] = {L[size_t(19 + k)].first, mirror(L[size_t(19 + k)].second)};
    // Eyes: the border of a 3 x 5 block from the outer corner over the upper lid.
    const std::pair<int, int> ring[12] = {{7, 1}, {6, 1}, {6, 2}, {6, 3}, {6, 4}, {6, 5},
                                          {7, 5}, {8, 5}, {8, 4}, {8, 3}, {8, 2}, {8, 1}};
    for (int k = 0; k < 12; ++k) {
        // The corners lie six apart: 39 and 45 for one eye, 51 and 57 for the other. Normalise,
        // KeyPointsOf and the pupil drawing depend on these numbers.
        L[size_t(39 + k)] = ring[k];
        L[size_t(51 + k)] = {ring[k].first, mirror(ring[k].second)};
    }
    // Nose: sides, bridge, tip and wings (65 and 72 beside the tip).
    const std::pair<int, int> nose[24] = {{9, 6},  {10, 6}, {11, 6}, {12, 6}, {7, 7},   {8, 7},
                                          {9, 7},  {10, 7}, {9, 8},  {11, 8}, {10, 8},  {12, 8},
                                          {11, 7}, {12, 7}, {12, 5}, {12, 9}, {11, 5},  {11, 9},
                                          {10, 5}, {10, 9}, {13, 6}, {13, 7}, {13, 8},  {13, 9}};
    for (int k = 0; k < 24; ++k) L[size_t(63 + k)] = nose[k];
    // Mouth: a ring from the left corner over the upper lip.
    const std::pair<int, int> mouth[8] = {{16, 3}, {15, 5}, {15, 7}, {15, 9}, {16, 11}, {17, 9}, {17, 7}, {17, 5}};
    // 87 and 91 become the mouth corners, 89 the middle of the upper lip and 93 the middle of the
    // lower one. CanonicalShape moves the last two to open the mouth.
    for (int k = 0; k < 8; ++k) L[size_t(87 + k)] = mouth[k];
    return L;
}

// The chin, landmark 9, is left out, so it gets its own vertex as its one contour candidate.
bool IsJaw(int l) { return l >= 0 && l <= 18 && l != 9; }

// The similarity that takes eye centre e to (30, 14) and mouth centre m to (30, 38).
cv::Mat_<float> Normalise(const std::vector<cv::Point2d>& p) {
    // The mean of the four eye corners. It must differ from the mouth centre, because their
    // distance divides the coordinates below.
    const cv::Point2d e = (p[39] + p[45] + p[51] + p[57]) * 0.25;
    const cv::Point2d m = (p[87] + p[91]) * 0.5;
    const cv::Point2d d = m - e;
    const double len = std::hypot(d.x, d.y);
    // Rotation taking d onto (0, 1), then scale 24 / len.
    const double c = d.y / len, s = d.x / len;
    cv::Mat_<float> out(kLandmarks, 2);
    for (int i = 0; i < kLandmarks; ++i) {
        const cv::Point2d q = p[size_t(i)] - e;
        const double x = c * q.x - s * q.y, y = s * q.x + c * q.y;
        out(i, 0) = float(30 + x * 24 / len);
        out(i, 1) = float(14 + y * 24 / len);
    }
    return out;
}

const cv::Mat_<float>& Canonical() {
    // Built once, on first use. Callers share the one matrix, so the functions that hand it out
    // clone it.
    static const cv::Mat_<float> shape = [] {
        const bskit::BlendShapeModel m = BlendShapeModel();
        std::vector<cv::Point2d> p;
        for (int32_t v : m.keypoint_vertices) {
            // Frontal projection: the model's y points up, the image's down.
            p.push_back({m.mean_mesh[3 * size_t(v)], -double(m.mean_mesh[3 * size_t(v) + 1])});
        }
        return Normalise(p);
    }();
    return shape;
}

// ---- Drawing in the face canvas (crop frame times kCanvasScale)

struct Canvas {
    cv::Mat3f colour;  // BGR, 0..255
    cv::Mat1f alpha;   // 0..1
};

std::vector<cv::Point> CanvasPoints(const cv::Mat_<float>& shape, std::initializer_list<int> rows) {
    // Fixed-point coordinates with 4 fractional bits for the drawing calls.
    std::vector<cv::Point> out;
    // Crop coordinate 30 becomes canvas pixel 120 and fixed-point value 1920. The drawing calls
    // must be given a shift of 4 to undo the factor 16.
    for (int r : rows) {
        out.push_back({int(std::lround(shape(r, 0) * kCanvasScale * 16)), int(std::lround(shape(r, 1) * kCanvasScale * 16))});
    }
    return out;
}

std::vector<cv::Point> CanvasRange(const cv::Mat_<float>& shape, int first, int last) {
    std::vector<cv::Point> out;
    // Both ends are included: 19 to 28 gives the ten points of a brow.
    for (int r = first; r <= last; ++r) {
        out.push_back({int(std::lround(shape(r, 0) * kCanvasScale * 16)), int(std::lround(shape(r, 1) * kCanvasScale * 16))});
    }
    return out;
}

cv::Mat1f SmoothNoise(cv::Size size, int grid, Rng& rng) {
    // Random values on a coarse square grid are enlarged to the wanted size, so a larger grid
    // gives finer detail. Cubic interpolation can overshoot, so results may lie slightly outside
    // -1..1.
    cv::Mat1f coarse(grid, grid);
    for (int y = 0; y < grid; ++y)
        for (int x = 0; x < grid; ++x) coarse(y, x) = float(rng.uniform(-1, 1));
    cv::Mat1f out;
    cv::resize(coarse, out, size, 0, 0, cv::INTER_CUBIC);
    return out;
}

Canvas DrawFace(uint32_t texture, float mouthOpen) {
    // The generator depends on the texture number alone, so the marks and skin of a face do not
    // change with its position, roll or mouth.
    Rng rng(0x5EEDFACEull ^ (uint64_t(texture) * 0x9E3779B97F4A7C15ull));
    const cv::Size size(kCanvasSide, kCanvasSide);
    // Skin tone and its texture: two octaves of smooth noise.
    const float tone = float(rng.uniform(0.98, 1.02));
    // The grids take 81 and then 961 values from the generator. Changing either size, or the
    // order, would also change the spots drawn further down.
    const cv::Mat1f n1 = SmoothNoise(size, 9, rng), n2 = SmoothNoise(size, 31, rng);
    Canvas c;
    c.colour.create(size);
    const cv::Vec3f skin(150 * tone, 175 * tone, 212 * tone);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float t = 1 + 0.1f * n1(y, x) + 0.08f * n2(y, x);
            c.colour(y, x) = skin * t;
        }
    // The outline: an ellipse around (30, 30) of half axes 21 x 25 crop pixels.
    c.alpha = cv::Mat1f::zeros(size);
    const cv::Point centre(int(30 * kCanvasScale * 16), int(30 * kCanvasScale * 16));
    const cv::Size axes(int(21 * kCanvasScale * 16), int(25 * kCanvasScale * 16));
    cv::ellipse(c.alpha, centre, axes, 0, 0, 360, cv::Scalar(1), cv::FILLED, cv::LINE_AA, 4);

    // Marks of this face alone: a few darker spots on the cheeks and forehead.
    for (int k = 0; k < 14; ++k) {
        // The square root spreads the spots evenly over the area instead of crowding them at the
        // centre. r lies between about 0.32 and 0.89, so the spots' centres stay within 15.2 crop
        // pixels across and 18.8 down, inside the outline.
        const double a = rng.uniform(0, 2 * CV_PI), r = std::sqrt(rng.uniform(0.1, 0.8));
        const cv::Point2d p(30 + 17 * r * std::cos(a), 30 + 21 * r * std::sin(a));
        const double radius = rng.uniform(0.8, 1.6), shade = rng.uniform(0.65, 0.8);
        cv::circle(c.colour, cv::Point(int(p.x * kCanvasScale * 16), int(p.y * kCanvasScale * 16)),
                   int(radius * kCanvasScale * 16), cv::Scalar(skin * shade), cv::FILLED, cv::LINE_AA, 4);
    }
    // The features are drawn after the spots and cover them where they meet.
    const cv::Mat_<float> shape = CanonicalShape(mouthOpen);
    const cv::Scalar feature(80, 92, 128), lip(95, 100, 150), opening(70, 78, 104);
    // Brows as filled bands, eyes as filled rings with a darker pupil.
    for (int first : {19, 29}) {
        std::vector<std::vector<cv::Point>> poly{CanvasRange(shape, first, first + 9)};
        cv::fillPoly(c.colour, poly, feature, cv::LINE_AA, 4);
    }
    for (int first : {39, 51}) {
        std::vector<std::vector<cv::Point>> poly{CanvasRange(shape, first, first + 11)};
        cv::fillPoly(c.colour, poly, cv::Scalar(200, 205, 215), cv::LINE_AA, 4);
        // The pupil sits halfway between the two corners of the eye, which are six landmarks
        // apart.
        const cv::Point2f centre2 = (cv::Point2f(shape(first, 0), shape(first, 1)) +
                                     cv::Point2f(shape(first + 6, 0), shape(first + 6, 1))) * 0.5f;
        cv::circle(c.colour, cv::Point(int(centre2.x * kCanvasScale * 16), int(centre2.y * kCanvasScale * 16)),
                   int(1.6f * kCanvasScale * 16), feature * 0.6, cv::FILLED, cv::LINE_AA, 4);
        cv::polylines(c.colour, poly, true, feature, int(kCanvasScale * 0.8f), cv::LINE_AA, 4);
    }
    // Nose: the ridge and the nostrils.
    cv::polylines(c.colour, std::vector<std::vector<cv::Point>>{CanvasPoints(shape, {67, 68, 69, 70, 75})}, false,
                  cv::Scalar(120, 140, 175), int(kCanvasScale * 0.6f), cv::LINE_AA, 4);
    // Landmarks 79 and 80 lie on the two sides of the nose tip, in the same grid row.
    for (int r : {79, 80}) {
        cv::circle(c.colour, CanvasPoints(shape, {r})[0], int(0.9f * kCanvasScale * 16), feature, cv::FILLED,
                   cv::LINE_AA, 4);
    }
    // Lips, and the opening between them.
    cv::fillPoly(c.colour, std::vector<std::vector<cv::Point>>{CanvasRange(shape, 87, 94)}, lip, cv::LINE_AA, 4);
    if (mouthOpen > 0) {
        // The opening spans 80 per cent of the mouth's width. Its half height equals the travel of
        // a mid-lip, 3 crop pixels at mouth_open 1, so a band of lip stays visible around it. The
        // vertical axis is kept at one unit or more for a barely open mouth.
        const float halfWidth = 0.4f * (shape(91, 0) - shape(87, 0));
        const float halfHeight = 0.5f * 2 * kLipTravel * mouthOpen;
        const cv::Point mc(int(0.5f * (shape(87, 0) + shape(91, 0)) * kCanvasScale * 16),
                           int(0.5f * (shape(89, 1) + shape(93, 1)) * kCanvasScale * 16));
        cv::ellipse(c.colour, mc,
                    cv::Size(int(halfWidth * kCanvasScale * 16), std::max(1, int(halfHeight * kCanvasScale * 16))), 0,
                    0, 360, opening, cv::FILLED, cv::LINE_AA, 4);
    }
    return c;
}

// Canvas pixel to image pixel for a face state.
cv::Matx23d CanvasToImage(const FaceState& f) {
    // k is the number of image pixels per crop pixel, as eyes and mouth are 24 apart in the crop
    // frame. An eye_mouth of 48 gives k = 2, or half an image pixel per canvas pixel.
    const double k = f.eye_mouth / 24.0, c = std::cos(f.roll), s = std::sin(f.roll);
    // image = e + k R (canvas / scale - (30, 14)), R = [[c, -s], [s, c]].
    const double a = k / kCanvasScale;
    // Chosen so that canvas point (120, 56), which is the crop frame's (30, 14), lands exactly on
    // the eye centre.
    const double tx = f.eye_centre.x - k * (c * 30 - s * 14), ty = f.eye_centre.y - k * (s * 30 + c * 14);
    return cv::Matx23d(a * c, -a * s, tx, a * s, a * c, ty);
}

cv::Mat3f Background(cv::Size size, uint32_t seed) {
    Rng rng(0xBAC0ull ^ (uint64_t(seed) << 20));
    // The grid sizes follow the width, with a minimum of 4 for small images: a width of 240 gives
    // 10 and 40 values across, one coarse and one fine layer.
    const cv::Mat1f n1 = SmoothNoise(size, std::max(4, size.width / 24), rng);
    const cv::Mat1f n2 = SmoothNoise(size, std::max(4, size.width / 6), rng);
    cv::Mat3f out(size);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float t = 1 + 0.3f * n1(y, x) + 0.15f * n2(y, x);
            out(y, x) = cv::Vec3f(46, 40, 34) * t;
        }
    return out;
}

}  // namespace

bskit::BlendShapeModel BlendShapeModel() {
    bskit::BlendShapeModel m = bskit::make_synthetic_bs_model();
    const auto grid = LandmarkGrid();
    m.keypoint_vertices.assign(kLandmarks, 0);
    m.contour_candidates.assign(kLandmarks, {});
    for (int l = 0; l < kLandmarks; ++l) {
        const int row = grid[size_t(l)].first, col = grid[size_t(l)].second;
        m.keypoint_vertices[size_t(l)] = vertex(row, col);
        auto& list = m.contour_candidates[size_t(l)];
        // A jaw landmark's silhouette vertex lies on its row, from the edge inwards.
        if (IsJaw(l) && col <= 6) {
            // Collects up to six vertices and stops before the middle column: column 0 gives 0 to
            // 5, column 4 gives 4 to 6. The landmark's own vertex comes first.
            for (int c = col; c <= col + 5 && c <= 6; ++c) list.push_back(vertex(row, c));
        } else if (IsJaw(l) && col >= 8) {
            // The mirrored case: column 14 gives 14 down to 9, column 10 gives 10 down to 8.
            for (int c = col; c >= col - 5 && c >= 8; --c) list.push_back(vertex(row, c));
        } else {
            list.push_back(vertex(row, col));
        }
    }
    // The core at the key points follows the key vertices.
    const int kp = 3 * kLandmarks;
    // Has to run after the key vertices are filled in above. Within the column of identity i, each
    // expression j has a block of 3 * 95 = 285 values; landmark 2's y is at offset 7 of its block.
    for (int i = 0; i < m.identity_count; ++i)
        for (int j = 0; j < m.expression_count; ++j)
            for (int l = 0; l < kLandmarks; ++l)
                for (int a = 0; a < 3; ++a)
                    m.second_basis[size_t(i) * size_t(m.second_rows) + size_t(j) * kp + size_t(3 * l + a)] =
                        m.core_value(i, j, m.keypoint_vertices[size_t(l)], a);
    return m;
}

cv::Mat_<float> CanonicalShape() { return Canonical().clone(); }

cv::Mat_<float> CanonicalShape(float mouthOpen) {
    // Works on a copy, as the canonical shape is shared.
    cv::Mat_<float> s = Canonical().clone();
    const float open = std::clamp(mouthOpen, 0.0f, 1.0f);
    // Image y points down, so the upper mid-lip moves up by at most 3 crop pixels and the lower
    // one down by as much. The mouth corners stay, which leaves the mouth centre, and with it the
    // normalisation, unchanged.
    s(89, 1) -= kLipTravel * open;
    s(93, 1) += kLipTravel * open;
    return s;
}

std::vector<float> CanonicalNetworkValues() {
    const cv::Mat_<float>& s = Canonical();
    std::vector<float> v;
    for (int i = 0; i < kLandmarks; ++i) {
        // Maps the crop's 0..60 to -1..1, with x and y alternating: 30 becomes 0 and 45 becomes
        // 0.5.
        v.push_back((s(i, 0) - 30) / 30);
        v.push_back((s(i, 1) - 30) / 30);
    }
    return v;
}

cv::Mat_<float> KeyPointsOf(const cv::Mat_<float>& l) {
    cv::Mat_<float> k(5, 2);
    // The rows are the two eye centres, the nose and the two mouth corners. They are landmarks or
    // means of two landmarks, so the result is in whatever frame the input is in.
    for (int a = 0; a < 2; ++a) {
        k(0, a) = (l(45, a) + l(39, a)) * 0.5f;
        k(1, a) = (l(51, a) + l(57, a)) * 0.5f;
        k(2, a) = (l(65, a) + l(72, a)) * 0.5f;
        k(3, a) = l(87, a);
        k(4, a) = l(91, a);
    }
    return k;
}

FaceTruth TruthOf(const FaceState& f) {
    FaceTruth t;
    const cv::Mat_<float> crop = CanonicalShape(f.mouth_open);
    // The same scale and rotation as in CanvasToImage; a change to one has to be made to the
    // other.
    const double k = f.eye_mouth / 24.0, c = std::cos(f.roll), s = std::sin(f.roll);
    t.landmarks.create(kLandmarks, 2);
    for (int i = 0; i < kLandmarks; ++i) {
        // Measured from the crop's eye centre (30, 14), the point that the similarity places on
        // f.eye_centre.
        const double x = crop(i, 0) - 30, y = crop(i, 1) - 14;
        t.landmarks(i, 0) = float(f.eye_centre.x + k * (c * x - s * y));
        t.landmarks(i, 1) = float(f.eye_centre.y + k * (s * x + c * y));
    }
    t.key_points = KeyPointsOf(t.landmarks);
    // Box centre: e + 2/3 (m - e), m - e = d (-sin, cos).
    const double cx = f.eye_centre.x - (2.0 / 3) * f.eye_mouth * s;
    const double cy = f.eye_centre.y + (2.0 / 3) * f.eye_mouth * c;
    // 24 / 0.48 is 50 crop pixels, the height of the drawn outline, and the box centre is the
    // outline's centre (30, 30). An eye_mouth of 48 gives a side of 100. The box stays upright
    // when the face rolls.
    const double side = f.eye_mouth / 0.48;
    t.box = cv::Rect(int(std::lround(cx - side / 2)), int(std::lround(cy - side / 2)), int(std::lround(side)),
                     int(std::lround(side)));
    t.roll = f.roll;
    t.mouth_open = f.mouth_open;
    t.texture = f.texture;
    return t;
}

FaceState StateForBox(const cv::Rect& box, uint32_t texture) {
    FaceState f;
    // Inverts the box formula of TruthOf for an upright face: a 100 x 100 box at (0, 0) gives an
    // eye_mouth of 48 and an eye centre of (50, 18). For a box that is not square the larger side
    // counts.
    const float side = float(std::max(box.width, box.height));
    f.eye_mouth = side * 0.48f;
    f.eye_centre = {box.x + box.width * 0.5f, box.y + box.height * 0.5f - (2.0f / 3) * f.eye_mouth};
    f.texture = texture;
    return f;
}

FaceRenderer::FaceRenderer(uint32_t seed) : m_seed(seed) {}

cv::Mat FaceRenderer::Render(cv::Size size, const std::vector<FaceState>& faces, std::vector<FaceTruth>* truth) const {
    // Cleared before the size check, so an empty image never comes with old truth entries.
    if (truth) truth->clear();
    if (size.width <= 0 || size.height <= 0) return cv::Mat();
    cv::Mat3f frame = Background(size, m_seed);
    for (const FaceState& f : faces) {
        // A skipped face gets no truth entry, so positions in truth can differ from those in
        // faces. The negated comparison also skips a NaN size.
        if (!f.visible || !(f.eye_mouth > 0) || !std::isfinite(f.eye_mouth) || !std::isfinite(f.roll) ||
            !std::isfinite(f.eye_centre.x) || !std::isfinite(f.eye_centre.y))
            continue;
        // Mixing in the renderer's seed gives the same texture number another look under another
        // seed; seed 0 leaves the number as it is.
        const Canvas c = DrawFace(f.texture ^ (m_seed * 0x01000193u), f.mouth_open);
        cv::Mat3f colour;
        cv::Mat1f alpha;
        const cv::Matx23d M = CanvasToImage(f);
        // M maps canvas to image, and warpAffine inverts it itself. Outside the canvas alpha is 0,
        // so the background stays. The outline ends well inside the canvas, so the black border
        // colour does not reach the visible face.
        cv::warpAffine(c.colour, colour, M, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpAffine(c.alpha, alpha, M, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const float a = alpha(y, x);
                // Faces are blended in list order, so a later one covers an earlier one where they
                // overlap.
                if (a > 0) frame(y, x) = frame(y, x) * (1 - a) + colour(y, x) * a;
            }
        if (truth) truth->push_back(TruthOf(f));
    }
    cv::Mat out;
    // The conversion rounds and saturates, so noise that pushes a colour past 255 does not wrap
    // round.
    frame.convertTo(out, CV_8UC3);
    return out;
}

cv::Mat FaceRenderer::RenderGrey(cv::Size size, const std::vector<FaceState>& faces,
                                 std::vector<FaceTruth>* truth) const {
    const cv::Mat bgr = Render(size, faces, truth);
    if (bgr.empty()) return bgr;
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

std::vector<uint8_t> ToNV12(const cv::Mat& bgr) {
    // Chroma is stored once per 2 x 2 pixels, so both sides have to be even.
    if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.cols % 2 || bgr.rows % 2) return {};
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t y = size_t(bgr.cols) * size_t(bgr.rows), q = y / 4;
    std::vector<uint8_t> out(y + 2 * q);
    const uint8_t* src = i420.ptr<uint8_t>();
    std::copy(src, src + y, out.begin());
    // The source holds all U values and then all V values, while the output alternates them. For a
    // 4 x 2 image there are 8 luma bytes; U is read from 8 and 9, V from 10 and 11, and the output
    // ends U0 V0 U1 V1.
    for (size_t i = 0; i < q; ++i) {
        out[y + 2 * i] = src[y + i];
        out[y + 2 * i + 1] = src[y + q + i];
    }
    return out;
}

// ---- Scenes

void DetectableSides(cv::Size size, float* smallest, float* largest) {
    // Dividing by the scale turns the detector's box sides into image pixels, and the factors
    // widen the range by 7 per cent at both ends. Neither pointer may be null.
    const float s = DetectorScale(size);
    *smallest = kDetectorSides[0] / s * 0.93f;
    *largest = kDetectorSides[kDetectorAnchors - 1] / s * 1.07f;
}

std::vector<FaceState> StillLayout(cv::Size size, int count, uint32_t seed) {
    std::vector<FaceState> out;
    if (count <= 0 || size.width <= 0 || size.height <= 0) return out;
    Rng rng(0x57111ull + seed);
    float lo = 0, hi = 0;
    DetectableSides(size, &lo, &hi);
    // The fewest rows and columns whose cells hold `count` faces, each face
    // with a third of its side free around it (the detector's ring).
    int best_cols = 1, best_rows = count;
    float best_side = 0;
    // Tries each column count and keeps the one with the largest face. For 4 faces in 640 x 480,
    // one column allows a side of 83, two allow 166, three 147 and four 110, so a 2 x 2 grid is
    // taken. On a tie the smaller column count stays.
    for (int cols = 1; cols <= count; ++cols) {
        const int rows = (count + cols - 1) / cols;
        const float side = std::min(size.width / float(cols), size.height / float(rows)) / 1.45f;
        if (side > best_side) best_side = side, best_cols = cols, best_rows = (count + cols - 1) / cols;
    }
    // Dividing by 1.07 and 0.93 takes the margins of DetectableSides out again. Besides the
    // detector's upper limit, a face is held to 2.5 times the smallest side.
    const float cap = std::min(hi / 1.07f, 1.25f * lo / 0.93f * 2);
    const float side0 = std::min(best_side, cap);
    // When the faces would be too small the result is empty, not a shorter list, so callers have
    // to check for it.
    if (side0 < lo / 0.93f) return out;  // no room
    const float cellW = size.width / float(best_cols), cellH = size.height / float(best_rows);
    for (int i = 0; i < count; ++i) {
        const int r = i / best_cols, c = i % best_cols;
        const float side = side0 * float(rng.uniform(0.9, 1.0));
        // The random shift leaves at least 0.7 of a side between the face's centre and the cell's
        // edge. A cell of 240 with a side of 165.5 leaves about 4 pixels of play either way.
        const float slackX = std::max(0.0f, (cellW - side * 1.4f) / 2), slackY = std::max(0.0f, (cellH - side * 1.4f) / 2);
        const float cx = (c + 0.5f) * cellW + float(rng.uniform(-slackX, slackX));
        const float cy = (r + 0.5f) * cellH + float(rng.uniform(-slackY, slackY));
        FaceState f;
        f.eye_mouth = side * 0.48f;
        f.eye_centre = {cx, cy - (2.0f / 3) * f.eye_mouth};
        f.roll = float(rng.uniform(-0.1, 0.1));
        // Gives numbers from 1 to 1000, never 0.
        f.texture = 1 + uint32_t(rng.next() % 1000);
        out.push_back(f);
    }
    return out;
}

FaceState ClipFace(const ClipScript& sc, int frame) {
    FaceState f;
    f.texture = sc.texture;
    // The absence includes its first frame and excludes its last: from 10 to 12 hides frames 10
    // and 11.
    f.visible = !(frame >= sc.absent_from && frame < sc.absent_to);
    // Runs from 0 on the first frame to 1 on the last. A clip of one frame stays at 0 instead of
    // dividing by 0.
    const double t = sc.frames > 1 ? double(frame) / (sc.frames - 1) : 0;
    const double w = sc.size.width, h = sc.size.height;
    // A slow figure of eight around the frame centre, a breathing scale and a rocking roll.
    f.eye_mouth = float(sc.base_eye_mouth * (1 + 0.18 * std::sin(2 * CV_PI * t * 1.5)));
    const double side = f.eye_mouth / 0.48;
    // The path keeps 0.7 of a side from the frame's edges, more than the half side the box needs.
    // A face too large for that stays at the centre in that direction.
    const double ax = std::max(0.0, w / 2 - side * 0.7), ay = std::max(0.0, h / 2 - side * 0.7);
    const double cx = w / 2 + 0.8 * ax * std::sin(2 * CV_PI * t);
    const double cy = h / 2 + 0.6 * ay * std::sin(4 * CV_PI * t);
    f.roll = float(sc.max_roll * std::sin(2 * CV_PI * t * 2.5));
    // The mouth is closed for 20 frames and then open for 20: frames 0 to 19 closed, 20 to 39
    // open.
    f.mouth_open = ((frame / 20) % 2 == 1) ? 1.0f : 0.0f;
    // The path above is that of the box centre. Stepping back two thirds of the way from eyes to
    // mouth, along the rolled axis, undoes the step in TruthOf, so rocking the head does not shift
    // the box.
    f.eye_centre = {float(cx + (2.0 / 3) * f.eye_mouth * std::sin(f.roll)),
                    float(cy - (2.0 / 3) * f.eye_mouth * std::cos(f.roll))};
    return f;
}

std::vector<FaceState> ClipFaces(const ClipScript& sc, int count, int frame) {
    if (count <= 0) return {};
    // A single face gets the larger path over the whole frame instead of a cell of its own.
    if (count == 1) return {ClipFace(sc, frame)};
    int cols = 1;
    while (cols * cols < count) ++cols;
    // The column count is the smallest whose square holds all faces, and rows are rounded up: 5
    // faces give 3 columns and 2 rows.
    const int rows = (count + cols - 1) / cols;
    const double cw = double(sc.size.width) / cols, ch = double(sc.size.height) / rows;
    // A detection box of at most half the cell's smaller side, so that
    // moving by a tenth of the cell and growing by a sixth stays inside it.
    const double side = 0.5 * std::min(cw, ch);
    const double t = sc.frames > 1 ? double(frame) / (sc.frames - 1) : 0;
    std::vector<FaceState> out;
    for (int i = 0; i < count; ++i) {
        // Spreads the faces evenly over one cycle, so they do not move, grow and rock in step.
        const double phase = 2 * CV_PI * i / count;
        FaceState f;
        f.texture = sc.texture + uint32_t(i);
        f.visible = !(frame >= sc.absent_from && frame < sc.absent_to);
        f.eye_mouth = float(side * 0.48 * (1 + 0.15 * std::sin(2 * CV_PI * t * 1.5 + phase)));
        f.roll = float(sc.max_roll * std::sin(2 * CV_PI * t * 2.5 + phase));
        // The offset of 7 frames per face staggers the mouths: face 0 opens at frame 20, face 1 at
        // frame 13.
        f.mouth_open = (((frame + 7 * i) / 20) % 2 == 1) ? 1.0f : 0.0f;
        // The remainder picks the column and the integer quotient below the row. At its largest
        // the box reaches 0.29 of the cell's smaller side from its centre; with the shift of 0.1
        // that stays under the half cell available.
        const double cx = (i % cols + 0.5) * cw + 0.1 * cw * std::sin(2 * CV_PI * t + phase);
        const double cy = (i / cols + 0.5) * ch + 0.1 * ch * std::cos(2 * CV_PI * t + phase);
        f.eye_centre = {float(cx + (2.0 / 3) * f.eye_mouth * std::sin(f.roll)),
                        float(cy - (2.0 / 3) * f.eye_mouth * std::cos(f.roll))};
        out.push_back(f);
    }
    return out;
}

}  // namespace facekit
