/* FLV tag writer of an RTMP session.
 *
 * FLVWriter turns the encoded frames of a session into FLV tag payloads: it
 * splits each video access unit into NAL units and rewrites them behind
 * 32-bit big-endian lengths into one tag, remembers the parameter sets,
 * builds the video and audio sequence headers and the onMetaData record,
 * puts the local-time (and, when known, server-time) private NAL units into
 * key frames, and keeps the FLV time base. It sends nothing itself: every
 * finished payload goes to one of the virtual tag operations, which the RTMP
 * writer (LiveWriter) overrides to queue RTMP packets.
 *
 * Contract with subclasses (LiveWriter):
 *  - Every public operation takes m_mutex. The virtual operations
 *    handshake_done(), check_rtmp_link() and write_*_tag() are called by this
 *    class with m_mutex already held and must not lock it again. A subclass
 *    takes m_mutex itself on its own threads (link check, reconnect, stats).
 *  - write_video_tag() receives the payload only (length-prefixed NAL units,
 *    or the avcC/hvcC record for a sequence header). The subclass puts the
 *    5-byte video tag header in front; flv::put_video_tag_header() writes it.
 *    write_audio_tag() likewise receives the raw AAC frame or the
 *    AudioSpecificConfig; flv::put_audio_tag_header() writes its 2 bytes.
 *    write_meta_tag() receives the complete script-data body
 *    ("@setDataFrame", "onMetaData", object).
 *  - The payload pointers are valid only during the call (the tag buffer is
 *    reused by the next frame); copy what is kept.
 *  - Sequence headers and metadata carry time stamp 0 in the arguments; an
 *    audio sequence header that goes out late (see below) carries 0 as well.
 *
 * Order on a connection (after construction or reset()):
 *  metadata, video sequence header, audio sequence header, then frames. The
 *  header step runs at the first key frame that has parameter sets. It waits
 *  for the AudioSpecificConfig (from set_audio_extra() or derived from the
 *  first ADTS header) only for a bounded stretch of video time
 *  (audio_config_wait_ms(), default kDefaultAudioConfigWaitMs): a session
 *  whose audio never reaches this writer as AAC with a configuration (Opus,
 *  raw AAC without set_audio_extra, no audio at all) still starts its video
 *  at the next key frame after the wait. The wait lives here only; LiveWriter
 *  does not need to do anything for it. When the configuration arrives after
 *  the video headers went out, the audio sequence header is written at that
 *  moment and audio flows from then on.
 *
 * Results: the write_* operations return FLV_OK when at least one tag went to
 * a tag operation, FLV_SKIPPED when the frame was legitimately not sent (no
 * link, no handshake yet, waiting for headers), and a negative FLV_ERR_* for
 * bad input (with one log line). Nothing read from a frame is trusted: every
 * length is checked against the data and the 2 MiB tag buffer. */
#ifndef ZRVK_FLVWRITER_H
#define ZRVK_FLVWRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "encoder/IEncoder.h"  /* hevc_frame_desc_t */

/* Results of the write_* operations. */
enum {
    FLV_OK = 0,               /* written (at least one tag operation was called) */
    FLV_SKIPPED = 1,          /* not written, not an error: no link yet, or before the headers */
    FLV_ERR_BAD_INPUT = -2,   /* malformed frame: too short, bad start code, truncated unit, bad lengths */
    FLV_ERR_TOO_BIG = -3,     /* a unit or the frame does not fit into the tag buffer */
    FLV_ERR_PARAM_SET = -4    /* a parameter set was refused (over 256 bytes, too short) */
};

/* Byte helpers for the tag operations of subclasses (and the test file sink). */
namespace flv {

constexpr size_t kVideoTagHeaderSize = 5;
constexpr size_t kAudioTagHeaderSize = 2;
constexpr uint8_t kCodecH264 = 7;
constexpr uint8_t kCodecH265 = 12;   /* not in the FLV 10 table; what our receivers expect */
constexpr uint8_t kSoundAAC = 0xAF;  /* AAC, 44 kHz, 16 bit, stereo: the fixed flags of AAC */

/* Writes the 5-byte video tag header: frame type and codec (H.264 key 0x17,
 * inter 0x27; H.265 key 0x1C, inter 0x2C), packet type (0 sequence header,
 * 1 NAL units), composition time pts - dts as signed 24-bit big-endian
 * (clamped to its range). Returns kVideoTagHeaderSize. */
size_t put_video_tag_header(uint8_t* out, bool key, bool hevc, bool sequence_header, int64_t composition_ms);

/* Writes the 2-byte audio tag header: 0xAF, packet type (0 sequence header,
 * 1 raw frame). Returns kAudioTagHeaderSize. */
size_t put_audio_tag_header(uint8_t* out, bool sequence_header);

/* The 13 sampling frequencies of the MPEG-4 sampling-frequency index, then
 * three zeros (indices 13-15 are reserved or explicit). */
extern const uint32_t frequency_array[16];

}  // namespace flv

