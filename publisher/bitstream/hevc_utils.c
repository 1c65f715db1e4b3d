/*
 * Builds hvcC records from H.265 parameter sets, turns H.264 and H.265 data from length-prefixed
 * form into Annex B, and converts H.265 back. For a record, my_isom_write_hvcc splits the input,
 * add_nal_unit stores and parses the units, and write_record checks and serialises the result;
 * hevc_get_hvcc runs this against a bounded memory buffer. The extradata functions turn records
 * into start-coded parameter sets, the form that the mp42annexb filters insert ahead of key
 * pictures. Frame conversions walk their input twice, first to count and then to copy into a
 * padded buffer that the caller owns.
 */
#include "bitstream/hevc_utils.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>

#include "bitstream/nal_bits.h"

/* Exported by the static libavformat, header not installed. */
int ff_avc_parse_nal_units_buf(const uint8_t* buf_in, uint8_t** buf, int* size);

/* H.265 unit types, held in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x42 gives
   33 (SPS), 0x26 gives 19. Types 16 to 23 are the random access pictures, which the key tests
   treat as one range. */
enum {
    HEVC_NAL_BLA_W_LP = 16,
    HEVC_NAL_RSV_IRAP_23 = 23,
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
    HEVC_NAL_SEI_PREFIX = 39,
    HEVC_NAL_SEI_SUFFIX = 40,
};

/* H.264 unit types, held in the low five bits of the header byte: 0x65 gives 5, 0x67 gives 7. */
enum { H264_NAL_IDR = 5, H264_NAL_SEI = 6, H264_NAL_SPS = 7, H264_NAL_PPS = 8 };

/* The three count limits apply to the units of one type in a whole record; write_record refuses a
   record that exceeds them. */
#define MAX_VPS_COUNT 16
#define MAX_SPS_COUNT 16
#define MAX_PPS_COUNT 64
#define MAX_SPATIAL_SEGMENTATION 4096
/* Sizes the flag arrays in parse_ptl. Its callers reject max_sub_layers_minus1 above 6, which
   keeps the index inside. */
#define MAX_SUB_LAYERS 7
/* Sizes num_delta_pocs in parse_sps, which refuses a larger set count before filling it. */
#define MAX_SHORT_TERM_RPS 64
/* Bound on the pictures of one short-term set; an explicitly coded set may have up to half of them
   in each direction. */
#define MAX_DELTA_POCS 32

/* Big-endian read; callers check first that two bytes are there. */
static inline uint32_t rb16(const uint8_t* p) { return ((uint32_t)p[0] << 8) | p[1]; }

/* Big-endian read of n bytes. Callers pass 1 to 4, so the value fits 32 bits: 00 01 02 with n = 3
   gives 258. */
static inline uint32_t rbn(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

/* ======================================================================
 * hvcC record
 * ====================================================================== */

void hvcc_init(HEVCDecoderConfigurationRecord* hvcc) {
    /* Zeroing also sets array to NULL and numOfArrays to 0, the state from which array_add_nal
       grows the list. A record held by a caller has to pass through here before its first use. */
    memset(hvcc, 0, sizeof(*hvcc));
    hvcc->configurationVersion = 1;
    /* Stands for 4-byte unit lengths, the size that to_mp4_visitor writes. */
    hvcc->lengthSizeMinusOne = 3;
    /* All valid bits set: the profile_tier_level updates AND them down. */
    hvcc->general_profile_compatibility_flags = 0xffffffff;
    hvcc->general_constraint_indicator_flags = 0xffffffffffffULL;
    /* An invalid value tells "no VUI seen" at write time. */
    hvcc->min_spatial_segmentation_idc = MAX_SPATIAL_SEGMENTATION + 1;
}

/* Frees the unit copies first, then the two tables that describe them, then the arrays, because
   each level is reached through the one freed after it. Pointers and count end up cleared, so a
   second call finds nothing to free. Profile, level and the other plain fields keep their values,
   so a record needs hvcc_init again before it describes another stream. */
void hvcc_close(HEVCDecoderConfigurationRecord* hvcc) {
    if (hvcc == NULL) {
        return;
    }
    for (unsigned i = 0; i < hvcc->numOfArrays; ++i) {
        HVCCNALUnitArray* a = &hvcc->array[i];
        for (unsigned j = 0; j < a->numNalus; ++j) {
            av_freep(&a->nalUnit[j]);
        }
        av_freep(&a->nalUnit);
        av_freep(&a->nalUnitLength);
    }
    av_freep(&hvcc->array);
    hvcc->numOfArrays = 0;
}

/* Profile, tier and level of one parameter set, kept apart from the record so that values from a
   truncated read are never merged into it. */
typedef struct ptl_t {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint32_t compatibility_flags;
    uint64_t constraint_flags;
    uint8_t level_idc;
} ptl_t;

/* Merges one VPS or SPS into the record so that the result covers all sets seen so far: the
   maximum for tier and profile, a bitwise AND for the flags, and the latest value for the profile
   space. */
static void update_ptl(HEVCDecoderConfigurationRecord* hvcc, const ptl_t* ptl) {
    hvcc->general_profile_space = ptl->profile_space;
    /* A higher tier brings its own level; within a tier the larger wins. */
    if (hvcc->general_tier_flag < ptl->tier_flag) {
        /* A record at tier 0, level 120 that meets a set at tier 1, level 93 ends at tier 1, level
           93, although the number is lower. */
        hvcc->general_level_idc = ptl->level_idc;
    } else if (ptl->level_idc > hvcc->general_level_idc) {
        hvcc->general_level_idc = ptl->level_idc;
    }
    /* Has to follow the level choice, which compares the new tier with the old one. */
    if (ptl->tier_flag > hvcc->general_tier_flag) {
        hvcc->general_tier_flag = ptl->tier_flag;
    }
    if (ptl->profile_idc > hvcc->general_profile_idc) {
        hvcc->general_profile_idc = ptl->profile_idc;
    }
    /* A flag survives only if each merged set has it: 0x60000000 and 0x40000000 leave 0x40000000. */
    hvcc->general_profile_compatibility_flags &= ptl->compatibility_flags;
    hvcc->general_constraint_indicator_flags &= ptl->constraint_flags;
}

/* Reads profile_tier_level. The general part is merged into the record; the sub-layer parts are
   only stepped over, so that the SPS reader lands on the field behind them. There is no return
   value: callers look at br->overrun afterwards. */
static void parse_ptl(nal_bit_reader_t* br, HEVCDecoderConfigurationRecord* hvcc, unsigned max_sub_layers_minus1) {
    ptl_t g;
    uint8_t profile_present[MAX_SUB_LAYERS] = {0};
    uint8_t level_present[MAX_SUB_LAYERS] = {0};

    g.profile_space = (uint8_t)nal_br_bits(br, 2);
    g.tier_flag = (uint8_t)nal_br_bits(br, 1);
    g.profile_idc = (uint8_t)nal_br_bits(br, 5);
    g.compatibility_flags = nal_br_bits(br, 32);
    g.constraint_flags = nal_br_bits64(br, 48);
    g.level_idc = (uint8_t)nal_br_bits(br, 8);
    if (br->overrun) {
        return;
    }
    update_ptl(hvcc, &g);

    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = (uint8_t)nal_br_bit(br);
        level_present[i] = (uint8_t)nal_br_bit(br);
    }
    /* As soon as there are sub-layers, the flag pairs are padded to eight. With 2 sub-layers, 2
       real pairs and 6 reserved ones make 16 bits; with 0, neither flags nor padding are in the
       stream. */
    if (max_sub_layers_minus1 > 0) {
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i) {
            nal_br_skip(br, 2); /* reserved_zero_2bits */
        }
    }
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        /* A sub-layer profile has the general fields without the level: 2 + 1 + 5 + 32 + 48 = 88
           bits. */
        if (profile_present[i]) {
            nal_br_skip(br, 88);
        }
        if (level_present[i]) {
            nal_br_skip(br, 8);
        }
    }
}

/* Takes the temporal layer count and the profile data from a VPS and stops there. The record keeps
   the largest layer count found in any VPS or SPS. */
