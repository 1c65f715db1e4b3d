/*
 * Drives libx265 behind the common codec interface. open() allocates the parameters and one output
 * picture, which live as long as the encoder and are released together by close(). encode() and
 * flush() have x265 fill that picture, and collect() joins its time stamps with the NAL units
 * copied to m_out. Once flushing has begun no more pictures are accepted until the codec is opened
 * again, which set_bitrate() also does.
 */
#include "encoder/X265Codec.h"

#include <x265.h>

#include "zrvk_log.h"

namespace {
// NAL unit type numbers from the H.265 standard, compared with the type x265 reports.
enum { kVps = 32, kSps = 33, kPps = 34 };

// Rates go to x265 in kbit/s, with the fraction cut off: 2500900 becomes 2500. With no higher
// peak, the VBV rate and size are 2500 as well.
void apply_rate(x265_param* p, int bitrate, int peak) {
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = bitrate / 1000;
    p->rc.vbvMaxBitrate = SoftVideoCodec::effective_peak(bitrate, peak) / 1000;
    p->rc.vbvBufferSize = p->rc.vbvMaxBitrate;
}
}  // namespace

X265Codec::X265Codec() : SoftVideoCodec(Kind::H265) {}

X265Codec::~X265Codec() { close(); }

// Each member is tested by itself because open() also calls this when only part of them exists.
// Clearing m_flushing lets a reopened codec take pictures again.
void X265Codec::close() {
    if (m_encoder) {
        x265_encoder_close(m_encoder);
        m_encoder = nullptr;
    }
    if (m_picOut) {
        x265_picture_free(m_picOut);
        m_picOut = nullptr;
    }
    if (m_param) {
        x265_param_free(m_param);
        m_param = nullptr;
    }
    m_flushing = false;
}

// Until m_param takes over the parameters, they belong to this function, so every failure before
// that point must free them; afterwards close() does.
bool X265Codec::open(const SoftVideoConfig& config) {
    close();
    if (!check_config(config)) {
        return false;
    }
    x265_param* p = x265_param_alloc();
    if (!p) {
        return false;
    }
    if (x265_param_default_preset(p, config.preset.c_str(), config.tune.empty() ? nullptr : config.tune.c_str()) <
        0) {
        ZLOGE("x265: unknown preset [%s] or tune [%s]", config.preset.c_str(), config.tune.c_str());
        x265_param_free(p);
        return false;
    }
    p->logLevel = X265_LOG_ERROR;
    p->internalCsp = X265_CSP_I420;
    // 4:2:0 chroma has half the luma size in both directions, hence the even sides.
    p->sourceWidth = config.width & ~1;
    p->sourceHeight = config.height & ~1;
    p->fpsNum = static_cast<uint32_t>(config.fps);
    p->fpsDenom = 1;
    p->keyframeMax = config.keyint;
    p->keyframeMin = config.keyint;
    p->scenecutThreshold = 0;       // key frames only at the interval
    p->bOpenGOP = 0;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEnableAccessUnitDelimiters = 0;
    // Leaves out the SEI unit in which x265 describes its version and settings.
    p->bEmitInfoSEI = 0;
    p->bframes = config.bframes;
    if (config.threads > 0) {
        // This sets how many frames are encoded in parallel, not the size of the x265 thread pool.
        // With 0, x265 decides.
        p->frameNumThreads = config.threads;
    }
    apply_rate(p, config.bitrate, config.peakBitrate);
    const char* profile = config.profile.empty() ? "main" : config.profile.c_str();
    if (x265_param_apply_profile(p, profile) < 0) {
        ZLOGE("x265: profile [%s] refused", profile);
        x265_param_free(p);
        return false;
    }
    m_encoder = x265_encoder_open(p);
    if (!m_encoder) {
        ZLOGE("x265: encoder_open failed [%d x %d] fps [%d] bitrate [%d]", p->sourceWidth, p->sourceHeight,
              config.fps, config.bitrate);
        x265_param_free(p);
        return false;
    }
    m_param = p;
    m_picOut = x265_picture_alloc();
    if (!m_picOut) {
        close();
        return false;
    }
    x265_picture_init(m_param, m_picOut);
    m_config = config;
    if (config.width != p->sourceWidth || config.height != p->sourceHeight) {
        ZLOGI("x265: odd picture size [%d x %d] encoded as [%d x %d]", config.width, config.height, p->sourceWidth,
              p->sourceHeight);
    }
    return true;
}

