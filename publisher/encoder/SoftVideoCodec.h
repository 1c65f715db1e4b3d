/* Software video encoder for planar 4:2:0 pictures: one picture in, at most
 * one access unit out per call. Usable on its own (it knows nothing of the
 * encoder chain); the raw-picture stages of the chain and the stand-in for
 * the platform's hardware encoder both encode through it.
 *
 * Access units are Annex B with a four-byte start code before every NAL
 * unit; key frames (IDR) begin with their parameter sets (H.264: SPS, PPS;
 * H.265: VPS, SPS, PPS). Time stamps are passed through in the caller's
 * units (milliseconds in this project). */
#ifndef ZRVK_SOFT_VIDEO_CODEC_H
#define ZRVK_SOFT_VIDEO_CODEC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SoftVideoConfig {
    int width = 0;              /* picture size; an odd side is encoded one pixel shorter */
    int height = 0;
    int fps = 25;
    int bitrate = 1000000;      /* bit/s, average */
    int peakBitrate = 0;        /* bit/s; 0 or not above the average: constant bitrate */
    int keyint = 50;            /* frames from one key frame to the next */
    std::string preset = "veryfast";
    std::string tune = "zerolatency";   /* empty for none */
    int threads = 0;            /* 0: the encoder's own choice */
    int bframes = 0;            /* reordering; 0 keeps dts == pts and one picture in, one out */
    std::string profile;        /* empty: the codec's own ("high" for H.264, "main" for H.265) */
};

/* One encoded access unit; data stays valid until the next call on the codec. */
struct SoftVideoFrame {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;           /* IDR picture */
    size_t paramSetSize = 0;    /* leading bytes holding the parameter sets (0 when none) */
};

class SoftVideoCodec {
public:
    enum class Kind { H264, H265 };

    /* An x264 or x265 encoder, not yet open. */
    static std::unique_ptr<SoftVideoCodec> create(Kind kind);

    virtual ~SoftVideoCodec() = default;
    SoftVideoCodec(const SoftVideoCodec&) = delete;
    SoftVideoCodec& operator=(const SoftVideoCodec&) = delete;

    /* Opens (or reopens) the encoder; false, and closed, when the settings are refused. */
    virtual bool open(const SoftVideoConfig& config) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    /* Encodes one picture whose planes cover at least the configured size.
     * 1: *out holds an access unit; 0: the encoder keeps the picture for now;
     * -1: error. forceKey asks for an IDR picture. */
    virtual int encode(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v, int vStride,
                       int64_t pts, bool forceKey, SoftVideoFrame* out) = 0;
    /* After the last picture: 1 for each access unit still held, then 0; -1 on error. */
    virtual int flush(SoftVideoFrame* out) = 0;
    /* Changes the rate from the next picture on (in place, or by restarting
     * the encoder with a key frame; see the codec); false when refused. */
    virtual bool set_bitrate(int bitrate, int peakBitrate) = 0;
    /* The parameter sets in Annex B (the same as in key frames); false when closed. */
    virtual bool parameter_sets(std::vector<uint8_t>* annexb) = 0;

    Kind kind() const { return m_kind; }
    const SoftVideoConfig& config() const { return m_config; }
    /* Size actually encoded (the configured size rounded down to even). */
    int coded_width() const { return m_config.width & ~1; }
    int coded_height() const { return m_config.height & ~1; }

    /* Checks a configuration common to both codecs; logs what is wrong. */
    static bool check_config(const SoftVideoConfig& config);
    /* The units of an access unit as assembled here (four-byte start codes)
     * behind four-byte big-endian lengths instead. */
    static void to_length_prefixed(const uint8_t* annexb, size_t size, std::vector<uint8_t>* out);
    /* Peak bitrate to use for `config`: at least the average. */
    static int effective_peak(int bitrate, int peakBitrate) { return peakBitrate > bitrate ? peakBitrate : bitrate; }

protected:
    explicit SoftVideoCodec(Kind kind) : m_kind(kind) {}

    /* Output assembly: every NAL unit behind a four-byte start code, whatever
     * start code (if any) the encoder put before it. */
    void begin_unit() { m_out.clear(); }
    void append_nal(const uint8_t* nal, size_t size);

    Kind m_kind;
    SoftVideoConfig m_config;
    std::vector<uint8_t> m_out;
};

#endif