static int parse_vps(nal_bit_reader_t* br, HEVCDecoderConfigurationRecord* hvcc) {
    nal_br_skip(br, 4 + 2 + 6); /* vps_video_parameter_set_id, reserved 3, vps_max_layers_minus1 */
    unsigned vps_max_sub_layers_minus1 = nal_br_bits(br, 3);
    /* Three bits can hold 7, but the flag arrays of parse_ptl are meant for at most 6 sub-layers. */
    if (br->overrun || vps_max_sub_layers_minus1 > 6) {
        return AVERROR_INVALIDDATA;
    }
    if (vps_max_sub_layers_minus1 + 1 > hvcc->numTemporalLayers) {
        hvcc->numTemporalLayers = (uint8_t)(vps_max_sub_layers_minus1 + 1);
    }
    nal_br_skip(br, 1 + 16); /* vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits */
    parse_ptl(br, hvcc, vps_max_sub_layers_minus1);
    return br->overrun ? AVERROR_INVALIDDATA : 0;
}

/* The values are not needed, but the lists consist of variable-length codes, so the only way to
   find the next SPS field is to read them one by one. */
static void skip_scaling_list_data(nal_bit_reader_t* br) {
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
        /* The largest block size has lists for matrix ids 0 and 3 only, hence the step of 3. */
        for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
            if (!nal_br_bit(br)) {         /* scaling_list_pred_mode_flag */
                (void)nal_br_ue(br);       /* scaling_list_pred_matrix_id_delta */
            } else {
                /* Gives 16, 64, 256 and 1024 for the four sizes. No more than 64 coefficients are
                   coded for a list, so the last two are capped. */
                unsigned coefs = 1u << (4 + (size_id << 1));
                if (coefs > 64) {
                    coefs = 64;
                }
                if (size_id > 1) {
                    (void)nal_br_se(br);   /* scaling_list_dc_coef_minus8 */
                }
                for (unsigned i = 0; i < coefs && !br->overrun; ++i) {
                    (void)nal_br_se(br);   /* scaling_list_delta_coef */
                }
            }
            /* Ends both loops at once; parse_sps notices the overrun at its next check. */
            if (br->overrun) {
                return;
            }
        }
    }
}

/* Steps over one short-term reference picture set but has to work out its size, because a
   following set predicted from it has one entry more than this set has pictures. num_delta_pocs
   carries the sizes from call to call, so the sets must be parsed in index order. */
static int parse_st_rps(nal_bit_reader_t* br, unsigned idx, unsigned num_rps, unsigned num_delta_pocs[]) {
    (void)num_rps;
    /* Set 0 has no predecessor and no prediction flag in the stream. The index test therefore
       comes first; reading a bit for set 0 would shift all later fields. */
    if (idx > 0 && nal_br_bit(br)) { /* inter_ref_pic_set_prediction_flag */
        /* In an SPS the reference is always the previous set. */
        nal_br_skip(br, 1);          /* delta_rps_sign */
        (void)nal_br_ue(br);         /* abs_delta_rps_minus1 */
        num_delta_pocs[idx] = 0;
        /* One entry for each picture of the previous set and one for that set's own picture. If it
           had 4 pictures, 5 entries are read; if two of them have both flags at 0, this set counts
           3. */
        for (unsigned i = 0; i <= num_delta_pocs[idx - 1] && !br->overrun; ++i) {
            unsigned used = nal_br_bit(br);
            /* The second flag is coded only when the first is 0, and otherwise counts as 1. */
            unsigned use_delta = used ? 1 : nal_br_bit(br);
            if (used || use_delta) {
                num_delta_pocs[idx]++;
            }
        }
        /* After a full set of 32 the loop runs 33 times and can count 33. The test keeps such a
           number from becoming the loop limit of the next set. */
        if (num_delta_pocs[idx] > MAX_DELTA_POCS) {
            return AVERROR_INVALIDDATA;
        }
    } else {
        uint32_t neg = nal_br_ue(br);
        uint32_t pos = nal_br_ue(br);
        /* Each count is limited before they are added, so the sum is at most 32 and cannot wrap. */
        if (br->overrun || neg > MAX_DELTA_POCS / 2 || pos > MAX_DELTA_POCS / 2) {
            return AVERROR_INVALIDDATA;
        }
        num_delta_pocs[idx] = neg + pos;
        for (uint32_t i = 0; i < neg + pos && !br->overrun; ++i) {
            (void)nal_br_ue(br); /* delta_poc_sX_minus1 */
            nal_br_skip(br, 1);  /* used_by_curr_pic_sX_flag */
        }
    }
    return br->overrun ? AVERROR_INVALIDDATA : 0;
}

/* Steps over the cpb_cnt_minus1 + 1 entries of one sub-layer. With sub-picture parameters an entry
   has four codes instead of two, so sub_pic must be the flag read in the common part. */
static void skip_sub_layer_hrd(nal_bit_reader_t* br, unsigned cpb_cnt_minus1, unsigned sub_pic) {
    for (unsigned i = 0; i <= cpb_cnt_minus1 && !br->overrun; ++i) {
        (void)nal_br_ue(br); /* bit_rate_value_minus1 */
        (void)nal_br_ue(br); /* cpb_size_value_minus1 */
        if (sub_pic) {
            (void)nal_br_ue(br); /* cpb_size_du_value_minus1 */
            (void)nal_br_ue(br); /* bit_rate_du_value_minus1 */
        }
        nal_br_skip(br, 1); /* cbr_flag */
    }
}

/* Steps over hrd_parameters so that parse_vui can reach the fields behind it. The two HRD flags
   from the common part decide how many entry lists follow for each sub-layer: none, one or two. */
static int skip_hrd(nal_bit_reader_t* br, unsigned common_inf, unsigned max_sub_layers_minus1) {
    unsigned nal_hrd = 0, vcl_hrd = 0, sub_pic = 0;
    if (common_inf) {
        nal_hrd = nal_br_bit(br);
        vcl_hrd = nal_br_bit(br);
        if (nal_hrd || vcl_hrd) {
            sub_pic = nal_br_bit(br);
            if (sub_pic) {
                /* tick_divisor_minus2, du_cpb_removal_delay_increment_length_minus1,
                 * sub_pic_cpb_params_in_pic_timing_sei_flag, dpb_output_delay_du_length_minus1 */
                nal_br_skip(br, 8 + 5 + 1 + 5);
            }
            nal_br_skip(br, 4 + 4); /* bit_rate_scale, cpb_size_scale */
            if (sub_pic) {
                nal_br_skip(br, 4); /* cpb_size_du_scale */
            }
            nal_br_skip(br, 5 + 5 + 5); /* the three delay lengths */
        }
    }
    for (unsigned i = 0; i <= max_sub_layers_minus1 && !br->overrun; ++i) {
        unsigned fixed_general = nal_br_bit(br);
        /* A rate that is fixed in general is also fixed within the sequence, and then the second
           flag is not in the stream. */
        unsigned fixed_within_cvs = fixed_general ? 1 : nal_br_bit(br);
        unsigned low_delay = 0;
        uint32_t cpb_cnt_minus1 = 0;
        if (fixed_within_cvs) {
            (void)nal_br_ue(br); /* elemental_duration_in_tc_minus1 */
        } else {
            low_delay = nal_br_bit(br);
        }
        /* With low_delay set the count is not coded, and the 0 set above stands for a single
           entry. */
        if (!low_delay) {
            cpb_cnt_minus1 = nal_br_ue(br);
            /* A variable-length code can carry a very large number; this limit bounds the entry
               loops. */
            if (cpb_cnt_minus1 > 31) {
                return AVERROR_INVALIDDATA;
            }
        }
        if (nal_hrd) {
            skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic);
        }
        if (vcl_hrd) {
            skip_sub_layer_hrd(br, cpb_cnt_minus1, sub_pic);
        }
    }
    return br->overrun ? AVERROR_INVALIDDATA : 0;
}

/* Walks the VUI for a single value, min_spatial_segmentation_idc. The optional fields ahead of it
   must each be consumed at their exact width, because one wrong bit shifts everything behind them. */
