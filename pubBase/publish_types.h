/* Plain records, enumerations and result codes shared by the publishing core,
 * its C interface, the facade and the companion layer. Field order and widths
 * are binding: other components fill or read the same declarations.
 * Integers are in host byte order; char* members are borrowed for the call. */
#ifndef ZRVK_PUBLISH_TYPES_H
#define ZRVK_PUBLISH_TYPES_H

#include "zrvk_common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Video format codes of media_settings_t. */
enum {
    PUB_VIDEO_H264 = 0,
    PUB_VIDEO_NONE = 1,
    PUB_VIDEO_H265 = 16,
    PUB_VIDEO_RAW_NV21 = 4096,
    PUB_VIDEO_RAW_I420 = 4097
};

/* Audio format codes of media_settings_t. */
enum {
    PUB_AUDIO_AAC = 0,      /* input: encoded AAC; target: AAC */
    PUB_AUDIO_OPUS = 1,     /* target only, with PCM input */
    PUB_AUDIO_PCM = 4096    /* input only */
};

typedef struct media_settings_t {
    int32_t inputVideoFormat;
    int32_t outputVideoFormat;
    int32_t reserved1;
    int32_t inputWidth;
    int32_t inputHeight;
    int32_t outputWidth;
    int32_t outputHeight;
    int32_t rotation;
    int32_t reserved2;
    int32_t bitrate;        /* bit/s */
    int32_t peekBitrate;    /* bit/s */
    int32_t fps;
    int32_t reserved3;
    int32_t IDRInterval;    /* frames */
    int32_t inputAudioFormat;
    int32_t targetAudioFormat;
    int32_t sampleRate;
    int32_t audioBitrate;   /* bit/s */
    int32_t channels;
    int32_t bitsPerSample;
    bool isHEAAC;
} media_settings_t;

/* Encoded-frame callback: session handle, EFrameType, data, length, pts, context. */
typedef void (*publish_encoded_cb)(int handle, int frameType, const uint8_t* data, int length,
                                   uint64_t pts, void* context);

typedef struct publish_settings_t {
    BaseSettings base;
    char* rtmpPushAddr;
    char* mp4FilePath;
    bool isOnlyToFile;
    bool recorderOption;
    publish_encoded_cb encodedCB;
    void* encodedContext;
} publish_settings_t;

/* Frame kinds indexing the per-kind counters of stat_info_t. */
enum {
    STAT_KIND_AUDIO = 0,
    STAT_KIND_VIDEO_KEY = 1,
    STAT_KIND_VIDEO_OTHER = 2,
    STAT_KIND_VIDEO_INTER = 3,
    STAT_KIND_HEADER = 4,
    STAT_KIND_COUNT = 5
};

/* reservedCounts[STAT_LOST_FRAMES]: media frames lost with a connection that
 * failed, or offered while no connection could take them; they are among the
 * dropped frames too, but are no sign of congestion. */
enum { STAT_LOST_FRAMES = 0 };

typedef struct stat_info_t {
    uint32_t sentFrames[5];
    uint32_t queuedFrames[5];
    uint32_t droppedFrames[5];
    uint32_t reservedCounts[4];
    uint64_t sentBytes;
    uint64_t queuedBytes;
    uint64_t droppedBytes;
    uint64_t windowDroppedBytes;  /* in the current 5,000 ms window of media time */
    uint64_t reservedBytes;
    uint64_t firstTick;           /* monotonic ms at the first queued frame */
    uint64_t firstTimestamp;      /* media ms of the first queued frame */
    uint64_t lastTimestamp;       /* media ms of the last queued frame */
    uint32_t queueLength;
    uint64_t queueBytes;
    uint32_t gaps100to200;
    uint32_t gaps200to300;
    uint32_t gapsOver300;
    uint32_t connectionTag;
    char url[256];
    int32_t port;
} stat_info_t;

typedef struct StatisticsBriefInfo {
    int32_t status;          /* 0 closed, 1 normal, 2 bitrate lowered, 3 congested */
    double fps;
    double bytesPerSecond;
} StatisticsBriefInfo;

/* Process-wide cloud-control record. 0 means "not given" for every unsigned
 * field; the signed switches use -1 for "not given". */
