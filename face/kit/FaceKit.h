// The generated face model kit: a synthetic face renderer with per-frame
// truth, and every model file the face engine opens, made by our own code
// (closed-form networks where they do the job, seeded fillers elsewhere).
// Same seed, same files, byte for byte.
//
// Geometry of one face (image pixels, x right, y down). The face is placed
// by its eye centre e (the mean of the four eye corners, landmarks 39, 45,
// 51, 57) and its mouth centre m (the mean of the mouth corners 87 and 91):
// m = e + d (-sin roll, cos roll), d the eye-mouth distance. The 95
// landmarks are the canonical shape (below) turned by roll and scaled by
// d / 24 about e. The detection box (truth `box`) is the axis-aligned
// square of side d / 0.48 centred at e + 2/3 (m - e): the square that the
// engine's 1.2 widening (modify_det_bb) turns into the box whose 60 x 60
// crop shows the canonical shape exactly, eyes at (30, 14), mouth at (30, 38).
//
// The canonical shape is the frontal projection of the blend-shape model's
// 95 key vertices, normalised so that its eye centre lies at (30, 14) and
// its mouth centre at (30, 38) of a 60 x 60 crop: the frame of crop_image.
// Landmark layout (rows from 0): 0-18 the jaw from one temple over the chin
// to the other, 19-28 and 29-38 the brows, 39-50 and 51-62 the eyes (39/45
// and 51/57 corners), 63-86 the nose (65/72 beside the tip), 87-94 the
// mouth (87/91 corners, 89/93 the middle of the upper and lower lip).
//
// Rendering: a dark textured background; each face a bright textured
// ellipse (its texture fixed by the face's texture seed) with dark brows,
// eyes, nostrils and lips at its landmarks; an open mouth shows a dark
// opening between the lips 89 and 93, whose distance grows with mouth_open.
#ifndef ZRVK_FACE_KIT_FACEKIT_H
#define ZRVK_FACE_KIT_FACEKIT_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kit/BlendShapeModelKit.h"

namespace facekit {

// ---- File names inside the model folder (joined to the folder as given).
constexpr const char* kDetectorFile = "/face.bin";
constexpr const char* kTrackFile = "/facetrack.bin";
constexpr const char* kPointsFile = "/facetrackcdcn95.bin";
constexpr const char* kAttributeFile = "/faceatr.bin";
constexpr const char* kVerifyFile = "/faceverify.bin";
constexpr const char* kLbfFile = "/model95_lbf_403.bin";
constexpr const char* kBlendShapeFile = "bs_model_separate_cutBS.bin";  // joined without a separator by the engine

// ---- Canonical shape

// The kit's blend-shape model: the synthetic bilinear face of the alignment
// kit with its 95 key vertices in the landmark layout above (contour lists
// for the jaw, single vertices elsewhere).
bskit::BlendShapeModel BlendShapeModel();

// 95 x 2 in crop pixels of the 60 x 60 crop_image frame, mouth closed.
cv::Mat_<float> CanonicalShape();
// The same with the lips apart by `mouth_open` (0 closed, 1 wide open).
cv::Mat_<float> CanonicalShape(float mouth_open);
// As the landmark networks write it: v = (pixel - 30) / 30 (190 values,
// x then y of each landmark).
std::vector<float> CanonicalNetworkValues();
// The five key points (estimate_5p_from_95p's rule) of a 95-point shape.
cv::Mat_<float> KeyPointsOf(const cv::Mat_<float>& landmarks95);

// ---- Renderer

// One face in one frame.
struct FaceState {
    cv::Point2f eye_centre{160, 100};  // e, pixels
    float eye_mouth = 40;              // d, pixels
    float roll = 0;                    // radians; positive turns the face clockwise on screen
    float mouth_open = 0;              // 0 .. 1
    uint32_t texture = 1;              // which face (identity of the texture)
    bool visible = true;               // false: not drawn, no truth
};

// What was drawn for one face.
struct FaceTruth {
    cv::Rect box;                 // detection box (see above), pixels, may reach past the frame
    cv::Mat_<float> landmarks;    // 95 x 2
    cv::Mat_<float> key_points;   // 5 x 2
    float roll = 0;
    float mouth_open = 0;
    uint32_t texture = 0;
};

// The truth of a face state (no drawing).
FaceTruth TruthOf(const FaceState& face);
// The state whose detection box is the square `box` (its side and centre),
// upright, mouth closed.
FaceState StateForBox(const cv::Rect& box, uint32_t texture = 1);

class FaceRenderer {
public:
    // `seed` fixes the background texture and the face textures' base.
    explicit FaceRenderer(uint32_t seed = 1);

