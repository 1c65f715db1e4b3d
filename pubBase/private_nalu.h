/*
 * Private NAL units carried inside the video elementary stream: the pause
 * marker, application user data, the local and server wall-clock times of
 * key frames and the end of a stream.
 *
 * Every unit is a NAL unit of a type that the codec leaves to applications
 * (or reserves); its header is one byte for H.264 and two bytes for H.265
 * (layer 0, temporal id 1):
 *
 *   unit           H.264   H.265   payload
 *   pause          11      52 01   none
 *   user data      16      58 01   the application's bytes, escaped
 *   local time     15      56 01   11-byte time field, separator BB
 *   server time    12      54 01   11-byte time field, separator AA
 *   end of stream  0B      4A 01   none
 *
 * Time field: milliseconds as a 64-bit big-endian number, written as four
 * 2-byte groups with a separator after each of the first three
 * (g1 S g2 S g3 S g4), so that it never holds a start-code pattern.
 *
 * A unit is framed either behind the start code 00 00 00 01 (Annex B data,
 * relay frames) or behind its length as a 32-bit big-endian number (FLV
 * video tags). Both framings make a unit of the same total size.
 *
 * All functions are pure: no state, no locks, no allocation except in the
 * std::vector forms. Builders return the number of bytes written, 0 when the
 * request is refused (capacity too small, unknown kind, bad user data).
 */
#ifndef ZRVK_PUBBASE_PRIVATE_NALU_H
#define ZRVK_PUBBASE_PRIVATE_NALU_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum private_nalu_kind : int {
    PRIVATE_NALU_NONE = 0, /* not one of ours */
    PRIVATE_NALU_PAUSE = 1,
    PRIVATE_NALU_USER_DATA = 2,
    PRIVATE_NALU_LOCAL_TIME = 3,
    PRIVATE_NALU_SERVER_TIME = 4,
    PRIVATE_NALU_END_OF_STREAM = 5,
};

enum private_nalu_framing : int {
    PRIVATE_NALU_START_CODE = 0,    /* 00 00 00 01 in front */
    PRIVATE_NALU_LENGTH_PREFIX = 1, /* 32-bit big-endian unit length in front */
};

/* Bytes in front of a unit; the same for both framings. */
constexpr size_t PRIVATE_NALU_PREFIX_SIZE = 4;
constexpr size_t PRIVATE_NALU_HEADER_SIZE_H264 = 1;
constexpr size_t PRIVATE_NALU_HEADER_SIZE_H265 = 2;
constexpr size_t PRIVATE_NALU_TIME_FIELD_SIZE = 11;
constexpr uint8_t PRIVATE_NALU_LOCAL_TIME_SEPARATOR = 0xBB;
constexpr uint8_t PRIVATE_NALU_SERVER_TIME_SEPARATOR = 0xAA;

/* Framed sizes of the fixed units. */
constexpr size_t PRIVATE_NALU_PAUSE_SIZE_H264 = PRIVATE_NALU_PREFIX_SIZE + PRIVATE_NALU_HEADER_SIZE_H264; /* 5 */
constexpr size_t PRIVATE_NALU_PAUSE_SIZE_H265 = PRIVATE_NALU_PREFIX_SIZE + PRIVATE_NALU_HEADER_SIZE_H265; /* 6 */
constexpr size_t PRIVATE_NALU_EOS_SIZE_H264 = PRIVATE_NALU_PAUSE_SIZE_H264;
constexpr size_t PRIVATE_NALU_EOS_SIZE_H265 = PRIVATE_NALU_PAUSE_SIZE_H265;
constexpr size_t PRIVATE_NALU_TIME_SIZE_H264 = PRIVATE_NALU_PAUSE_SIZE_H264 + PRIVATE_NALU_TIME_FIELD_SIZE; /* 16 */
constexpr size_t PRIVATE_NALU_TIME_SIZE_H265 = PRIVATE_NALU_PAUSE_SIZE_H265 + PRIVATE_NALU_TIME_FIELD_SIZE; /* 17 */
/* Largest fixed unit: a buffer of this size holds any of pause, time, end of stream. */
constexpr size_t PRIVATE_NALU_FIXED_MAX_SIZE = PRIVATE_NALU_TIME_SIZE_H265;