class FLVWriter {
public:
    static constexpr size_t kTagBufferSize = 2 * 1024 * 1024;
    static constexpr size_t kMaxParamSetSize = 256;        /* H.264 SPS or PPS */
    static constexpr size_t kMaxHevcParamSetsSize = 3072;  /* H.265 VPS+SPS+PPS in Annex-B form */
    static constexpr uint32_t kDefaultAudioConfigWaitMs = 1000;
    static constexpr uint32_t kFirstVideoTimestampMs = 400;  /* the time base is the first dts minus this */

    /* `path`: a local FLV file; not supported (sessions pass null), ignored.
     * `fps`: the frame rate written into onMetaData. `flag`: kept, no effect. */
    FLVWriter(const char* path, int fps, bool flag);
    virtual ~FLVWriter();

    FLVWriter(const FLVWriter&) = delete;
    FLVWriter& operator=(const FLVWriter&) = delete;

    /* An avcC record of the stream; stored once (later calls are ignored).
     * SPS and PPS are taken from it when it is well formed. */
    virtual void set_video_extra(const void* record, size_t length);
    /* The AudioSpecificConfig; stored once. Sample rate and channel
     * configuration are decoded from its first two bytes. */
    virtual void set_audio_extra(const void* asc, size_t length);
    /* True once the connection can take tags. Base: false. */
    virtual bool handshake_done();
    /* File variant only; does nothing. */
    virtual void write_header();
    /* True when a connection exists or was just started. Base: false. */
    virtual bool check_rtmp_link();
    /* Tag operations; the base versions do nothing and return false. Return
     * whether the tag was accepted (queued). */
    virtual bool write_meta_tag(const uint8_t* body, size_t length);
    virtual bool write_video_tag(const uint8_t* body, size_t length, uint32_t dts, uint32_t pts,
                                 bool sequence_header, bool key, int hevc);
    virtual bool write_audio_tag(const uint8_t* body, size_t length, uint32_t ts, bool sequence_header);

    /* One video frame in Annex-B form (H.264), or, with `hevc`, an H.265
     * frame whose Annex-B buffer is `data` and whose descriptor (may be null)
     * carries the length-prefixed form. `param_length`: H.265 only, the
     * length of the parameter sets at the start of a key frame's Annex-B
     * data. `width`/`height`: the picture size for onMetaData when it is not
     * read from an SPS. `fake`: the audio-only key frame (nothing is parsed;
     * only the headers go out). */
    int write_h264_annexb(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                          int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* descriptor,
                          bool fake);
    /* One H.264 frame in length-prefixed form (4-byte lengths); same arguments.
     * H.265 frames, the fake frame and Annex-B data with a 3-byte start code
     * (data that does not read as lengths) go to write_h264_annexb() instead. */
    int write_h264(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                   int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* descriptor, bool fake);
    /* AAC behind ADTS headers (7 or 9 bytes); several whole frames in one
     * buffer are sent one by one, 1,024 samples apart. */
    int write_adts(const uint8_t* data, size_t length, uint64_t ts);
    /* One raw AAC frame. */
    int write_raw_aac(const uint8_t* data, size_t length, uint64_t ts);

    /* New connection: headers and metadata go out again at the next suitable
     * key frame. Parameter sets, records and the time base are kept. */
    void reset();

    /* Offset of the next 00 00 01 in data, or -1. */
    static long find_nal_unit(const uint8_t* data, size_t size);

    /* Set once the headers of an audio-only session went out (the fake key frame is no longer needed). */
    bool no_video_notified();

    /* Stretch of video time the header step waits for an AudioSpecificConfig. */
    void set_audio_config_wait_ms(uint32_t ms);
    uint32_t audio_config_wait_ms();

protected:
    /* Guards all state of this class and of the subclass's writer operations. */
    std::mutex m_mutex;

private:
    friend struct FLVWriterImpl;
    struct State;
    std::unique_ptr<State> m_state;
};

#endif