static int parse_vui(nal_bit_reader_t* br, HEVCDecoderConfigurationRecord* hvcc, unsigned max_sub_layers_minus1) {
    if (nal_br_bit(br)) {                 /* aspect_ratio_info_present_flag */
        /* 255 announces an explicit aspect ratio of two 16-bit numbers; other values refer to a
           table and bring no more data. */
        if (nal_br_bits(br, 8) == 255) {  /* aspect_ratio_idc */
            nal_br_skip(br, 32);          /* sar_width, sar_height */
        }
    }
    if (nal_br_bit(br)) {                 /* overscan_info_present_flag */
        nal_br_skip(br, 1);
    }
    if (nal_br_bit(br)) {                 /* video_signal_type_present_flag */
        nal_br_skip(br, 4);               /* video_format, video_full_range_flag */
        if (nal_br_bit(br)) {             /* colour_description_present_flag */
            nal_br_skip(br, 24);
        }
    }
    if (nal_br_bit(br)) {                 /* chroma_loc_info_present_flag */
        (void)nal_br_ue(br);
        (void)nal_br_ue(br);
    }
    nal_br_skip(br, 3);                   /* neutral_chroma, field_seq, frame_field_info_present */
    if (nal_br_bit(br)) {                 /* default_display_window_flag */
        for (int i = 0; i < 4; ++i) {
            (void)nal_br_ue(br);
        }
    }
    if (nal_br_bit(br)) {                 /* vui_timing_info_present_flag */
        nal_br_skip(br, 64);              /* num_units_in_tick, time_scale */
        if (nal_br_bit(br)) {             /* poc_proportional_to_timing_flag */
            (void)nal_br_ue(br);
        }
        if (nal_br_bit(br)) {             /* vui_hrd_parameters_present_flag */
            int ret = skip_hrd(br, 1, max_sub_layers_minus1);
            if (ret < 0) {
                return ret;
            }
        }
    }
    if (nal_br_bit(br)) {                 /* bitstream_restriction_flag */
        nal_br_skip(br, 3);               /* tiles_fixed, mvs_over_pic_boundaries, restricted_ref_pic_lists */
        uint32_t idc = nal_br_ue(br);     /* min_spatial_segmentation_idc */
        if (br->overrun) {
            return AVERROR_INVALIDDATA;
        }
        /* The smallest value over the SPSs is kept, as the record has to hold for each of them.
           The field starts at 4097, so an accepted value is smaller than that and survives the
           cast to 16 bits. */
        if (idc < hvcc->min_spatial_segmentation_idc) {
            hvcc->min_spatial_segmentation_idc = (uint16_t)idc;
        }
        /* max_bytes_per_pic_denom, max_bits_per_min_cu_denom, log2_max_mv_length_h/v: not needed */
    }
    return br->overrun ? AVERROR_INVALIDDATA : 0;
}

/* Reads an SPS in stream order up to the VUI. Layer count and profile data are merged, while
   nesting flag, chroma format and bit depths are overwritten, so the last SPS decides them. Fields
   are stored as they are read: when a later check fails, the earlier ones stay in the record and
   the caller gets the error. */
static int parse_sps(nal_bit_reader_t* br, HEVCDecoderConfigurationRecord* hvcc) {
    unsigned num_delta_pocs[MAX_SHORT_TERM_RPS] = {0};

    nal_br_skip(br, 4); /* sps_video_parameter_set_id */
    unsigned max_sub_layers_minus1 = nal_br_bits(br, 3);
    if (br->overrun || max_sub_layers_minus1 > 6) {
        return AVERROR_INVALIDDATA;
    }
    if (max_sub_layers_minus1 + 1 > hvcc->numTemporalLayers) {
        hvcc->numTemporalLayers = (uint8_t)(max_sub_layers_minus1 + 1);
    }
    hvcc->temporalIdNested = (uint8_t)nal_br_bit(br);
    parse_ptl(br, hvcc, max_sub_layers_minus1);

    if (nal_br_ue(br) > 15) { /* sps_seq_parameter_set_id */
        return AVERROR_INVALIDDATA;
    }
    uint32_t chroma_format_idc = nal_br_ue(br);
    if (chroma_format_idc > 3) {
        return AVERROR_INVALIDDATA;
    }
    hvcc->chromaFormat = (uint8_t)chroma_format_idc;
    if (chroma_format_idc == 3) {
        nal_br_skip(br, 1); /* separate_colour_plane_flag */
    }
    (void)nal_br_ue(br); /* pic_width_in_luma_samples */
    (void)nal_br_ue(br); /* pic_height_in_luma_samples */
    if (nal_br_bit(br)) { /* conformance_window_flag */
        for (int i = 0; i < 4; ++i) {
            (void)nal_br_ue(br);
        }
    }
    uint32_t depth_luma = nal_br_ue(br);
    uint32_t depth_chroma = nal_br_ue(br);
    if (depth_luma > 8 || depth_chroma > 8) {
        return AVERROR_INVALIDDATA;
    }
    /* Stored with 8 subtracted, as in the stream: 0 means 8-bit samples, 2 means 10-bit. */
    hvcc->bitDepthLumaMinus8 = (uint8_t)depth_luma;
    hvcc->bitDepthChromaMinus8 = (uint8_t)depth_chroma;
    uint32_t log2_max_poc_lsb_minus4 = nal_br_ue(br);
    if (log2_max_poc_lsb_minus4 > 12) {
        return AVERROR_INVALIDDATA;
    }
    unsigned ordering_all = nal_br_bit(br); /* sps_sub_layer_ordering_info_present_flag */
    /* Without the flag, only the highest sub-layer is coded. With max_sub_layers_minus1 = 2 the
       loop then runs once, for i = 2, instead of for 0, 1 and 2. */
    for (unsigned i = ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
        (void)nal_br_ue(br); /* sps_max_dec_pic_buffering_minus1 */
        (void)nal_br_ue(br); /* sps_max_num_reorder_pics */
        (void)nal_br_ue(br); /* sps_max_latency_increase_plus1 */
    }
    for (int i = 0; i < 6; ++i) {
        /* log2_min_luma_coding_block_size_minus3 .. max_transform_hierarchy_depth_intra */
        (void)nal_br_ue(br);
    }
    /* The short circuit is needed: the second flag is in the stream only when the first one is 1. */
    if (nal_br_bit(br) && nal_br_bit(br)) { /* scaling_list_enabled, sps_scaling_list_data_present */
        skip_scaling_list_data(br);
    }
    nal_br_skip(br, 2); /* amp_enabled_flag, sample_adaptive_offset_enabled_flag */
    if (nal_br_bit(br)) { /* pcm_enabled_flag */
        nal_br_skip(br, 4 + 4); /* pcm sample bit depths */
        (void)nal_br_ue(br);
        (void)nal_br_ue(br);
        nal_br_skip(br, 1); /* pcm_loop_filter_disabled_flag */
    }
    /* Running out of data shows only in this flag, so one test here covers the long run of fields
       before it. */
    if (br->overrun) {
        return AVERROR_INVALIDDATA;
    }
    uint32_t num_rps = nal_br_ue(br);
    /* num_rps becomes the index limit for num_delta_pocs, which has 64 entries. */
    if (num_rps > MAX_SHORT_TERM_RPS) {
        return AVERROR_INVALIDDATA;
    }
    for (unsigned i = 0; i < num_rps; ++i) {
        int ret = parse_st_rps(br, i, num_rps, num_delta_pocs);
        if (ret < 0) {
            return ret;
        }
    }
    if (nal_br_bit(br)) { /* long_term_ref_pics_present_flag */
        uint32_t n = nal_br_ue(br);
        if (n > 32) {
            return AVERROR_INVALIDDATA;
        }
        for (uint32_t i = 0; i < n && !br->overrun; ++i) {
            /* The field is as wide as the picture order count LSBs, 4 to 16 bits, since the coded
               value was limited to 12 above. */
            nal_br_skip(br, log2_max_poc_lsb_minus4 + 4); /* lt_ref_pic_poc_lsb_sps */
            nal_br_skip(br, 1);                           /* used_by_curr_pic_lt_sps_flag */
        }
    }
    nal_br_skip(br, 2); /* sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag */
    if (br->overrun) {
        return AVERROR_INVALIDDATA;
    }
    if (nal_br_bit(br)) { /* vui_parameters_present_flag */
        return parse_vui(br, hvcc, max_sub_layers_minus1);
    }
    /* Nothing of the record follows. */
    return br->overrun ? AVERROR_INVALIDDATA : 0;
}

/* Reads a PPS as far as its tiles and wavefront flags and derives parallelismType from them. The
   record is changed only after the overrun test, and the last PPS decides. write_record later
   resets the type to 0 when no spatial segmentation value is known. */
