/* H.264 sequence-parameter-set reader: picture size, sample aspect ratio,
 * profile and level of an encoded stream. */
#ifndef ZRVK_SPS_PARSER_H
#define ZRVK_SPS_PARSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct h264_sps_info_t {
    uint16_t width;      /* luma samples, after cropping */
    uint16_t height;
    uint32_t sar_num;    /* sample aspect ratio; 0:0 when not signalled */
    uint32_t sar_den;
    uint8_t profile_idc;
    uint8_t level_idc;
} h264_sps_info_t;

/* Parses an SPS. `payload` is the NAL unit *after* its one-byte header
 * (starting at profile_idc), escaped or not. The record is zeroed first.
 * Returns 1 on success, 0 when the SPS is truncated, malformed or describes
 * a size outside 1..65535 (the record then stays zero). */
int h264_parse_sps(const uint8_t* payload, int size, h264_sps_info_t* info);

#ifdef __cplusplus
}
#endif

#endif
