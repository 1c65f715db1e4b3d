/*
 * ZRVKLiveKit: packet conversion of the HEVC length-prefixed to start-code
 * filter (hevc_mp4toannexb).
 */
#ifndef AVCODEC_ZRVK_HEVC_ANNEXB_H
#define AVCODEC_ZRVK_HEVC_ANNEXB_H

#include <stdint.h>

#include "avcodec.h"
#include "bsf.h"

/*
 * Writes every unit of in behind a 4-byte start code into out. The
 * parameter sets of par_out->extradata go in front of the first IRAP unit
 * only when the packet has not carried its own VPS, SPS and PPS before it,
 * so streams with in-band headers get no second copy. A length that runs
 * past the packet ends the conversion with a warning; what was written so
 * far is returned with the input's properties. Returns 0 or a negative
 * error (out is then unreferenced by the caller's path).
 */
int ff_zrvk_hevc_annexb_packet(AVBSFContext *ctx, const AVPacket *in,
                               AVPacket *out, int length_size);

/*
 * Checks that every parameter-set array and unit the hvcC record in
 * par_in->extradata declares lies inside it. The library's reader trusts
 * the declared counts and lengths: a few hostile bytes would make it
 * allocate gigabytes, and a cut record would leave unwritten bytes in the
 * extradata. Returns 0 or AVERROR_INVALIDDATA (logged).
 */
int ff_zrvk_hevc_hvcc_check(AVBSFContext *ctx);

#endif /* AVCODEC_ZRVK_HEVC_ANNEXB_H */