static int parse_pps(nal_bit_reader_t* br, HEVCDecoderConfigurationRecord* hvcc) {
    (void)nal_br_ue(br); /* pps_pic_parameter_set_id */
    (void)nal_br_ue(br); /* pps_seq_parameter_set_id */
    /* dependent_slice_segments_enabled, output_flag_present, num_extra_slice_header_bits (3),
     * sign_data_hiding_enabled, cabac_init_present */
    nal_br_skip(br, 7);
    (void)nal_br_ue(br); /* num_ref_idx_l0_default_active_minus1 */
    (void)nal_br_ue(br); /* num_ref_idx_l1_default_active_minus1 */
    (void)nal_br_se(br); /* init_qp_minus26 */
    nal_br_skip(br, 2);  /* constrained_intra_pred_flag, transform_skip_enabled_flag */
    if (nal_br_bit(br)) { /* cu_qp_delta_enabled_flag */
        (void)nal_br_ue(br);
    }
    (void)nal_br_se(br); /* pps_cb_qp_offset */
    (void)nal_br_se(br); /* pps_cr_qp_offset */
    /* slice_chroma_qp_offsets_present, weighted_pred, weighted_bipred, transquant_bypass_enabled */
    nal_br_skip(br, 4);
    unsigned tiles = nal_br_bit(br);
    unsigned entropy_sync = nal_br_bit(br);
    if (br->overrun) {
        return AVERROR_INVALIDDATA;
    }
    if (entropy_sync && tiles) {
        hvcc->parallelismType = 0; /* mixed */
    } else if (entropy_sync) {
        hvcc->parallelismType = 3; /* wavefront */
    } else if (tiles) {
        hvcc->parallelismType = 2; /* tiles */
    } else {
        hvcc->parallelismType = 1; /* slices */
    }
    return 0;
}

/* Appends a copy of the unit to the array of its type and creates that array at the first unit, so
   arrays stand in order of first appearance. The counters go up only after the memory behind them
   exists; after a failed allocation hvcc_close can still free what the record holds. */
static int array_add_nal(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* nal, size_t size, uint8_t type) {
    HVCCNALUnitArray* a = NULL;
    if (size > 0xFFFF) {
        return AVERROR_INVALIDDATA; /* the record stores 16-bit lengths */
    }
    for (unsigned i = 0; i < hvcc->numOfArrays; ++i) {
        if (hvcc->array[i].NAL_unit_type == type) {
            a = &hvcc->array[i];
            break;
        }
    }
    if (a == NULL) {
        /* The record stores the number of arrays in one byte. */
        if (hvcc->numOfArrays == 0xFF) {
            return AVERROR_INVALIDDATA;
        }
        HVCCNALUnitArray* arrays = av_realloc_array(hvcc->array, hvcc->numOfArrays + 1u, sizeof(*arrays));
        if (arrays == NULL) {
            return AVERROR(ENOMEM);
        }
        /* The old block may have moved, so the pointer to the new entry is taken from the new one. */
        hvcc->array = arrays;
        a = &hvcc->array[hvcc->numOfArrays++];
        /* Grown memory has no defined content. The reallocations below and hvcc_close rely on NULL
           tables and a count of 0. */
        memset(a, 0, sizeof(*a));
        a->NAL_unit_type = type;
        /* Completeness is only known for hvc1 sample entries; we write hev1. */
        a->array_completeness = 0;
    }
    /* The count is a 16-bit field, so 65535 units of one type are the limit. */
    if (a->numNalus == 0xFFFF) {
        return AVERROR_INVALIDDATA;
    }
    uint8_t* copy = av_malloc(size ? size : 1);
    if (copy == NULL) {
        return AVERROR(ENOMEM);
    }
    memcpy(copy, nal, size);
    uint16_t* lengths = av_realloc_array(a->nalUnitLength, a->numNalus + 1u, sizeof(*lengths));
    if (lengths == NULL) {
        av_free(copy);
        return AVERROR(ENOMEM);
    }
    /* Stored at once because the old table may already be gone. If the next allocation fails, this
       table is merely one slot longer than the count says. */
    a->nalUnitLength = lengths;
    uint8_t** units = av_realloc_array(a->nalUnit, a->numNalus + 1u, sizeof(*units));
    if (units == NULL) {
        av_free(copy);
        return AVERROR(ENOMEM);
    }
    a->nalUnit = units;
    a->nalUnit[a->numNalus] = copy;
    a->nalUnitLength[a->numNalus] = (uint16_t)size;
    a->numNalus++;
    return 0;
}

/* Takes one NAL unit without start code or length. The record stores the unit as it came, while
   the parsers read a copy run through nal_unescape, because emulation prevention bytes would shift
   the fields. Other unit types, and units shorter than the two-byte header, are ignored with 0, so
   picture data among the parameter sets does no harm. */
static int add_nal_unit(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* nal, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint8_t type = (nal[0] >> 1) & 0x3f;
    switch (type) {
    case HEVC_NAL_VPS:
    case HEVC_NAL_SPS:
    case HEVC_NAL_PPS:
    case HEVC_NAL_SEI_PREFIX:
    case HEVC_NAL_SEI_SUFFIX:
        break;
    default:
        return 0;
    }
    int ret = array_add_nal(hvcc, nal, size, type);
    /* SEI units are stored only; no header field of the record comes from them. */
    if (ret < 0 || type == HEVC_NAL_SEI_PREFIX || type == HEVC_NAL_SEI_SUFFIX) {
        return ret;
    }
    /* Sized for the case that unescaping removes nothing. */
    uint8_t* rbsp = av_malloc(size);
    if (rbsp == NULL) {
        return AVERROR(ENOMEM);
    }
    size_t n = nal_unescape(nal, size, rbsp);
    nal_bit_reader_t br;
    nal_br_init(&br, rbsp, n);
    nal_br_skip(&br, 16); /* NAL unit header */
    if (type == HEVC_NAL_VPS) {
        ret = parse_vps(&br, hvcc);
    } else if (type == HEVC_NAL_SPS) {
        ret = parse_sps(&br, hvcc);
    } else {
        ret = parse_pps(&br, hvcc);
    }
    av_free(rbsp);
    return ret;
}

/* Runs after write_record has settled the derived fields and before it checks the unit counts, so
   a record that is then refused still shows up in the debug log. */
static void log_record(const HEVCDecoderConfigurationRecord* h) {
    av_log(NULL, AV_LOG_DEBUG, "configurationVersion:                %u\n", h->configurationVersion);
    av_log(NULL, AV_LOG_DEBUG, "general_profile_space:               %u\n", h->general_profile_space);
    av_log(NULL, AV_LOG_DEBUG, "general_tier_flag:                   %u\n", h->general_tier_flag);
    av_log(NULL, AV_LOG_DEBUG, "general_profile_idc:                 %u\n", h->general_profile_idc);
    av_log(NULL, AV_LOG_DEBUG, "general_profile_compatibility_flags: 0x%08x\n", h->general_profile_compatibility_flags);
    av_log(NULL, AV_LOG_DEBUG, "general_constraint_indicator_flags:  0x%012llx\n",
           (unsigned long long)h->general_constraint_indicator_flags);
    av_log(NULL, AV_LOG_DEBUG, "general_level_idc:                   %u\n", h->general_level_idc);
    av_log(NULL, AV_LOG_DEBUG, "min_spatial_segmentation_idc:        %u\n", h->min_spatial_segmentation_idc);
    av_log(NULL, AV_LOG_DEBUG, "parallelismType:                     %u\n", h->parallelismType);
    av_log(NULL, AV_LOG_DEBUG, "chromaFormat:                        %u\n", h->chromaFormat);
    av_log(NULL, AV_LOG_DEBUG, "bitDepthLumaMinus8:                  %u\n", h->bitDepthLumaMinus8);
    av_log(NULL, AV_LOG_DEBUG, "bitDepthChromaMinus8:                %u\n", h->bitDepthChromaMinus8);
    av_log(NULL, AV_LOG_DEBUG, "avgFrameRate:                        %u\n", h->avgFrameRate);
    av_log(NULL, AV_LOG_DEBUG, "constantFrameRate:                   %u\n", h->constantFrameRate);
    av_log(NULL, AV_LOG_DEBUG, "numTemporalLayers:                   %u\n", h->numTemporalLayers);
    av_log(NULL, AV_LOG_DEBUG, "temporalIdNested:                    %u\n", h->temporalIdNested);
    av_log(NULL, AV_LOG_DEBUG, "lengthSizeMinusOne:                  %u\n", h->lengthSizeMinusOne);
    av_log(NULL, AV_LOG_DEBUG, "numOfArrays:                         %u\n", h->numOfArrays);
    for (unsigned i = 0; i < h->numOfArrays; ++i) {
        const HVCCNALUnitArray* a = &h->array[i];
        av_log(NULL, AV_LOG_DEBUG, "array_completeness[%u]:               %u\n", i, a->array_completeness);
        av_log(NULL, AV_LOG_DEBUG, "NAL_unit_type[%u]:                    %u\n", i, a->NAL_unit_type);
        av_log(NULL, AV_LOG_DEBUG, "numNalus[%u]:                         %u\n", i, a->numNalus);
        for (unsigned j = 0; j < a->numNalus; ++j) {
            av_log(NULL, AV_LOG_DEBUG, "nalUnitLength[%u][%u]:                 %u\n", i, j, a->nalUnitLength[j]);
        }
    }
}