    // A BGR frame of `size` with the faces drawn in order (later ones over
    // earlier ones); truth of the visible faces, in order, when asked.
    cv::Mat Render(cv::Size size, const std::vector<FaceState>& faces,
                   std::vector<FaceTruth>* truth = nullptr) const;
    // The same as one grey frame (what the tracker sees).
    cv::Mat RenderGrey(cv::Size size, const std::vector<FaceState>& faces,
                       std::vector<FaceTruth>* truth = nullptr) const;

    uint32_t seed() const { return m_seed; }

private:
    uint32_t m_seed;
};

// A BGR frame (even width and height) as NV12 bytes: the Y plane, then
// interleaved U, V at half resolution (what camera hosts hand the engine).
// Empty for an odd or empty frame.
std::vector<uint8_t> ToNV12(const cv::Mat& bgr);

// ---- Scenes

// `count` faces of about the same size laid out without overlap on a frame
// of `size` (the engine's image, longer side 320), where the kit's detector
// finds each of them; their sizes, textures and small offsets vary with
// `seed`. Empty when the frame has no room for them at a detectable size.
std::vector<FaceState> StillLayout(cv::Size size, int count, uint32_t seed);

// The side range (pixels of the engine's image) of detection boxes the kit's
// detector finds on an image of `size`.
void DetectableSides(cv::Size size, float* smallest, float* largest);

// A scripted clip: one face that enters, moves across the frame, grows and
// shrinks, rolls by up to +-`max_roll` radians, opens its mouth on frames
// where (frame / 20) is odd, leaves at `absent_from` and comes back at
// `absent_to` (both frame numbers; equal for no absence).
struct ClipScript {
    cv::Size size{640, 480};
    int frames = 300;
    float base_eye_mouth = 60;  // d on this frame size
    float max_roll = 0.35f;
    int absent_from = 150;
    int absent_to = 180;
    uint32_t texture = 1;
};
FaceState ClipFace(const ClipScript& script, int frame);
// `count` faces of one frame of a clip: one face is ClipFace; more share the
// frame in a grid, each moving, growing, rolling and opening its mouth in its
// own cell (never overlapping another), with its own texture (script.texture
// + index) and phase; every face keeps the script's absence.
std::vector<FaceState> ClipFaces(const ClipScript& script, int count, int frame);

// ---- Networks (text and weights, as the bundles carry them)

struct NetFiles {
    std::string text;     // network description (prototxt)
    std::string weights;  // binary NetParameter (caffemodel)
};

// The detector of "/face.bin": region proposals over the bright-ellipse map,
// ROI pooling and a scoring head ("rois", "cls_prob", "bbox_pred").
NetFiles DetectorNet();
// The two landmark networks: input "data" 1x1x60x60 (raw grey values),
// first output "fc5_landmarks" of 202 values: 190 = the canonical shape in
// the crop frame, moved by the face's shift in the crop (measured by the
// crop's first moments), the y values of lips 89 and 93 following the
// darkness of the mouth window; 12 more zeros. Then "fc6_face" (2 values,
// their difference linear in the brightness of the crop's central window:
// about +8 on a face, below -4.6 on the background).
NetFiles TrackNet();
NetFiles PointsNet();
// The attribute network: input "data" 1x3x128x128, outputs "gender_class"
// (2), "beauty_class" (10), "age_class" (80), softmax each; seeded weights.
NetFiles AttributeNet(uint32_t seed);
// The verification network: input "data" 1x3x144x144 (verification means
// subtracted), feature "pool1" (128 values): a projection of pooled filter
// answers inside the face, less the renderer's mean face.
NetFiles VerifyNet(uint32_t seed);

// ---- The model folder

struct KitReport {
    std::vector<std::string> files;  // paths written, in order
    std::string error;               // why it failed, when it did
};

// Writes every model file into `folder` (which must exist): the five
// bundles enciphered with `key` (16 bytes), each also as plain NAME.prototxt
// and NAME.caffemodel beside it (for OpenCV's dnn as a peer), the 101-
// landmark LBF file and the blend-shape file. The bundles' lead blocks come
// from `seed`, so the same seed and key give the same bytes. False with
// report->error on any failure.
bool WriteModelFolder(const std::string& folder, const unsigned char* key, uint32_t seed,
                      KitReport* report = nullptr);

}  // namespace facekit

#endif
