/*
 * Drives libx264 behind the common codec interface. open() turns the configuration into x264
 * parameters and keeps them, so that set_bitrate() can later change the rate of the running
 * encoder. encode() and flush() both pass their result through collect(), which builds the access
 * unit in m_out. The returned frame points into that buffer, so the next unit, or a call to
 * parameter_sets(), overwrites it.
 */
#include "encoder/X264Codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "zrvk_log.h"

// Defined here so that the class header needs no x264.h.
struct X264Codec::Params {
    x264_param_t param;
};

namespace {
void x264_log_cb(void*, int level, const char* format, va_list args) {
    // x264 levels rise with verbosity, so errors have the lowest number and everything above a
    // warning is logged as debug.
    int ours = level <= X264_LOG_ERROR ? ZLOG_LEVEL_ERROR : level == X264_LOG_WARNING ? ZLOG_LEVEL_WARN
                                                                                          : ZLOG_LEVEL_DEBUG;
    if (!zrvk_log_enabled(ZLOG_MAIN_LOGGER, ours)) {
        return;
    }
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    size_t n = strlen(line);
    // x264 ends its messages with a newline; it is cut off before the text goes into our own log
    // line.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
        line[--n] = '\0';
    }
    zrvk_log_printf(ZLOG_MAIN_LOGGER, ours, __FILE__, __LINE__, "x264: %s", line);
}

// x264 counts in kbit/s and the buffer in kbit. An average of 1500000 with a peak of 2000000 gives
// 1500, 2000 and a buffer of 2000, one second at the peak. A peak of 0 makes all three 1500.
void apply_rate(x264_param_t* p, int bitrate, int peak) {
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_bitrate = bitrate / 1000;
    p->rc.i_vbv_max_bitrate = SoftVideoCodec::effective_peak(bitrate, peak) / 1000;
    p->rc.i_vbv_buffer_size = p->rc.i_vbv_max_bitrate;
}
}  // namespace

X264Codec::X264Codec() : SoftVideoCodec(Kind::H264) {}

X264Codec::~X264Codec() { close(); }

void X264Codec::close() {
    if (m_encoder) {
        x264_encoder_close(m_encoder);
        m_encoder = nullptr;
    }
    m_params.reset();
}

// The running encoder is closed before the new settings are checked, so a refusal leaves the codec
// closed. m_config and m_params are replaced only after the encoder has opened.
bool X264Codec::open(const SoftVideoConfig& config) {
    close();
    if (!check_config(config)) {
        return false;
    }
    std::unique_ptr<Params> params(new Params());
    x264_param_t* p = &params->param;
    // Fills the whole parameter structure, so it has to come before the individual settings below.
    if (x264_param_default_preset(p, config.preset.c_str(), config.tune.empty() ? nullptr : config.tune.c_str()) <
        0) {
        ZLOGE("x264: unknown preset [%s] or tune [%s]", config.preset.c_str(), config.tune.c_str());
        return false;
    }
    p->i_csp = X264_CSP_I420;
    p->i_width = config.width & ~1;
    p->i_height = config.height & ~1;
    p->i_fps_num = static_cast<uint32_t>(config.fps);
    p->i_fps_den = 1;
    // Time stamps count milliseconds: at 25 fps, pts normally advances by 40 per picture.
    p->i_timebase_num = 1;
    p->i_timebase_den = 1000;
    p->b_vfr_input = 0;             // rate control by the nominal frame rate, whatever the time stamps do
    p->i_keyint_max = config.keyint;
    p->i_keyint_min = config.keyint;
    p->i_scenecut_threshold = 0;    // key frames only at the interval
    p->b_open_gop = 0;
    // Puts SPS and PPS before key frames; collect() measures them there for paramSetSize.
    p->b_repeat_headers = 1;
    p->b_annexb = 1;
    p->b_aud = 0;
    p->i_bframe = config.bframes;
    if (config.threads > 0) {
        p->i_threads = config.threads;
    }
    apply_rate(p, config.bitrate, config.peakBitrate);
    p->pf_log = x264_log_cb;
    p->i_log_level = X264_LOG_WARNING;
    const char* profile = config.profile.empty() ? "high" : config.profile.c_str();
    // Applied after the other settings because it adjusts them to the limits of the profile.
    if (x264_param_apply_profile(p, profile) < 0) {
        ZLOGE("x264: profile [%s] refused", profile);
        return false;
    }
    m_encoder = x264_encoder_open(p);
    if (!m_encoder) {
        ZLOGE("x264: encoder_open failed [%d x %d] fps [%d] bitrate [%d]", p->i_width, p->i_height, config.fps,
              config.bitrate);
        return false;
    }
    m_config = config;
    m_params = std::move(params);
    if (config.width != p->i_width || config.height != p->i_height) {
        ZLOGI("x264: odd picture size [%d x %d] encoded as [%d x %d]", config.width, config.height, p->i_width,
              p->i_height);
    }
    return true;
}