/* Finishes the record and writes it; nothing is written when the parameter
 * set counts are out of range. */
static int write_record(struct AVIOContext* pb, HEVCDecoderConfigurationRecord* h) {
    unsigned vps = 0, sps = 0, pps = 0;

    h->configurationVersion = 1;
    /* If no SPS brought a value, 4097 is still here and becomes 0, "unknown". The next test then
       clears parallelismType, which has a meaning only beside a known segmentation value. */
    if (h->min_spatial_segmentation_idc > MAX_SPATIAL_SEGMENTATION) {
        h->min_spatial_segmentation_idc = 0;
    }
    if (h->min_spatial_segmentation_idc == 0) {
        h->parallelismType = 0;
    }
    /* Not derivable from parameter sets: "unspecified". */
    h->avgFrameRate = 0;
    h->constantFrameRate = 0;
    log_record(h);

    for (unsigned i = 0; i < h->numOfArrays; ++i) {
        switch (h->array[i].NAL_unit_type) {
        case HEVC_NAL_VPS: vps += h->array[i].numNalus; break;
        case HEVC_NAL_SPS: sps += h->array[i].numNalus; break;
        case HEVC_NAL_PPS: pps += h->array[i].numNalus; break;
        default: break;
        }
    }
    /* VPS, SPS and PPS must each be there at least once; SEI arrays are optional and not counted. */
    if (!vps || vps > MAX_VPS_COUNT || !sps || sps > MAX_SPS_COUNT || !pps || pps > MAX_PPS_COUNT) {
        return AVERROR_INVALIDDATA;
    }
    /* Without an output the call is a check of the input only. */
    if (pb == NULL) {
        return 0;
    }
    /* The fixed part takes 23 bytes, with numOfArrays last at offset 22. hevc_extradata2annexb
       reads the same layout, so the two must change together. */
    avio_w8(pb, h->configurationVersion);
    /* Two bits, one bit and five bits: space 0, tier 1 and profile 2 give 0x22. */
    avio_w8(pb, (uint8_t)((h->general_profile_space << 6) | (h->general_tier_flag << 5) | h->general_profile_idc));
    avio_wb32(pb, h->general_profile_compatibility_flags);
    /* The 48 flags go out as the upper 32 bits and then the lower 16. */
    avio_wb32(pb, (uint32_t)(h->general_constraint_indicator_flags >> 16));
    avio_wb16(pb, (uint32_t)(h->general_constraint_indicator_flags & 0xFFFF));
    avio_w8(pb, h->general_level_idc);
    /* The high bits set here and in the next four writes are reserved, and the format wants them
       as ones. */
    avio_wb16(pb, 0xF000u | h->min_spatial_segmentation_idc);
    avio_w8(pb, 0xFCu | h->parallelismType);
    avio_w8(pb, 0xFCu | h->chromaFormat);
    avio_w8(pb, 0xF8u | h->bitDepthLumaMinus8);
    avio_w8(pb, 0xF8u | h->bitDepthChromaMinus8);
    avio_wb16(pb, h->avgFrameRate);
    /* Offset 21 of the record: one temporal layer, nested, with 4-byte lengths gives 0x08 | 0x04 |
       0x03 = 0x0F. */
    avio_w8(pb, (uint8_t)((h->constantFrameRate << 6) | (h->numTemporalLayers << 3) | (h->temporalIdNested << 2) |
                          h->lengthSizeMinusOne));
    avio_w8(pb, h->numOfArrays);
    for (unsigned i = 0; i < h->numOfArrays; ++i) {
        const HVCCNALUnitArray* a = &h->array[i];
        avio_w8(pb, (uint8_t)((a->array_completeness << 7) | (a->NAL_unit_type & 0x3f)));
        avio_wb16(pb, a->numNalus);
        for (unsigned j = 0; j < a->numNalus; ++j) {
            avio_wb16(pb, a->nalUnitLength[j]);
            avio_write(pb, a->nalUnit[j], a->nalUnitLength[j]);
        }
    }
    return 0;
}

/* Common path of the hvcC functions. Without a state it fills a local record, writes it to pb and
   frees it. With a state it only adds the units to the caller's record and writes nothing, and
   hvcc_close remains the caller's task. A negative result is an AVERROR code. */
int my_isom_write_hvcc(struct AVIOContext* pb, const uint8_t* data, int size,
                       HEVCDecoderConfigurationRecord* state, void* unused) {
    (void)unused;
    if (data == NULL || size < 6) {
        return AVERROR_INVALIDDATA;
    }
    /* A start code begins with 0, so a first byte of 1, the record version, cannot be confused
       with one. A finished record goes to pb unchanged, and a given state is left as it was. */
    if (data[0] == 1) {
        /* Already a record. */
        if (state == NULL && pb != NULL) {
            avio_write(pb, data, size);
        }
        return 0;
    }
    if (annexb_startcode_len(data, (size_t)size) == 0) {
        return AVERROR_INVALIDDATA;
    }

    uint8_t* units = NULL;
    int units_size = size;
    /* Delivers a new buffer in which each unit follows a 4-byte length, and updates units_size to
       its size. The buffer is freed after the loop. */
    int ret = ff_avc_parse_nal_units_buf(data, &units, &units_size);
    if (ret < 0) {
        return ret;
    }

    HEVCDecoderConfigurationRecord local;
    HEVCDecoderConfigurationRecord* h = state;
    if (h == NULL) {
        hvcc_init(&local);
        h = &local;
    }
    const uint8_t* p = units;
    const uint8_t* end = units + units_size;
    while (ret >= 0 && end - p >= 4) {
        uint32_t len = rbn(p, 4);
        p += 4;
        /* A length that points past the end is cut to what is left, which also makes this the last
           unit. */
        if (len > (uint32_t)(end - p)) {
            len = (uint32_t)(end - p);
        }
        ret = add_nal_unit(h, p, len);
        p += len;
    }
    /* Can be freed before the record is written, because array_add_nal copied the units it kept. */
    av_free(units);

    if (ret >= 0 && state == NULL) {
        ret = write_record(pb, h);
    }
    if (state == NULL) {
        hvcc_close(&local);
    }
    return ret;
}

/* Collects parameter sets in a record that lives across calls, for example when VPS, SPS and PPS
   arrive in separate buffers. The state needs hvcc_init before the first call, and each buffer
   must begin with a start code and have at least 6 bytes. */
int hevc_get_hvcc2(HEVCDecoderConfigurationRecord* state, const uint8_t* data, int size, void* unused) {
    if (state == NULL) {
        return AVERROR(EINVAL);
    }
    return my_isom_write_hvcc(NULL, data, size, state, unused);
}

/* Receives FFmpeg's messages once hevc_get_hvcc has installed it. The text is formatted into a
   local buffer, cut at 510 characters, and not passed on. */
void log_callback_ffmpeg(void* avcl, int level, const char* fmt, va_list vl) {
    (void)avcl;
    (void)level;
    char line[511];
    vsnprintf(line, sizeof(line), fmt, vl);
}

/* A fixed output buffer behind an AVIOContext. len counts the bytes stored and never exceeds
   capacity; overflow remembers that a write was refused. */
typedef struct bounded_sink_t {
    uint8_t* out;
    size_t capacity;
    size_t len;
    int overflow;
} bounded_sink_t;