// Unlike x264, x265 returns a picture count and not a byte size, so the length comes from the
// units themselves. The time stamps are read from m_picOut, which must be the picture passed to
// the encode call just made.
int X265Codec::collect(int ret, void* nalsIn, uint32_t nalCount, SoftVideoFrame* out) {
    if (ret < 0) {
        ZLOGE("x265: encode failed [%d]", ret);
        return -1;
    }
    if (ret == 0 || nalCount == 0) {
        return 0;
    }
    const x265_nal* nals = static_cast<const x265_nal*>(nalsIn);
    begin_unit();
    size_t paramSets = 0;
    bool leading = true;
    bool key = false;
    for (uint32_t i = 0; i < nalCount; ++i) {
        append_nal(nals[i].payload, nals[i].sizeBytes);
        int type = static_cast<int>(nals[i].type);
        // A later parameter set, after some other unit, is not counted, so paramSetSize can be
        // used to split the data into two parts.
        if (leading && (type == kVps || type == kSps || type == kPps)) {
            paramSets = m_out.size();
        } else {
            leading = false;
        }
        key = key || is_key_nal(type);
    }
    *out = SoftVideoFrame();
    out->data = m_out.data();
    out->size = m_out.size();
    out->pts = m_picOut->pts;
    out->dts = m_picOut->dts;
    out->key = key;
    out->paramSetSize = paramSets;
    return 1;
}

int X265Codec::encode(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v, int vStride,
                      int64_t pts, bool forceKey, SoftVideoFrame* out) {
    // x265 accepts no further input after the null picture that starts a flush.
    if (!m_encoder || m_flushing || !y || !u || !v || !out) {
        return -1;
    }
    x265_picture in;
    // Gives the fields not set below their defaults, some of them taken from the parameters the
    // encoder was opened with.
    x265_picture_init(m_param, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = const_cast<uint8_t*>(y);
    in.planes[1] = const_cast<uint8_t*>(u);
    in.planes[2] = const_cast<uint8_t*>(v);
    in.stride[0] = yStride;
    in.stride[1] = uStride;
    in.stride[2] = vStride;
    in.pts = pts;
    in.sliceType = forceKey ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    uint32_t nalCount = 0;
    int ret = x265_encoder_encode(m_encoder, &nals, &nalCount, &in, m_picOut);
    return collect(ret, nals, nalCount, out);
}

int X265Codec::flush(SoftVideoFrame* out) {
    if (!m_encoder || !out) {
        return -1;
    }
    // Set before the call, so encode() refuses pictures even if this flush fails.
    m_flushing = true;
    x265_nal* nals = nullptr;
    uint32_t nalCount = 0;
    // Each call fetches at most one held picture; x265 returns 0 when none is left, which ends the
    // caller's loop.
    int ret = x265_encoder_encode(m_encoder, &nals, &nalCount, nullptr, m_picOut);
    return collect(ret, nals, nalCount, out);
}

// The whole configuration is carried over with only the rates replaced. Pictures still held by the
// old encoder are lost, and after a failure encode() returns -1 until open() succeeds.
bool X265Codec::set_bitrate(int bitrate, int peakBitrate) {
    if (!m_encoder || bitrate < 1000) {
        return false;
    }
    // libx265 accepts a new rate through its reconfiguration call but its
    // rate control keeps to the old one, so the encoder starts afresh: the
    // next picture is a key frame.
    SoftVideoConfig config = m_config;
    config.bitrate = bitrate;
    config.peakBitrate = peakBitrate;
    if (!open(config)) {
        ZLOGW("x265: reopening at bitrate [%d] failed", bitrate);
        return false;
    }
    return true;
}

bool X265Codec::parameter_sets(std::vector<uint8_t>* annexb) {
    if (!m_encoder || !annexb) {
        return false;
    }
    x265_nal* nals = nullptr;
    uint32_t nalCount = 0;
    if (x265_encoder_headers(m_encoder, &nals, &nalCount) < 0) {
        return false;
    }
    // Reuses m_out, so the data of a frame returned earlier is no longer valid after this.
    begin_unit();
    for (uint32_t i = 0; i < nalCount; ++i) {
        int type = static_cast<int>(nals[i].type);
        if (type == kVps || type == kSps || type == kPps) {
            append_nal(nals[i].payload, nals[i].sizeBytes);
        }
    }
    *annexb = m_out;
    return true;
}