typedef struct CloudControlPubAll {
    uint32_t fps;
    uint32_t vb;                 /* bit/s; the peak becomes 1.2 x this */
    uint32_t vbMin;              /* units of 8,192 bit/s from here on */
    uint32_t vbMax;
    uint32_t vbMinH265;
    uint32_t vbMaxH265;
    uint32_t vbMin_soft;
    uint32_t vbMax_soft;
    uint32_t vbHigher;
    uint32_t vbLower;
    uint32_t ab;                 /* bit/s */
    uint32_t w;
    uint32_t h;
    int32_t IDRInterval;
    int32_t heAAC;
    int32_t autoAdjust;
    int32_t autoAdjust_soft;
    uint32_t intervalAA;
    uint32_t intervalAA_lower;
    uint32_t intervalAA_lower_soft;
    uint32_t tolerateMaxQueueLen;
    uint32_t streamStatusInterval;
    uint16_t enable;
    CloudControlTrans trans;
} CloudControlPubAll;

/* Kind of a frame handed between the chain, the session and the transports. */
typedef enum EFrameType {
    EFRAME_OPUS = 0,
    EFRAME_VIDEO_KEY = 1,
    EFRAME_VIDEO_INTER = 2,
    EFRAME_VIDEO_OTHER = 3,
    /* 4 is not a frame kind: every sender rejects it with -2 */
    EFRAME_AAC = 5,
    EFRAME_VIDEO_CONFIG = 6,
    EFRAME_AUDIO_CONFIG = 7
} EFrameType;

/* Kind of an RTMP send-queue entry. */
typedef enum EFrameTypeRTMP {
    ERTMP_AUDIO = 1,
    ERTMP_HEADER = 2,        /* metadata or sequence header, never dropped */
    ERTMP_VIDEO_KEY = 3,
    ERTMP_VIDEO_INTER = 4,
    ERTMP_VIDEO_OTHER = 5
} EFrameTypeRTMP;

/* Result codes of the C interface and the session operations. */
enum {
    PUB_OK = 0,
    PUB_ERR_NO_SESSION = -1,
    PUB_ERR_BAD_PARAM = -2,
    PUB_ERR_WATERMARK_FULL = -3,
    PUB_ERR_NO_AUDIO_ENCODER = -4,
    PUB_ERR_STATE = -5,
    PUB_ERR_FAILURE = -999
};

#ifdef __cplusplus
}
#endif

/* Layout checks: the order and widths above are an interface. */
#ifdef __cplusplus
#define ZRVK_LAYOUT_ASSERT(c, m) static_assert(c, m)
#else
#define ZRVK_LAYOUT_ASSERT(c, m) _Static_assert(c, m)
#endif
ZRVK_LAYOUT_ASSERT(offsetof(media_settings_t, isHEAAC) == 20 * 4, "twenty int32 then the flag");
ZRVK_LAYOUT_ASSERT(offsetof(media_settings_t, bitrate) == 9 * 4, "bitrate is the tenth field");
ZRVK_LAYOUT_ASSERT(offsetof(media_settings_t, bitsPerSample) == 19 * 4, "bitsPerSample is the twentieth field");
ZRVK_LAYOUT_ASSERT(offsetof(stat_info_t, reservedCounts) == 15 * 4, "three 5-count arrays then the reserved counts");
ZRVK_LAYOUT_ASSERT(offsetof(stat_info_t, sentBytes) == 80, "byte counters follow the 19 counts, 8-aligned");
ZRVK_LAYOUT_ASSERT(offsetof(stat_info_t, queueLength) == 80 + 8 * 8, "queue length after eight 64-bit values");
ZRVK_LAYOUT_ASSERT(sizeof(((stat_info_t*)0)->url) == 256, "url is 256 bytes");
ZRVK_LAYOUT_ASSERT(offsetof(CloudControlPubAll, enable) == 22 * 4, "22 32-bit fields then enable");
ZRVK_LAYOUT_ASSERT(offsetof(CloudControlPubAll, trans) % 8 == 0, "transport part aligned to 8");
ZRVK_LAYOUT_ASSERT(offsetof(relay_settings_t, mainPort) == 384, "strings take 384 bytes");
ZRVK_LAYOUT_ASSERT(offsetof(relay_settings_t, handle) == 384 + 4 + 7 * 4 - 4, "seven int32 after the port");
ZRVK_LAYOUT_ASSERT(sizeof(UpperCBS) == 5 * sizeof(void*), "five callback slots");
#undef ZRVK_LAYOUT_ASSERT

#endif