static int bounded_sink_write(void* opaque, uint8_t* buf, int buf_size) {
    bounded_sink_t* s = opaque;
    if (buf_size < 0) {
        return AVERROR(EINVAL);
    }
    /* All or nothing: a block that does not fit is refused as a whole. The subtraction cannot wrap
       because len stays at or below capacity. */
    if ((size_t)buf_size > s->capacity - s->len) {
        s->overflow = 1;
        return AVERROR(ENOSPC);
    }
    memcpy(s->out + s->len, buf, (size_t)buf_size);
    s->len += (size_t)buf_size;
    return buf_size;
}

/* Builds the record in the caller's memory by giving my_isom_write_hvcc a context that ends in the
   sink. *out_len is nonzero only on success, although out may already hold part of a record when
   the call fails. */
int hevc_get_hvcc(uint8_t* out, size_t capacity, uint64_t* out_len, const uint8_t* data, int size) {
    if (out_len) {
        *out_len = 0;
    }
    if (out == NULL || capacity == 0 || out_len == NULL || data == NULL || size <= 0) {
        return AVERROR(EINVAL);
    }
    /* This setting applies to the whole process and stays in place after the function returns. */
    av_log_set_callback(log_callback_ffmpeg);

    enum { WORK_SIZE = 4096 };
    uint8_t* work = av_malloc(WORK_SIZE);
    if (work == NULL) {
        return AVERROR(ENOMEM);
    }
    bounded_sink_t sink = {out, capacity, 0, 0};
    /* The 1 makes the context writable. It refers to the sink in this stack frame, so it must be
       freed before the function returns. */
    AVIOContext* pb = avio_alloc_context(work, WORK_SIZE, 1, &sink, NULL, bounded_sink_write, NULL);
    if (pb == NULL) {
        av_free(work);
        return AVERROR(ENOMEM);
    }
    int ret = my_isom_write_hvcc(pb, data, size, NULL, NULL);
    /* Output may still wait in the work buffer; sink.len and sink.overflow are final only after
       the flush. */
    avio_flush(pb);
    /* The avio write calls return nothing, so the writer can report success although the sink
       refused data. A full buffer is reported as ENOSPC ahead of the context's own error. */
    if (ret >= 0 && (sink.overflow || pb->error < 0)) {
        ret = sink.overflow ? AVERROR(ENOSPC) : pb->error;
    }
    /* Freed through the context and not through work, because libavformat may have replaced the
       buffer. Freeing the context does not free it. */
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    if (ret < 0) {
        return ret;
    }
    *out_len = sink.len;
    return 0;
}

/* ======================================================================
 * Decoder configuration records to Annex B
 * ====================================================================== */

static const uint8_t start_code4[4] = {0, 0, 0, 1};

/* One parameter-set unit found in a record. */
typedef struct unit_ref_t {
    /* Points into the caller's record, so a reference is good only as long as that memory is. */
    const uint8_t* data;
    uint32_t size;
} unit_ref_t;

/* Copies the units behind 4-byte start codes into a new padded buffer. */
static int units_to_annexb(const unit_ref_t* units, unsigned count, uint64_t total, uint8_t** out, int* out_size) {
    /* total must be the sum of 4 + size over the units. The zeroed padding behind them is there
       for readers that look past the end and is not part of *out_size. */
    uint8_t* buf = av_malloc((size_t)total + ZRVK_NAL_PADDING);
    if (buf == NULL) {
        return AVERROR(ENOMEM);
    }
    size_t pos = 0;
    for (unsigned i = 0; i < count; ++i) {
        memcpy(buf + pos, start_code4, 4);
        memcpy(buf + pos + 4, units[i].data, units[i].size);
        pos += 4 + units[i].size;
    }
    memset(buf + pos, 0, ZRVK_NAL_PADDING);
    *out = buf;
    *out_size = (int)pos;
    return 0;
}

/* The SPS count field has 5 bits and the PPS count field has 8, so a record cannot name more units
   than this. */
#define MAX_RECORD_UNITS (31 + 255)

/* Turns an avcC record into start-coded SPS and PPS units and returns the stream's length size, 1
   to 4 bytes, or a negative error. *pps_offset tells where the first PPS begins in the output, or
   -1 if there is none: a 10-byte SPS and a 4-byte PPS give offset 14 and size 22. The caller owns
   *out. */
int h264_extradata2annexb(const uint8_t* avcc, int size, uint8_t** out, int* out_size, int* pps_offset) {
    unit_ref_t units[MAX_RECORD_UNITS];
    unsigned count = 0;
    uint64_t total = 0;
    int offset = -1;

    if (out == NULL || out_size == NULL || pps_offset == NULL) {
        return AVERROR(EINVAL);
    }
    *out = NULL;
    *out_size = 0;
    *pps_offset = -1;
    if (avcc == NULL || size < 6) {
        av_log(NULL, AV_LOG_ERROR,
               "Packet header is not contained in global extradata, corrupted stream or invalid MP4/AVCC bitstream\n");
        return AVERROR(EINVAL);
    }
    /* The low two bits hold the length size minus one, so 3 means 4-byte lengths. */
    int length_size = (avcc[4] & 3) + 1;
    size_t pos = 5;
    for (int part = 0; part < 2; ++part) {
        unsigned n;
        if (part == 0) {
            n = avcc[pos++] & 0x1f;
        } else {
            /* A record that ends after the SPS has no PPS. */
            n = pos < (size_t)size ? avcc[pos++] : 0;
            if (n > 0) {
                /* Only the SPS units are in total at this point, which makes it the output
                   position of the first PPS. */
                offset = (int)total;
            }
        }
        if (n == 0) {
            av_log(NULL, AV_LOG_WARNING,
                   part == 0 ? "Warning: SPS NALU missing or invalid. The resulting stream may not play.\n"
                             : "Warning: PPS NALU missing or invalid. The resulting stream may not play.\n");
        }
        for (unsigned i = 0; i < n; ++i) {
            /* The order of the tests matters: two bytes must be left before the length may be read
               and before 2 is taken from the unsigned remainder. */
            if ((size_t)size - pos < 2 || rb16(avcc + pos) > (size_t)size - pos - 2) {
                av_log(NULL, AV_LOG_ERROR,
                       "Packet header is not contained in global extradata, corrupted stream or invalid MP4/AVCC "
                       "bitstream\n");
                return AVERROR(EINVAL);
            }
            uint32_t len = rb16(avcc + pos);
            total += 4 + (uint64_t)len;
            /* Keeps the size plus padding within int, the type in which it is returned. */
            if (total > INT_MAX - ZRVK_NAL_PADDING) {
                av_log(NULL, AV_LOG_ERROR, "Too big extradata size, corrupted stream or invalid MP4/AVCC bitstream\n");
                return AVERROR(EINVAL);
            }
            units[count].data = avcc + pos + 2;
            units[count].size = len;
            count++;
            pos += 2 + len;
        }
    }
    /* A record with both counts at 0 gets here too and yields a buffer of padding with size 0. */
    int ret = units_to_annexb(units, count, total, out, out_size);
    if (ret < 0) {
        return ret;
    }
    *pps_offset = offset;
    return length_size;
}

/* Does for an hvcC record what h264_extradata2annexb does for avcC, but reports no offset. Units
   of all arrays are copied in record order, whatever their type. Validation ends before the buffer
   is allocated, so its error paths have nothing to free. */
