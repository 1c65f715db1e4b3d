/*
 * Reads the picture size, profile, level and sample aspect ratio out of an H.264 sequence
 * parameter set. The payload is first unescaped into a stack buffer, then read strictly in syntax
 * order, because each field's position depends on the variable-length codes before it. Fields
 * without a use here are still decoded or skipped to keep the reader aligned. The helpers share
 * the reader and report bad input through its latched overrun flag, which the parser tests before
 * it trusts the values.
 */
#include "bitstream/sps_parser.h"

#include <string.h>

#include "bitstream/nal_bits.h"

/* No SPS needs more: even twelve 64-entry scaling lists and a 255-entry
 * picture-order cycle stay well below this. Longer input is cut here and
 * fails only if the syntax really runs past it. */
#define SPS_MAX_BYTES 8192

/* Profiles whose SPS carries chroma_format_idc, bit depths and scaling
 * matrices (High and above, including 4:4:4, SVC and MVC). */
static int has_chroma_info(unsigned profile_idc) {
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44:
    case 83: case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return 1;
    default:
        return 0;
    }
}

/* Walks one scaling list without storing it; only the number of bits consumed matters to the
   caller. Failure is signalled by setting overrun, since there is no return value. */
static void skip_scaling_list(nal_bit_reader_t* br, int entries) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < entries && !br->overrun; ++j) {
        if (next != 0) {
            int32_t delta = nal_br_se(br);
            if (delta < -128 || delta > 127) {
                br->overrun = 1;
                return;
            }
            /* Adding 256 keeps the sum positive for negative deltas: last 8 with delta -10 gives
               254. With delta -8 the result is 0, after which no further deltas are read from the
               stream. */
            next = (last + delta + 256) % 256;
        }
        last = (next == 0) ? last : next;
    }
}

/* Returns 1 with info filled, or 0 with a non-null info left all zero, as the fields are stored
   only after the mandatory syntax has passed. The payload starts at the profile byte, so the NAL
   header must already be stripped. */
