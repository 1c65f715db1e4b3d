/* NAL-unit utilities of the publishing core, over FFmpeg's byte I/O:
 *  - the HEVC decoder configuration record (hvcC, ISO/IEC 14496-15) built
 *    from Annex-B parameter sets;
 *  - avcC / hvcC records to Annex-B parameter sets;
 *  - length-prefixed H.264 / H.265 access units to Annex B, with the
 *    record's parameter sets put in front where a decoder needs them;
 *  - Annex B to 4-byte length prefixes;
 *  - key-frame and framing checks.
 *
 * Every reader is bounded by the size it is given: malformed input yields
 * a negative FFmpeg error code (AVERROR_INVALIDDATA = -1094995529, or -22
 * where noted), never a read or write outside the buffers. Output buffers
 * are allocated with av_malloc, carry 64 zero bytes of padding behind the
 * reported size, and are freed by the caller with av_free. */
#ifndef ZRVK_HEVC_UTILS_H
#define ZRVK_HEVC_UTILS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVIOContext;

/* Zero bytes behind every buffer these functions allocate. */
#define ZRVK_NAL_PADDING 64

/* One array of the record: the units of one NAL type, stored as they came
 * (with emulation-prevention bytes). */
typedef struct HVCCNALUnitArray {
    uint8_t array_completeness;
    uint8_t NAL_unit_type;
    uint16_t numNalus;
    uint16_t* nalUnitLength;
    uint8_t** nalUnit;
} HVCCNALUnitArray;

/* The record under construction (the configuration state). */
typedef struct HEVCDecoderConfigurationRecord {
    uint8_t configurationVersion;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags; /* 48 bits */
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;       /* 4097 until a VUI gives one */
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
    uint8_t numOfArrays;
    HVCCNALUnitArray* array;
} HEVCDecoderConfigurationRecord;

/* Initial values: version 1, compatibility and constraint flags all ones,
 * min_spatial_segmentation_idc 4097, lengthSizeMinusOne 3, no arrays. */
void hvcc_init(HEVCDecoderConfigurationRecord* hvcc);
/* Frees the arrays and their NAL copies; the record may be reused after
 * hvcc_init. */
void hvcc_close(HEVCDecoderConfigurationRecord* hvcc);

/* With `state`: adds the VPS, SPS, PPS and SEI units of the Annex-B `data`
 * to it and writes nothing. Without: builds a fresh record from `data` and
 * writes it to `pb` (which may then be null only to validate). `data` that
 * already is a record (first byte 1) is written unchanged. `unused` is not
 * read. Returns 0 or a negative error; nothing is written on error (a record
 * needs 1-16 VPS, 1-16 SPS and 1-64 PPS). */
int my_isom_write_hvcc(struct AVIOContext* pb, const uint8_t* data, int size,
                       HEVCDecoderConfigurationRecord* state, void* unused);

/* my_isom_write_hvcc without a context, adding to the caller's state. */
int hevc_get_hvcc2(HEVCDecoderConfigurationRecord* state, const uint8_t* data, int size, void* unused);

/* Writes the hvcC record for the Annex-B parameter sets in `data` into
 * `out` (capacity bytes) and stores its length in *out_len. Returns 0, or a
 * negative error with *out_len = 0: invalid arguments, no valid record, or
 * a record longer than `capacity` (AVERROR(ENOSPC); nothing beyond
 * `capacity` is ever written). Installs log_callback_ffmpeg as FFmpeg's log
 * callback. */
int hevc_get_hvcc(uint8_t* out, size_t capacity, uint64_t* out_len, const uint8_t* data, int size);

/* avcC record -> Annex-B SPS and PPS (4-byte start codes) in a new buffer;
 * *pps_offset is where the PPS part starts (-1 without PPS). Returns the
 * NAL length size (1..4) or -22 for a malformed record. */
int h264_extradata2annexb(const uint8_t* avcc, int size, uint8_t** out, int* out_size, int* pps_offset);

/* Length-prefixed H.264 access unit -> Annex B. The parameter sets `ps`
 * (Annex B, as from h264_extradata2annexb, PPS part at `pps_offset` or -1)
 * go in front of the first unit that starts a picture (IDR slice, SEI) when
 * the frame carries no SPS/PPS of its own, and the SPS part in front of a
 * PPS that arrives without SPS. The first output unit gets a 4-byte start
 * code, the others 3 bytes.
 * Returns 1 on success, 0 when no parameter sets are given (nothing is
 * converted), AVERROR_INVALIDDATA for a bad length size or a frame whose
 * lengths do not fit it exactly (truncated), or another negative error.
 * On any result but 1, *out is NULL and *out_size 0. */
int h264_mp42annexb_filter(const uint8_t* frame, int size, uint8_t** out, int* out_size, int length_size,
                           const uint8_t* ps, int ps_size, int pps_offset);

/* hvcC record -> Annex-B units of all its arrays (4-byte start codes).
 * Returns the NAL length size (1..4) or -22 for a malformed record. */
int hevc_extradata2annexb(const uint8_t* hvcc, int size, uint8_t** out, int* out_size);

/* Length-prefixed H.265 access unit -> Annex B, every unit behind a 4-byte
 * start code; `ps` (Annex B, may be null) goes in front of the first IRAP
 * unit (types 16-23) unless an SPS or PPS came earlier in the frame.
 * *is_key (may be null) tells whether the frame holds an IRAP unit.
 * Returns 1, or a negative error as h264_mp42annexb_filter (then *out is
 * NULL, *out_size 0 and *is_key 0). */
int hevc_mp42annexb_filter(const uint8_t* frame, int size, uint8_t** out, int* out_size, int length_size,
                           const uint8_t* ps, int ps_size, int* is_key);

/* Annex B -> 4-byte length prefixes. *size is the input size on entry and
 * the output size on return. With `drop_ps`, VPS, SPS and PPS are left out
 * and counted in *dropped (may be null). Returns 0 or a negative error. */
int my_hevc_annexb2mp4_buf(const uint8_t* in, uint8_t** out, int* size, int drop_ps, int* dropped);

/* FFmpeg log callback that formats into a 511-byte buffer and drops it. */
void log_callback_ffmpeg(void* avcl, int level, const char* fmt, va_list vl);

/* ---- framing checks --------------------------------------------------- */

/* Length of the start code at the very beginning of data (4 for 00 00 00 01,
 * 3 for 00 00 01), else 0. */
int annexb_startcode_len(const uint8_t* data, size_t size);

/* Whether the units of `data` read as `length_size`-byte big-endian lengths
 * tile it exactly, each unit non-empty. */
int nal_is_length_prefixed(const uint8_t* data, size_t size, int length_size);

/* Key frame: an IDR slice (H.264) or an IRAP unit (H.265, types 16-23)
 * anywhere in the access unit. Annex B with 3- or 4-byte start codes, or
 * length-prefixed with `length_size` bytes. Never reads outside `data`. */
int annexb_frame_is_key(const uint8_t* data, size_t size, int hevc);
int length_prefixed_frame_is_key(const uint8_t* data, size_t size, int length_size, int hevc);

#ifdef __cplusplus
}
#endif

#endif