int hevc_extradata2annexb(const uint8_t* hvcc, int size, uint8_t** out, int* out_size) {
    if (out == NULL || out_size == NULL) {
        return AVERROR(EINVAL);
    }
    *out = NULL;
    *out_size = 0;
    if (hvcc == NULL || size < 23) {
        av_log(NULL, AV_LOG_ERROR, "Invalid or truncated hvcC record\n");
        return AVERROR(EINVAL);
    }
    /* Bytes 21 and 22 are the last two of the fixed part: 0x0F & 3 is 3, which means 4-byte
       lengths, and the next byte is the number of arrays. */
    int length_size = (hvcc[21] & 3) + 1;
    unsigned arrays = hvcc[22];
    size_t pos = 23;
    uint64_t total = 0;

    /* First pass: validate and size. */
    for (unsigned i = 0; i < arrays; ++i) {
        /* An array starts with a type byte, not needed here, and a 16-bit unit count. */
        if ((size_t)size - pos < 3) {
            av_log(NULL, AV_LOG_ERROR, "Invalid or truncated hvcC record\n");
            return AVERROR(EINVAL);
        }
        unsigned n = rb16(hvcc + pos + 1);
        pos += 3;
        for (unsigned j = 0; j < n; ++j) {
            if ((size_t)size - pos < 2 || rb16(hvcc + pos) > (size_t)size - pos - 2) {
                av_log(NULL, AV_LOG_ERROR, "Invalid or truncated hvcC record\n");
                return AVERROR(EINVAL);
            }
            uint32_t len = rb16(hvcc + pos);
            total += 4 + (uint64_t)len;
            if (total > INT_MAX - ZRVK_NAL_PADDING) {
                av_log(NULL, AV_LOG_ERROR, "Too big extradata size, corrupted stream or invalid MP4/AVCC bitstream\n");
                return AVERROR(EINVAL);
            }
            pos += 2 + len;
        }
    }
    uint8_t* buf = av_malloc((size_t)total + ZRVK_NAL_PADDING);
    if (buf == NULL) {
        return AVERROR(ENOMEM);
    }
    /* Second pass: copy (sizes already checked). */
    size_t o = 0;
    pos = 23;
    for (unsigned i = 0; i < arrays; ++i) {
        unsigned n = rb16(hvcc + pos + 1);
        pos += 3;
        for (unsigned j = 0; j < n; ++j) {
            uint32_t len = rb16(hvcc + pos);
            memcpy(buf + o, start_code4, 4);
            memcpy(buf + o + 4, hvcc + pos + 2, len);
            o += 4 + len;
            pos += 2 + len;
        }
    }
    memset(buf + o, 0, ZRVK_NAL_PADDING);
    *out = buf;
    *out_size = (int)o;
    return length_size;
}

/* ======================================================================
 * Length-prefixed access units to Annex B
 * ====================================================================== */

/* Output built in two passes over the same decisions: the first (buf NULL)
 * only counts, the second copies. */
typedef struct out_buf_t {
    uint8_t* buf;
    uint64_t len;
} out_buf_t;

/* len advances even without a buffer, so a choice that depends on it, such as the start code
   length in h264_filter_pass, comes out the same in both passes. */
static void put_bytes(out_buf_t* o, const uint8_t* data, size_t size) {
    if (o->buf && size) {
        memcpy(o->buf + o->len, data, size);
    }
    o->len += size;
}

/* start_code_len is 3 or 4. For 3 the copy begins at the second byte of start_code4 and gives 00
   00 01. */
static void put_unit(out_buf_t* o, const uint8_t* nal, size_t size, int start_code_len) {
    put_bytes(o, start_code4 + (4 - start_code_len), (size_t)start_code_len);
    put_bytes(o, nal, size);
}

/* Passes the buffer to the caller and returns 1, the filters' value for "output produced". o->buf
   must have room for len plus the padding. */
static int finish_out(out_buf_t* o, uint8_t** out, int* out_size) {
    memset(o->buf + o->len, 0, ZRVK_NAL_PADDING);
    *out = o->buf;
    *out_size = (int)o->len;
    return 1;
}

/* The filter passes read lengths without checks of their own. After this gate each unit of the
   frame has at least one byte and ends inside the frame. */
static int check_length_prefixed(const uint8_t* frame, int size, int length_size) {
    if (frame == NULL || size <= 0 || length_size < 1 || length_size > 4) {
        return AVERROR_INVALIDDATA;
    }
    return nal_is_length_prefixed(frame, (size_t)size, length_size) ? 0 : AVERROR_INVALIDDATA;
}

/* Replaces lengths by start codes and adds stored parameter sets that the frame lacks. A frame
   with a PPS but no SPS before it gets the stored SPS part ahead of that PPS. A frame with neither
   gets all of ps ahead of its first SEI or IDR unit. Frames of other slices only pass through,
   with nothing inserted. */
static int h264_filter_pass(const uint8_t* frame, size_t size, int length_size, const uint8_t* ps, size_t ps_size,
                            size_t sps_part, out_buf_t* o) {
    int sps_seen = 0, pps_seen = 0, new_picture = 0;
    size_t pos = 0;
    while (pos < size) {
        uint32_t len = rbn(frame + pos, length_size);
        const uint8_t* nal = frame + pos + length_size;
        pos += (size_t)length_size + len;
        int type = nal[0] & 0x1f;
        if (type == H264_NAL_SPS) {
            sps_seen = new_picture = 1;
        } else if (type == H264_NAL_PPS) {
            if (!sps_seen && sps_part > 0) {
                put_bytes(o, ps, sps_part);
            }
            sps_seen = pps_seen = new_picture = 1;
        } else if (type == H264_NAL_IDR || type == H264_NAL_SEI) {
            new_picture = 1;
        }
        if (new_picture && !sps_seen && !pps_seen) {
            put_bytes(o, ps, ps_size);
            sps_seen = pps_seen = 1;
        }
        /* The first unit gets the 4-byte start code and later ones 3 bytes. If ps was inserted
           first, o->len is no longer 0 and the unit behind it gets 3. */
        put_unit(o, nal, len, o->len == 0 ? 4 : 3);
    }
    return 0;
}

/* Returns 1 with a new buffer that the caller must free, 0 without output when there are no
   parameter sets, or a negative error. ps and pps_offset have the form that h264_extradata2annexb
   delivers. */
int h264_mp42annexb_filter(const uint8_t* frame, int size, uint8_t** out, int* out_size, int length_size,
                           const uint8_t* ps, int ps_size, int pps_offset) {
    if (out == NULL || out_size == NULL) {
        return AVERROR(EINVAL);
    }
    *out = NULL;
    *out_size = 0;
    if (ps == NULL || ps_size <= 0) {
        return 0;
    }
    int ret = check_length_prefixed(frame, size, length_size);
    if (ret < 0) {
        av_log(NULL, AV_LOG_ERROR, "Invalid or truncated length-prefixed H.264 frame (%d bytes)\n", size);
        return ret;
    }
    /* The number of bytes in ps that are SPS units. An offset of -1 means that ps has no PPS, so
       all of it counts. */
    size_t sps_part = (pps_offset >= 0 && pps_offset <= ps_size) ? (size_t)pps_offset : (size_t)ps_size;
    out_buf_t o = {NULL, 0};
    h264_filter_pass(frame, (size_t)size, length_size, ps, (size_t)ps_size, sps_part, &o);
    if (o.len > INT_MAX - ZRVK_NAL_PADDING) {
        return AVERROR_INVALIDDATA;
    }
    o.buf = av_malloc((size_t)o.len + ZRVK_NAL_PADDING);
    if (o.buf == NULL) {
        return AVERROR(ENOMEM);
    }
    /* Only the length restarts. The second pass takes the same decisions over the same input and
       so fills exactly the bytes counted. */
    o.len = 0;
    h264_filter_pass(frame, (size_t)size, length_size, ps, (size_t)ps_size, sps_part, &o);
    return finish_out(&o, out, out_size);
}

/* Inserts ps once, ahead of the first random access picture, unless an SPS or PPS of the frame
   itself came before it. The result tells whether the frame has such a picture and becomes
   *is_key. */
static int hevc_filter_pass(const uint8_t* frame, size_t size, int length_size, const uint8_t* ps, size_t ps_size,
                            out_buf_t* o) {
    int ps_seen = 0, got_irap = 0;
    size_t pos = 0;
    while (pos < size) {
        uint32_t len = rbn(frame + pos, length_size);
        const uint8_t* nal = frame + pos + length_size;
        pos += (size_t)length_size + len;
        int type = (nal[0] >> 1) & 0x3f;
        int irap = type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_RSV_IRAP_23;
        if (type == HEVC_NAL_SPS || type == HEVC_NAL_PPS) {
            ps_seen = 1;
        }
        if (irap && !got_irap && !ps_seen && ps != NULL) {
            put_bytes(o, ps, ps_size);
        }
        got_irap |= irap;
        put_unit(o, nal, len, 4);
    }
    return got_irap;
}

/* Unlike the H.264 filter, it converts a frame even without parameter sets and then inserts
   nothing. It returns 1 with a buffer for the caller to free, or a negative error with *is_key at
   0. */