int h264_parse_sps(const uint8_t* payload, int size, h264_sps_info_t* info) {
    /* Sample aspect ratios of aspect_ratio_idc 1..16, with 0:1 for index 0. */
    static const uint32_t aspect_ratios[17][2] = {
        {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
    };
    uint8_t rbsp[SPS_MAX_BYTES];
    nal_bit_reader_t br;

    if (info == NULL) {
        return 0;
    }
    memset(info, 0, sizeof(*info));
    if (payload == NULL || size < 4) {
        return 0;
    }
    /* Unescaping must come first, as a leftover 03 byte would shift every later bit. It never
       lengthens the data, so the cut input always fits rbsp. */
    size_t n = nal_unescape(payload, size > SPS_MAX_BYTES ? SPS_MAX_BYTES : (size_t)size, rbsp);
    nal_br_init(&br, rbsp, n);

    uint32_t profile_idc = nal_br_bits(&br, 8);
    nal_br_skip(&br, 8); /* constraint flags */
    uint32_t level_idc = nal_br_bits(&br, 8);
    if (nal_br_ue(&br) > 31) { /* seq_parameter_set_id */
        return 0;
    }

    /* Profiles that do not transmit the chroma format use 4:2:0, which is value 1. */
    uint32_t chroma_format_idc = 1;
    uint32_t separate_colour_plane = 0;
    if (has_chroma_info(profile_idc)) {
        chroma_format_idc = nal_br_ue(&br);
        if (chroma_format_idc > 3) {
            return 0;
        }
        if (chroma_format_idc == 3) {
            separate_colour_plane = nal_br_bit(&br);
        }
        if (nal_br_ue(&br) > 6 || nal_br_ue(&br) > 6) { /* bit depths - 8 */
            return 0;
        }
        nal_br_skip(&br, 1); /* qpprime_y_zero_transform_bypass_flag */
        if (nal_br_bit(&br)) { /* seq_scaling_matrix_present_flag */
            int lists = (chroma_format_idc != 3) ? 8 : 12;
            for (int i = 0; i < lists && !br.overrun; ++i) {
                if (nal_br_bit(&br)) {
                    /* The first six lists are 4x4 (16 entries), the rest 8x8 (64 entries). */
                    skip_scaling_list(&br, i < 6 ? 16 : 64);
                }
            }
        }
    }
    if (br.overrun) {
        return 0;
    }

    if (nal_br_ue(&br) > 12) { /* log2_max_frame_num_minus4 */
        return 0;
    }
    uint32_t poc_type = nal_br_ue(&br);
    if (poc_type == 0) {
        if (nal_br_ue(&br) > 12) { /* log2_max_pic_order_cnt_lsb_minus4 */
            return 0;
        }
    } else if (poc_type == 1) {
        nal_br_skip(&br, 1); /* delta_pic_order_always_zero_flag */
        (void)nal_br_se(&br);
        (void)nal_br_se(&br);
        uint32_t cycle = nal_br_ue(&br);
        if (cycle > 255) {
            return 0;
        }
        for (uint32_t i = 0; i < cycle && !br.overrun; ++i) {
            (void)nal_br_se(&br);
        }
    } else if (poc_type != 2) {
        return 0;
    }
    (void)nal_br_ue(&br); /* max_num_ref_frames */
    nal_br_skip(&br, 1);  /* gaps_in_frame_num_value_allowed_flag */
    uint64_t width_mbs = (uint64_t)nal_br_ue(&br) + 1;
    uint64_t height_units = (uint64_t)nal_br_ue(&br) + 1;
    uint32_t frame_mbs_only = nal_br_bit(&br);
    if (!frame_mbs_only) {
        nal_br_skip(&br, 1); /* mb_adaptive_frame_field_flag */
    }
    nal_br_skip(&br, 1); /* direct_8x8_inference_flag */
    uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (nal_br_bit(&br)) {
        crop_left = nal_br_ue(&br);
        crop_right = nal_br_ue(&br);
        crop_top = nal_br_ue(&br);
        crop_bottom = nal_br_ue(&br);
    }
    /* Reads past the end return zeros that look like valid values, so this test has to precede the
       size arithmetic. */
    if (br.overrun) {
        return 0;
    }

    /* Cropping is counted in chroma samples (ChromaArrayType 1 and 2 halve
     * horizontally, 1 also vertically) and in field lines when coded as
     * fields. */
    uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    uint64_t crop_unit_x = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
    uint64_t crop_unit_y = (chroma_array_type == 1 ? 2 : 1) * (2 - frame_mbs_only);
    uint64_t full_w = width_mbs * 16;
    /* Field coding counts height in units of two macroblock rows: 34 units give 34 * 16 * 2 = 1088
       lines. A bottom crop of 2 with a 4:2:0 unit of 4 then removes 8, leaving 1080. */
    uint64_t full_h = height_units * 16 * (2 - frame_mbs_only);
    uint64_t cut_w = (crop_left + crop_right) * crop_unit_x;
    uint64_t cut_h = (crop_top + crop_bottom) * crop_unit_y;
    /* Guards the unsigned subtractions below against wrapping and rules out a zero width or
       height. */
    if (cut_w >= full_w || cut_h >= full_h) {
        return 0;
    }
    uint64_t width = full_w - cut_w;
    uint64_t height = full_h - cut_h;
    if (width > 0xFFFF || height > 0xFFFF) {
        return 0;
    }
    info->width = (uint16_t)width;
    info->height = (uint16_t)height;
    info->profile_idc = (uint8_t)profile_idc;
    info->level_idc = (uint8_t)level_idc;

    /* The aspect ratio is optional: a VUI cut short leaves it 0:0. */
    if (nal_br_bit(&br) && nal_br_bit(&br)) { /* vui_parameters_present, aspect_ratio_info_present */
        uint32_t idc = nal_br_bits(&br, 8);
        uint32_t num = 0, den = 0;
        if (idc == 255) {
            num = nal_br_bits(&br, 16);
            den = nal_br_bits(&br, 16);
        } else if (idc <= 16) {
            num = aspect_ratios[idc][0];
            den = aspect_ratios[idc][1];
        }
        if (!br.overrun) {
            info->sar_num = num;
            info->sar_den = den;
        }
    }
    return 1;
}