/* Most application bytes one user-data unit carries (1 MiB). */
constexpr size_t PRIVATE_NALU_USER_DATA_MAX = size_t(1) << 20;

/* NAL header size of the session's codec. */
size_t private_nalu_header_size(bool hevc);

/* Framed size of a fixed unit (pause, either time, end of stream); 0 for other kinds. */
size_t private_nalu_fixed_size(private_nalu_kind kind, bool hevc);

/* The pause and end-of-stream units (5 bytes for H.264, 6 for H.265). */
size_t private_nalu_pause(uint8_t* out, size_t capacity, bool hevc,
                          private_nalu_framing framing = PRIVATE_NALU_START_CODE);
size_t private_nalu_end_of_stream(uint8_t* out, size_t capacity, bool hevc,
                                  private_nalu_framing framing = PRIVATE_NALU_START_CODE);

/* A time unit (kind PRIVATE_NALU_LOCAL_TIME or PRIVATE_NALU_SERVER_TIME) for
 * `ms` milliseconds: 16 bytes for H.264, 17 for H.265. */
size_t private_nalu_time(uint8_t* out, size_t capacity, uint64_t ms, private_nalu_kind kind, bool hevc,
                         private_nalu_framing framing = PRIVATE_NALU_START_CODE);

/* Any fixed unit by kind (`ms` is read for the time units only). */
size_t private_nalu_fixed(uint8_t* out, size_t capacity, private_nalu_kind kind, bool hevc, uint64_t ms = 0,
                          private_nalu_framing framing = PRIVATE_NALU_START_CODE);

/*
 * User data. The bytes are escaped so that the unit holds no start-code
 * pattern: two zero bytes followed by a byte 00..03 get an 03 after the two
 * zeros (00 00 00 00 becomes 00 00 03 00 00); the last two bytes are copied
 * as they are, so data ending in 00 00 stays 00 00, which is what receivers
 * undo. Zero bytes at the end of the data therefore survive only
 * length-prefixed framing (FLV video tags): a receiver that splits Annex B
 * data (relay frames) takes them for padding before the next start code.
 *
 * private_nalu_user_data_size gives a capacity that always suffices (the
 * exact length comes back from private_nalu_user_data); both give 0 for a
 * length of 0 or above PRIVATE_NALU_USER_DATA_MAX.
 */
size_t private_nalu_user_data_size(size_t length, bool hevc, private_nalu_framing framing = PRIVATE_NALU_START_CODE);
size_t private_nalu_user_data(uint8_t* out, size_t capacity, const uint8_t* data, size_t length, bool hevc,
                              private_nalu_framing framing = PRIVATE_NALU_START_CODE);

/* std::vector forms: append one framed unit to `out`; false (and `out`
 * unchanged) when refused. */
bool private_nalu_append(std::vector<uint8_t>& out, private_nalu_kind kind, bool hevc, uint64_t ms = 0,
                         private_nalu_framing framing = PRIVATE_NALU_START_CODE);
bool private_nalu_append_user_data(std::vector<uint8_t>& out, const uint8_t* data, size_t length, bool hevc,
                                   private_nalu_framing framing = PRIVATE_NALU_START_CODE);

/*
 * Recognition, for receivers and checks. `nal` is one NAL unit without its
 * framing (header first). A unit counts as ours only when its header is one
 * of ours and its size fits the kind (no payload for pause and end of
 * stream, a well-formed time field for the time units, at least one payload
 * byte for user data).
 */
private_nalu_kind private_nalu_identify(const uint8_t* nal, size_t length, bool hevc);

/* The milliseconds of a time unit; false when `nal` is not one. */
bool private_nalu_read_time(const uint8_t* nal, size_t length, bool hevc, uint64_t* ms,
                            private_nalu_kind* kind = nullptr);

/* The application bytes of a user-data unit with the escapes removed;
 * false (and `out` unchanged) when `nal` is not one. */
bool private_nalu_read_user_data(const uint8_t* nal, size_t length, bool hevc, std::vector<uint8_t>& out);

#endif