int hevc_mp42annexb_filter(const uint8_t* frame, int size, uint8_t** out, int* out_size, int length_size,
                           const uint8_t* ps, int ps_size, int* is_key) {
    if (is_key) {
        *is_key = 0;
    }
    if (out == NULL || out_size == NULL) {
        return AVERROR(EINVAL);
    }
    *out = NULL;
    *out_size = 0;
    int ret = check_length_prefixed(frame, size, length_size);
    if (ret < 0) {
        av_log(NULL, AV_LOG_ERROR, "Invalid or truncated length-prefixed H.265 frame (%d bytes)\n", size);
        return ret;
    }
    if (ps_size <= 0) {
        ps = NULL;
        ps_size = 0;
    }
    out_buf_t o = {NULL, 0};
    hevc_filter_pass(frame, (size_t)size, length_size, ps, (size_t)ps_size, &o);
    if (o.len > INT_MAX - ZRVK_NAL_PADDING) {
        return AVERROR_INVALIDDATA;
    }
    o.buf = av_malloc((size_t)o.len + ZRVK_NAL_PADDING);
    if (o.buf == NULL) {
        return AVERROR(ENOMEM);
    }
    o.len = 0;
    int key = hevc_filter_pass(frame, (size_t)size, length_size, ps, (size_t)ps_size, &o);
    if (is_key) {
        *is_key = key;
    }
    return finish_out(&o, out, out_size);
}

/* ======================================================================
 * Annex B helpers
 * ====================================================================== */

/* Offset of the next 00 00 01 at or after `from`, or size. */
static size_t find_startcode3(const uint8_t* data, size_t size, size_t from) {
    /* The limit keeps the third byte in range and makes a buffer of fewer than 3 bytes return size
       at once. */
    for (size_t i = from; i + 2 < size; ++i) {
        if (data[i + 2] > 1) {
            i += 2; /* no start code can end within these three bytes */
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i;
        }
    }
    return size;
}

/* Calls back for each NAL unit payload of an Annex-B buffer (the bytes
 * between start codes, trailing zero bytes left out). Returns the first
 * non-zero callback result, else 0. */
typedef int (*nal_visitor_t)(void* ctx, const uint8_t* nal, size_t size);

/* Searches for 3-byte codes only; the extra zero of a 4-byte code falls to the unit before it and
   is trimmed as a trailing zero. In 00 00 00 01 67 42 00 00 00 01 68 the codes are found at 1 and
   7, and the visitor gets 67 42 and then 68. Bytes ahead of the first code are ignored, and empty
   units are not reported. */
static int for_each_annexb_unit(const uint8_t* data, size_t size, nal_visitor_t visit, void* ctx) {
    size_t sc = find_startcode3(data, size, 0);
    while (sc < size) {
        size_t begin = sc + 3;
        size_t next = find_startcode3(data, size, begin);
        size_t end = next;
        while (end > begin && data[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            int r = visit(ctx, data + begin, end - begin);
            if (r) {
                return r;
            }
        }
        sc = next;
    }
    return 0;
}

/* Looks at the very beginning only: a buffer whose first start code comes later gives 0. */
int annexb_startcode_len(const uint8_t* data, size_t size) {
    if (data == NULL) {
        return 0;
    }
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return 4;
    }
    if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return 3;
    }
    return 0;
}

/* True only if the lengths lead exactly to the end of the buffer. With length size 4, 00 00 00 02
   65 88 passes, and the same bytes with one more behind them fail. Zero lengths are refused, so
   code that relies on this test may read the first byte of each unit. */
int nal_is_length_prefixed(const uint8_t* data, size_t size, int length_size) {
    if (data == NULL || size == 0 || length_size < 1 || length_size > 4) {
        return 0;
    }
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < (size_t)length_size) {
            return 0;
        }
        uint32_t len = rbn(data + pos, length_size);
        pos += (size_t)length_size;
        if (len == 0 || len > size - pos) {
            return 0;
        }
        pos += len;
    }
    return 1;
}

/* H.265 accepts the whole random access range, H.264 only IDR slices, so an H.264 picture that is
   merely a recovery point does not count. */
static int is_key_unit(int hevc, uint8_t header) {
    if (hevc) {
        int type = (header >> 1) & 0x3f;
        return type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_RSV_IRAP_23;
    }
    return (header & 0x1f) == H264_NAL_IDR;
}

/* A nonzero result stops for_each_annexb_unit, so the walk ends at the first key unit. Reading
   nal[0] is fine because empty units are never reported. */
static int key_visitor_h264(void* ctx, const uint8_t* nal, size_t size) {
    (void)ctx;
    (void)size;
    return is_key_unit(0, nal[0]);
}

static int key_visitor_hevc(void* ctx, const uint8_t* nal, size_t size) {
    (void)ctx;
    (void)size;
    return is_key_unit(1, nal[0]);
}

/* Parameter sets and SEI may stand ahead of the picture, so units are visited until a key unit
   turns up or the data ends. */
int annexb_frame_is_key(const uint8_t* data, size_t size, int hevc) {
    if (data == NULL || size == 0) {
        return 0;
    }
    return for_each_annexb_unit(data, size, hevc ? key_visitor_hevc : key_visitor_h264, NULL);
}

/* More lenient than nal_is_length_prefixed: it steps over empty units and cuts a length that runs
   past the end, so a damaged tail does not hide a key unit. */
int length_prefixed_frame_is_key(const uint8_t* data, size_t size, int length_size, int hevc) {
    if (data == NULL || length_size < 1 || length_size > 4) {
        return 0;
    }
    size_t pos = 0;
    /* Strictly greater, so that at least one byte follows the length. pos never passes size, which
       keeps the unsigned difference valid, and a size of 0 does not enter the loop. */
    while (size - pos > (size_t)length_size) {
        uint32_t len = rbn(data + pos, length_size);
        pos += (size_t)length_size;
        if (len > size - pos) {
            len = (uint32_t)(size - pos);
        }
        if (len > 0 && is_key_unit(hevc, data[pos])) {
            return 1;
        }
        pos += len;
    }
    return 0;
}

/* Carried through both passes of my_hevc_annexb2mp4_buf: the output, the choice to leave out
   parameter sets, and how many were left out. */
typedef struct to_mp4_ctx_t {
    out_buf_t o;
    int drop_ps;
    int dropped;
} to_mp4_ctx_t;

/* Writes a 4-byte big-endian length and then the unit; 258 bytes give 00 00 01 02. It returns 0
   for dropped units too, since any other value would end the walk. */
static int to_mp4_visitor(void* ctx, const uint8_t* nal, size_t size) {
    to_mp4_ctx_t* c = ctx;
    int type = (nal[0] >> 1) & 0x3f;
    if (c->drop_ps && type >= HEVC_NAL_VPS && type <= HEVC_NAL_PPS) {
        c->dropped++;
        return 0;
    }
    uint8_t len[4] = {(uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size};
    put_bytes(&c->o, len, 4);
    put_bytes(&c->o, nal, size);
    return 0;
}

/* *size is the input length on entry and the output length on return, and 0 after an error. The
   input stays as it is, and the new buffer belongs to the caller. If no unit is left, for instance
   because all were dropped, the call still returns 0, with *size at 0 and a buffer that holds
   padding only. */
int my_hevc_annexb2mp4_buf(const uint8_t* in, uint8_t** out, int* size, int drop_ps, int* dropped) {
    if (dropped) {
        *dropped = 0;
    }
    if (out == NULL || size == NULL) {
        return AVERROR(EINVAL);
    }
    *out = NULL;
    if (in == NULL || *size <= 0) {
        *size = 0;
        return AVERROR(EINVAL);
    }
    size_t in_size = (size_t)*size;
    to_mp4_ctx_t c = {{NULL, 0}, drop_ps, 0};
    for_each_annexb_unit(in, in_size, to_mp4_visitor, &c);
    /* Every unit gains at most one byte (3-byte code to 4-byte length). */
    if (c.o.len > INT_MAX - ZRVK_NAL_PADDING) {
        *size = 0;
        return AVERROR_INVALIDDATA;
    }
    c.o.buf = av_malloc((size_t)c.o.len + ZRVK_NAL_PADDING);
    if (c.o.buf == NULL) {
        *size = 0;
        return AVERROR(ENOMEM);
    }
    c.o.len = 0;
    /* The counting pass has already counted the dropped units; without this reset the number would
       come out doubled. */
    c.dropped = 0;
    for_each_annexb_unit(in, in_size, to_mp4_visitor, &c);
    memset(c.o.buf + c.o.len, 0, ZRVK_NAL_PADDING);
    *out = c.o.buf;
    *size = (int)c.o.len;
    if (dropped) {
        *dropped = c.dropped;
    }
    return 0;
}
