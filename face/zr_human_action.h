/* Face analysis: the C interface and the records that cross it.
 *
 * Two layers of exported functions. The host layer (zr_human_action_*) is the
 * short entry most applications use: it forwards to the engine layer and
 * hands back, per face, only the box, landmarks, attributes, pose and blend-
 * shape coefficients (detect) or the box, score, key points, landmarks and
 * coefficients (detectpic). Applications that need face ids, action flags,
 * key points of the per-frame path or the verification feature call the
 * engine layer (zr_mobile_human_action_*) directly; it returns the whole
 * records.
 *
 * Calling order: create; init with the feature bits (or setparam per feature,
 * then init, since setparam stores no bit); any number of detect calls for a
 * camera stream or detectpic calls for still images; destroy for the features
 * to release; zr_mobile_human_action_release to free the handle and end its
 * worker thread. One handle serves one caller thread at a time; handles are
 * independent of one another.
 *
 * Results: 0 success, -1 no handle (or a setparam type outside the list), -2
 * create could not make the handle's handlers, -3 init or setparam: a model
 * could not be created (missing or unreadable file, or a folder path so long
 * that folder plus file name exceed 299 characters).
 *
 * Pixel buffers (detect, detectpic): rows are packed, and the buffer must
 * hold at least these bytes (width and height 1 to 16,384):
 *   ZR_PIX_FMT_GRAY            width x height
 *   ZR_PIX_FMT_YUV420P         width x height x 3 / 2 (luma, then the V plane, then U:
 *                              the YV12 order); width and height even
 *   ZR_PIX_FMT_NV12, _NV21     width x height x 3 / 2; width and height even
 *   ZR_PIX_FMT_BGRA, _RGBA     width x height x 4
 *   ZR_PIX_FMT_BGR             width x height x 3
 * A frame outside these rules (null pixels, config or result, a size out of
 * range, an odd-sized 4:2:0 frame, an unknown format) is not analysed: the
 * call returns 0 and the previous result, and logs the refusal once per
 * change of reason. A grey frame gives tracking its image but no detection.
 *
 * Coordinates are in pixels of the input image after the rotation, at input
 * resolution. No C++ exception leaves these functions: an internal failure
 * is logged and returns -1 (detect and detectpic then leave the caller's
 * result as it was). */
#ifndef ZR_HUMAN_ACTION_H
#define ZR_HUMAN_ACTION_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <vector>
#endif

/* Layout of the host's pixel buffer (an int32 code). */
typedef int32_t zr_pixel_format;
enum {
    ZR_PIX_FMT_GRAY = 0,     /* one 8-bit plane */
    ZR_PIX_FMT_YUV420P = 1,  /* planar 4:2:0, V plane before U (YV12) */
    ZR_PIX_FMT_NV12 = 2,     /* luma, then interleaved U/V */
    ZR_PIX_FMT_NV21 = 3,     /* luma, then interleaved V/U */
    ZR_PIX_FMT_BGRA = 4,
    ZR_PIX_FMT_BGR = 5,
    ZR_PIX_FMT_RGBA = 6
};

/* Rotation codes, applied after scaling; any other value: none. */
enum {
    ZR_ROTATE_NONE = 0,
    ZR_ROTATE_CW_90 = 1,  /* quarter turn clockwise */
    ZR_ROTATE_180 = 2,
    ZR_ROTATE_CCW_90 = 3  /* quarter turn counter-clockwise */
};

/* Feature bits of init and destroy; other bits are ignored. */
enum {
    ZR_FEATURE_DETECT = 0x2,     /* face detection (worker thread) */
    ZR_FEATURE_TRACK = 0x20,     /* tracking, landmarks, 3D fit, head pose, action flags */
    ZR_FEATURE_ATTRIBUTE = 0x40, /* gender, age, beauty (still images) */
    ZR_FEATURE_VERIFY = 0x80,    /* verification feature of the largest face (still images) */
    ZR_FEATURE_ALL = 0xE2
};

/* Type codes of zr_mobile_human_action_setparam; any other type gives -1. */
enum {
    ZR_PARAM_DETECT = 5,
    ZR_PARAM_TRACK = 7,
    ZR_PARAM_VERIFY = 8,
    ZR_PARAM_ATTRIBUTE = 10
};

enum {
    ZR_OK = 0,
    ZR_ERR_HANDLE = -1,      /* no handle; setparam: unknown type */
    ZR_ERR_HANDLERS = -2,    /* create: the handlers could not be made */
    ZR_ERR_MODEL = -3        /* init, setparam: a model could not be created */
};

#define ZR_MAX_FACES 5
#define ZR_MAX_MODEL_PATH 299 /* characters of folder plus model file name */
#define ZR_MAX_IMAGE_SIDE 16384

/* Per-call options of detect and detectpic. */
typedef struct zr_detect_config {
    int32_t option;         /* handed to setparam as type 15 by the host detect; no effect */
    int32_t time_budget_ms; /* read, but no wait depends on it */
    uint64_t frame_id;      /* the host's number of the frame; returned in the result */
    float fov;              /* vertical field of view of the camera, degrees (head-pose fit) */
} zr_detect_config;

/* One face engine handle (opaque). */
typedef struct ZR_Threadparam ZR_Threadparam;
/* The result record holds vectors and is defined for C++ only; declared
 * here so that the prototypes below name one type in C as well. */
struct zr_mobile_result;

