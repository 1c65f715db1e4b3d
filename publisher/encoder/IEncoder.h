/* Encoder stage interface of the publishing core and the per-frame records
 * that travel from the last stage of a chain to the session's callbacks.
 *
 * A stage takes one buffer with two time stamps, converts or encodes it and
 * hands every result to its output callback together with a weak context.
 * All stages run synchronously in the thread that calls add(); the session
 * serialises calls on a chain with its encoder lock.
 *
 * Contexts are typed: a callback gets a std::weak_ptr<Object> and resolves it
 * with lock_as<T>() (zrvk_object.h), so a context of another kind (a picture
 * stage hands on the session itself, the chain forwarder hands on the next
 * stage) yields null instead of being misread. */
#ifndef ZRVK_IENCODER_H
#define ZRVK_IENCODER_H

#include <cstdint>
#include <memory>

#include "publish_types.h"
#include "zrvk_object.h"

/* Output callback of a stage: data, length, pts, dts (ms), weak context.
 * Returns whether the receiver accepted the frame. The data is only valid for
 * the duration of the call. */
using EncoderOutputCallback = bool (*)(void* data, int32_t length, uint64_t pts, uint64_t dts,
                                       const std::weak_ptr<Object>& context);

/* Per-frame context of an encoded video frame (H.264 or H.265), created by the
 * stage that produced the frame and kept alive for the duration of the
 * callback. For H.265 the callback data is a hevc_frame_desc_t*. */
struct H264_context_t final : public Object {
    std::weak_ptr<Object> session;  /* the stage's own weak context */
    bool isKeyFrame = false;
    bool isHEVC = false;
    int32_t paramSetLength = 0;     /* H.265: length of the stored Annex-B parameter sets; H.264: 0 */

    H264_context_t() = default;
    H264_context_t(std::weak_ptr<Object> s, bool key, bool hevc, int32_t paramLen)
        : session(std::move(s)), isKeyFrame(key), isHEVC(hevc), paramSetLength(paramLen) {}
};

/* Per-frame context of an encoded audio frame. */
struct AudioContext final : public Object {
    std::weak_ptr<Object> session;
    bool isAAC = true;              /* false for Opus */

    AudioContext() = default;
    AudioContext(std::weak_ptr<Object> s, bool aac) : session(std::move(s)), isAAC(aac) {}
};

/* One pre-split NAL unit of an H.265 frame. */
typedef struct hevc_nalu_t {
    uint32_t type;                  /* NAL unit type */
    uint32_t size;                  /* including the start code */
    uint8_t* data;                  /* points at the start code */
} hevc_nalu_t;

/* An H.265 frame in both forms, passed as callback data instead of a plain
 * buffer. It and every buffer it points to live only during the callback. */
typedef struct hevc_frame_desc_t {
    uint8_t* annexb;                /* Annex-B access unit */
    uint64_t annexbLength;
    uint8_t* lengthPrefixed;        /* the same units behind 4-byte lengths */
    uint32_t lengthPrefixedLength;
    hevc_nalu_t* nalus;             /* optional pre-split list; may be empty */
    uint32_t naluCount;
    uint8_t* paramSets;             /* length-prefixed VPS, SPS, PPS; empty unless given as raw units */
    uint32_t paramSetsLength;
} hevc_frame_desc_t;

/* What a stage may ask of the session that owns it. The session (Publisher)
 * implements this beside Object; stages reach it with
 * lock_as<IEncoderSession>(their weak context). */
class IEncoderSession {
public:
    /* Hands an encoded frame (EFrameType, e.g. EFRAME_AAC) to the host's
     * encoded-frame callback when delivery is on. */
    virtual void EncodedFrameCB(int kind, const uint8_t* data, int length, uint64_t pts) = 0;
    /* The AudioSpecificConfig of the audio stream, once a stage knows it. */
    virtual void SetAudioSpecificConfig(const uint8_t* data, int length) = 0;
    /* Whether the session records to an MP4 file. */
    virtual bool HasRecorder() const = 0;

protected:
    virtual ~IEncoderSession() = default;
};

class IEncoder : public Object {
public:
    IEncoder() = default;
    IEncoder(const IEncoder&) = delete;
    IEncoder& operator=(const IEncoder&) = delete;
    ~IEncoder() override = default;

    virtual bool initialize(const media_settings_t* settings) = 0;
    virtual bool add(void* data, int length, uint64_t pts, uint64_t dts) = 0;
    virtual void finish() = 0;
    /* Decoder configuration of the stage's output; its length, or < 0 for none. */
    virtual int get_extra(uint8_t* buffer, int size) = 0;
    /* pts: the frame that led to the change; bitrate in bit/s. */
    virtual void set_bitrate(uint64_t pts, int bitrate) { (void)pts; (void)bitrate; }

    virtual void set_output_cb(EncoderOutputCallback cb, std::weak_ptr<Object> context) {
        m_outputCB = cb;
        m_context = std::move(context);
    }
    /* avcC (H.264) or hvcC (H.265) record of the incoming stream. */
    virtual int update_avcc_extra_data(void* record, int length) { (void)record; (void)length; return 0; }
    /* Raw parameter-set units (without start codes) of the incoming stream. */
    virtual int update_ios_avcc_extra_data(void* sps, int sps_len, void* pps, int pps_len, void* vps, int vps_len) {
        (void)sps; (void)sps_len; (void)pps; (void)pps_len; (void)vps; (void)vps_len;
        return 0;
    }
    virtual int update_resolution(int width, int height) { (void)width; (void)height; return 0; }

protected:
    /* Calls the output callback; false when none is set. */
    bool output(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& context) const {
        return m_outputCB ? m_outputCB(data, length, pts, dts, context) : false;
    }
    bool has_output_cb() const { return m_outputCB != nullptr; }

    EncoderOutputCallback m_outputCB = nullptr;
    std::weak_ptr<Object> m_context;   /* given with the callback; usually the session */
};

/* Common base of the raw-picture stages: they carry no decoder configuration. */
class VideoEncoder : public IEncoder {
public:
    int get_extra(uint8_t* buffer, int size) override { (void)buffer; (void)size; return -1; }
};

#endif
