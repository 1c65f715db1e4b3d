// Landmark-regressor model kit: synthetic faces, hand-built and random
// regressors and their files, for tests, benchmarks, seeds and the model
// tool. Nothing here is a trained model: the installed regressor's values are
// ours to choose, and these are random valid trees with small weights over
// a schematic face.
//
// Landmark scheme of the schematic face (95 points, rows from 0): 0-18 the
// jaw from one temple over the chin to the other, 19-28 and 29-38 the
// brows, 39-50 and 51-62 the eyes (rings of 12 starting at a corner: 39/45
// and 51/57 corners, 42/48 and 54/60 mid-lids), 63-86 the nose (65/72 beside
// the tip, 68/69 under it), 87-94 the mouth (87/91 corners, 89/93 mid-lips).
// The six more of a 101-point shape are the two eye centres, the nose tip,
// the mouth centre and two forehead points, each an affine combination of
// the 95 (weights summing to 1), so the extension matrix reproduces them
// exactly in any box.
#ifndef ZRVK_KIT_LBFMODELKIT_H
#define ZRVK_KIT_LBFMODELKIT_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "landmarks/BoundingBox.h"
#include "lbf/ShapeRegressor.h"

namespace lbfkit {

using Bytes = std::vector<uint8_t>;

// ---- Schematic face

// 95 landmarks in pixels: the point between the eyes at (cx, cy), `size`
// pixels from the eye centre to the mouth centre, turned by `roll` radians.
cv::Mat_<float> FaceShape95(float cx, float cy, float size, float roll = 0);
// The same 95 followed by the six extension points.
cv::Mat_<float> FaceShape101(float cx, float cy, float size, float roll = 0);
// 190 x 12: the six extension points from the 95 (normalised x values, then
// y values, to six x values, then six y values).
cv::Mat_<float> ExtensionMatrix();
// The schematic 101-point face in the box frame ExtendBoundingBox (factor
// 3.05) gives around its 95 points.
cv::Mat_<float> MeanShape101();
// A grey frame with a smooth random texture (values 16..239), fixed by `seed`.
cv::Mat_<unsigned char> TexturedFrame(int cols, int rows, uint32_t seed);

// ---- Random valid regressors

struct RandomOptions {
    int landmarks = 101;        // 101: schematic mean shape and extension matrix; else random points
    int stages = 6;
    int trees = 60;             // per stage
    int min_depth = 1;          // split levels of a tree, chosen per tree in min .. max
    int max_depth = 4;          // at most 7 (255 nodes)
    bool half = false;          // half-precision weights (values rounded to half)
    float offset_range = 0.15f; // sample offsets uniform in +-range (normalised frame)
    float threshold_range = 40; // split thresholds uniform in +-range, a tenth of them integers
    float weight_scale = 0.02f; // standard deviation of one stage's increment per coordinate
    uint32_t seed = 1;

    // The installed model's size: 6 stages of 303 trees (three per
    // landmark) of 4 levels, 16 leaves each; gentle weights.
    static RandomOptions Installed();
};

// A sound regressor (Check passes) built from `o`; trees have their nodes
// in shuffled order (root first) so child indices matter.
ShapeRegressor RandomRegressor(const RandomOptions& o);

// ---- Files

// The model in the reader's layout; empty for a model that is not sound.
Bytes ModelBytes(const ShapeRegressor& model);
// Writes the model file; false when the model is not sound or the file fails.
bool WriteModelFile(const std::string& path, const ShapeRegressor& model);
// Loads bytes as a model (through ReadB); false with the reason in `why`.
bool LoadModelBytes(const Bytes& bytes, ShapeRegressor& model, std::string* why = nullptr);

// Little-endian field writer for hand-made files.
class ByteBuilder {
public:
    ByteBuilder& I32(int32_t v);
    ByteBuilder& F32(float v);
    ByteBuilder& Half(uint16_t code);
    ByteBuilder& Append(const Bytes& b);
    const Bytes& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    Bytes m_bytes;
};

// ---- Hand-built regressor
//
// A 101-landmark model whose result can be worked out by hand, on a 160 x
// 120 frame that is 200 where x < 80 and y < 60 and 40 elsewhere, in the
// box centred at (80, 60) with side 64 (so one normalised unit is 32 px).
//
// Mean shape: landmark k < 99 at ((k % 11 - 5) / 8, (k / 11 - 4) / 8), 99
// and 100 at (1/4, 0) and (-1/4, 0); centred, so a shape that is the mean
// in the box, or the mean moved as a whole, gives rotation I and scale 1.
// Extension matrix: point 95 = p0, 96 = (p1 + p2) / 2, 97 = 2 p3 - p4,
// 98 = p10, 99 = p20, 100 = p30.
// Stage 0: weight marker 0 (no rows, no trees).
// Stage 1, float weights, 5 rows, each moving every landmark alike:
//   tree A (3 nodes): root compares landmarks 0 and 12 with zero offsets,
//   threshold 0; landmarks stored as 256 and 268, children as 257 and -254
//   (low 8 bits: 0, 12, 1, 2); left leaf row 0 (+1/2, 0), right leaf row 1
//   (+1/8, 0).
//   tree B (5 nodes, rows 2-4): root compares landmark 0 moved by (-3, 0)
//   (off the left edge) with landmark 0 moved by (+1, 0), threshold 100:
//   left leaf row 2 (0, +1/2); right goes to node 2, which compares landmark
//   0 moved by (0, -3) (off the top) with landmark 0 moved by (0, +1),
//   threshold 100: left row 3 (0, +1/4), right row 4 (0, -1/16).
// Stage 2, marker -2 (half weights), 2 rows: tree C has one root with
//   leaf_index 1 whose children both lead to node 1 (leaf 0); row 0 moves
//   landmark 5 by (+1.0, 0) (code 0x3C00) and landmark 7 by (0, -2.0)
//   (0xC000); row 1 moves landmark 5 by (0, +1.0).
Bytes HandModelBytes();
cv::Mat_<unsigned char> HandFrame();
BoundingBox HandBox();
// The mean shape in the hand box, in pixels (101 x 2, integer values).
cv::Mat_<float> HandShape();

// `stages` stages of one single-node tree each (its root, tested, leads to
// itself as a leaf) whose only row moves every landmark by (+1/16, 0): in
// the hand box every stage that runs moves the shape 2 px to the right.
Bytes CountingModelBytes(int stages);

}  // namespace lbfkit

#endif