#ifdef __cplusplus
/* One face. Every vector is owned by the record; copies are deep. */
struct zr_mobile_faceinfo {
    int32_t face_id = 0;  /* tracking id; -1 after a reset */
    int32_t left = 0, top = 0, right = 0, bottom = 0;  /* box, pixels */
    float score = 0.0f;                  /* detector score (detection records) */
    std::vector<float> keypoints;        /* 10: two eyes, a middle point, two mouth corners, as x, y */
    std::vector<float> landmarks;        /* x, y of 95 or 101 tracked landmarks */
    std::vector<int32_t> attributes;     /* 5: gender class, age, history vote, 0, beauty */
    std::vector<float> pose;             /* 9: pitch, yaw, roll (radians), translation x, y, z, 1, 1, 1 */
    std::vector<float> vertices;         /* 990: 330 mesh vertices, x, y, z of each vertex in turn */
    std::vector<float> identity;         /* 15 identity coefficients of the blend-shape fit */
    std::vector<float> expression;       /* 19 expression weights */
    std::vector<int32_t> actions;        /* 5: mouth open, eye blink, eyebrow raise, head nod, head turn */
    int32_t attr_count = 0;              /* attribute evaluations accumulated for this face id */
    float gender_score[2] = {0.0f, 0.0f};
    std::vector<float> gender_history1;
    std::vector<float> gender_history2;
    std::vector<float> beauty_dist;      /* 10 beauty class outputs */
    std::vector<int32_t> age_history;    /* last ages of this face id, at most 20 */
};

/* Out-parameter of detect and detectpic. */
struct zr_mobile_result {
    uint64_t frame_id = 0;
    int32_t face_count = 0;              /* 0 to ZR_MAX_FACES */
    std::vector<float> feature;          /* verification feature */
    zr_mobile_faceinfo faces[ZR_MAX_FACES];  /* the first face_count are meaningful */
};
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host layer ---- */

/* zr_mobile_human_action_create. */
int32_t zr_human_action_create(ZR_Threadparam** handle);
/* zr_mobile_human_action_init. */
int32_t zr_human_action_init(ZR_Threadparam* handle, const char* model_folder, int32_t bits);
/* Per-frame analysis. Faces 0 to count-1 of `result` are replaced by records
 * with the box, landmarks, attributes, pose, identity and expression of each
 * face (other fields zero or empty); frame id and count are set; the feature
 * and the faces at or above the count are left as they were. */
int32_t zr_human_action_detect(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                               int32_t width, int32_t height, int32_t rotation,
                               const zr_detect_config* config, struct zr_mobile_result* result);
/* Still-image analysis, with a frame id of 0; the records carry the box,
 * score, key points, landmarks, identity and expression. */
int32_t zr_human_action_detectpic(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                                  int32_t width, int32_t height, int32_t rotation,
                                  const zr_detect_config* config, struct zr_mobile_result* result);
/* zr_mobile_human_action_destroy; 0 (-1 without a handle). */
int32_t zr_human_action_destroy(ZR_Threadparam* handle, int32_t bits);

/* ---- Engine layer ---- */

/* A new handle with its handlers and worker thread: 0, -1 for a null
 * pointer, -2 when the handlers cannot be made (*handle is then null). */
int32_t zr_mobile_human_action_create(ZR_Threadparam** handle);
/* Creates the models of `bits` in the order detection, attributes, tracking,
 * verification; the first failure returns -3 and stores no bit. A feature
 * initialised again releases its earlier model. */
int32_t zr_mobile_human_action_init(ZR_Threadparam* handle, const char* model_folder, int32_t bits);
/* Creates the model of one feature (ZR_PARAM_*); stores no bit. */
int32_t zr_mobile_human_action_setparam(ZR_Threadparam* handle, int32_t type, const char* model_folder);
/* Per-frame analysis: detection on the worker thread when the tracker asks
 * for it, tracking in the caller's thread. `unused` is not read. The whole
 * result record is copied into `result`. */
int32_t zr_mobile_human_action_detect(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                                      int32_t width, int32_t height, int32_t unused, int32_t rotation,
                                      const zr_detect_config* config, struct zr_mobile_result* result);
/* Still-image analysis: every initialised feature in the caller's thread. */
int32_t zr_mobile_human_action_detectpic(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                                         int32_t width, int32_t height, int32_t unused, int32_t rotation,
                                         const zr_detect_config* config, struct zr_mobile_result* result);
/* Releases the models of `bits`. Detection takes tracking and attributes
 * with it. The handle and its worker stay; features can be initialised again. */
void zr_mobile_human_action_destroy(ZR_Threadparam* handle, int32_t bits);
/* Version text of the engine, valid for the life of the process. */
const char* zr_mobile_human_action_getversion(void);
/* The handle's config value (0 until set; nothing in the engine reads it); -1 without a handle. */
int32_t zr_mobile_human_action_getconfig(ZR_Threadparam* handle);
/* Stores the config value: 0, -1 without a handle. */
int32_t zr_mobile_human_action_setconfig(ZR_Threadparam* handle, int32_t value);
/* Stops and joins the worker thread, releases every model and frees the
 * handle, which must not be used afterwards: 0, -1 without a handle. */
int32_t zr_mobile_human_action_release(ZR_Threadparam* handle);

/* -1 when pthread_kill(thread, 0) reports ESRCH, else 0. Its limit: glibc
 * (2.36) answers 0 for a thread that has exited but was not joined, so such
 * a thread counts as existing; and the id of a thread that was joined, or
 * detached and has ended, is no longer valid and must not be passed. */
int test_pthread(pthread_t thread);

#ifdef __cplusplus
}
#endif

#endif