// Turns an x264 result into the return values of encode(): negative becomes -1, no output becomes
// 0, and an access unit copied to m_out gives 1.
int X264Codec::collect(int frameSize, void* nalsIn, int nalCount, const void* picOutIn, SoftVideoFrame* out) {
    if (frameSize < 0) {
        ZLOGE("x264: encode failed [%d]", frameSize);
        return -1;
    }
    if (frameSize == 0 || nalCount <= 0) {
        return 0;
    }
    const x264_nal_t* nals = static_cast<const x264_nal_t*>(nalsIn);
    const x264_picture_t* picOut = static_cast<const x264_picture_t*>(picOutIn);
    begin_unit();
    size_t paramSets = 0;
    bool leading = true;
    bool key = false;
    for (int i = 0; i < nalCount; ++i) {
        append_nal(nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
        int type = nals[i].i_type;
        // Only the unbroken run of parameter sets at the start counts. An SPS of 20 bytes and a
        // PPS of 5, each behind a four-byte start code, give 33; a unit that begins with anything
        // else gives 0.
        if (leading && (type == NAL_SPS || type == NAL_PPS)) {
            paramSets = m_out.size();
        } else {
            leading = false;
        }
        key = key || type == NAL_SLICE_IDR;
    }
    *out = SoftVideoFrame();
    // Taken after the loop, since appending can move the storage of m_out.
    out->data = m_out.data();
    out->size = m_out.size();
    out->pts = picOut->i_pts;
    out->dts = picOut->i_dts;
    out->key = key || picOut->b_keyframe;
    out->paramSetSize = paramSets;
    return 1;
}

int X264Codec::encode(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v, int vStride,
                      int64_t pts, bool forceKey, SoftVideoFrame* out) {
    if (!m_encoder || !y || !u || !v || !out) {
        return -1;
    }
    x264_picture_t in, picOut;
    x264_picture_init(&in);
    x264_picture_init(&picOut);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // The casts are needed because x264_picture_t has non-const plane pointers. The planes remain
    // the caller's, so the picture is never released through x264.
    in.img.plane[0] = const_cast<uint8_t*>(y);
    in.img.plane[1] = const_cast<uint8_t*>(u);
    in.img.plane[2] = const_cast<uint8_t*>(v);
    in.img.i_stride[0] = yStride;
    in.img.i_stride[1] = uStride;
    in.img.i_stride[2] = vStride;
    in.i_pts = pts;
    in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    int size = x264_encoder_encode(m_encoder, &nals, &nalCount, &in, &picOut);
    return collect(size, nals, nalCount, &picOut, out);
}

int X264Codec::flush(SoftVideoFrame* out) {
    if (!m_encoder || !out) {
        return -1;
    }
    // A null picture asks x264 for one it still holds. Calls that yield nothing are repeated here,
    // so 0 is returned only once no delayed pictures are left.
    while (x264_encoder_delayed_frames(m_encoder) > 0) {
        x264_picture_t picOut;
        x264_picture_init(&picOut);
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        int size = x264_encoder_encode(m_encoder, &nals, &nalCount, nullptr, &picOut);
        int ret = collect(size, nals, nalCount, &picOut, out);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

bool X264Codec::set_bitrate(int bitrate, int peakBitrate) {
    if (!m_encoder || bitrate < 1000) {
        return false;
    }
    // libx264 changes the average rate in place only for constant bitrate
    // (peak equal to the average); otherwise only the VBV would follow, so
    // the encoder starts afresh (the next picture is a key frame).
    const bool cbr = effective_peak(m_config.bitrate, m_config.peakBitrate) == m_config.bitrate &&
                     effective_peak(bitrate, peakBitrate) == bitrate;
    // Going from 1000000 without a peak to 800000 with a peak of 1200000 lands here. Reopening
    // drops pictures the old encoder still holds, and if it fails the codec stays closed.
    if (!cbr) {
        SoftVideoConfig config = m_config;
        config.bitrate = bitrate;
        config.peakBitrate = peakBitrate;
        return open(config);
    }
    // The rate is changed in a copy, so after a refusal m_params still describes the running
    // encoder.
    x264_param_t p = m_params->param;
    apply_rate(&p, bitrate, peakBitrate);
    int ret = x264_encoder_reconfig(m_encoder, &p);
    if (ret < 0) {
        ZLOGW("x264: bitrate change to [%d] refused [%d]", bitrate, ret);
        return false;
    }
    m_params->param = p;
    m_config.bitrate = bitrate;
    m_config.peakBitrate = peakBitrate;
    return true;
}

bool X264Codec::parameter_sets(std::vector<uint8_t>* annexb) {
    if (!m_encoder || !annexb) {
        return false;
    }
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    if (x264_encoder_headers(m_encoder, &nals, &nalCount) < 0) {
        return false;
    }
    begin_unit();
    for (int i = 0; i < nalCount; ++i) {
        // x264 also returns an SEI unit with its headers, which is not a parameter set.
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
            append_nal(nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
        }
    }
    *annexb = m_out;
    return true;
}
