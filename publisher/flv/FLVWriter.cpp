#include "flv/FLVWriter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "bitstream/ByteWriter.h"
#include "bitstream/hevc_utils.h"
#include "bitstream/Utils.h"
#include "private_nalu.h"
#include "zrvk_log.h"
#include "zrvk_utils.h"


/* ---- byte helpers ---------------------------------------------------------- */

namespace flv {

const uint32_t frequency_array[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  7350,  0,     0,     0};

size_t put_video_tag_header(uint8_t* out, bool key, bool hevc, bool sequence_header, int64_t composition_ms) {
    const uint8_t codec = hevc ? kCodecH265 : kCodecH264;
    /* frame type (1 key, 2 inter) in the high nibble, codec id in the low one */
    out[0] = uint8_t(((key ? 1 : 2) << 4) | codec);
    out[1] = sequence_header ? 0 : 1;  /* AVC packet type: 0 sequence header, 1 NAL units */
    const int64_t cts = std::clamp<int64_t>(composition_ms, -(1 << 23), (1 << 23) - 1);
    const uint32_t u = uint32_t(cts) & 0xFFFFFF;  /* SI24, two's complement */
    out[2] = uint8_t(u >> 16);
    out[3] = uint8_t(u >> 8);
    out[4] = uint8_t(u);
    return kVideoTagHeaderSize;
}

size_t put_audio_tag_header(uint8_t* out, bool sequence_header) {
    out[0] = kSoundAAC;
    out[1] = sequence_header ? 0 : 1;  /* AAC packet type: 0 AudioSpecificConfig, 1 raw frame */
    return kAudioTagHeaderSize;
}

}  // namespace flv

/* ---- state ------------------------------------------------------------------ */

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kAvccHeaderSize = 11;       /* record bytes besides SPS and PPS */
constexpr size_t kTimeUnitsReserve = 2 * PRIVATE_NALU_TIME_SIZE_H264;     /* local and server time */
constexpr size_t kTimeUnitsReserveHevc = 2 * PRIVATE_NALU_TIME_SIZE_H265;
constexpr size_t kMetaBufferSize = 512;
constexpr size_t kHvccBufferSize = 4096 + FLVWriter::kMaxHevcParamSetsSize;

/* H.265 parameter-set NAL unit types: VPS 32, SPS 33, PPS 34. */
constexpr int kHevcVps = 32, kHevcPps = 34;

inline uint32_t rd32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline int hevc_type(const uint8_t* nal) { return (nal[0] >> 1) & 0x3F; }
inline bool is_hevc_param_set(int type) { return type >= kHevcVps && type <= kHevcPps; }

/* Pause, user data and end of stream: the private units the session sends as
 * Annex-B frames of their own (or in front of a frame). */
inline bool is_hevc_private_header(uint8_t first) { return first == 0x4A || first == 0x52 || first == 0x58; }

/* One NAL unit inside a caller's buffer. */
struct Nal {
    const uint8_t* data;
    size_t size;
};

/* Annex-B units: split at every 00 00 01; a zero byte in front of it belongs
 * to the start code. Bytes before the first start code are not a unit. */
std::vector<Nal> split_annexb(const uint8_t* data, size_t size) {
    std::vector<Nal> out;
    long sc = FLVWriter::find_nal_unit(data, size);
    while (sc >= 0) {
        size_t begin = size_t(sc) + 3;
        long next = FLVWriter::find_nal_unit(data + begin, size - begin);
        size_t end = next < 0 ? size : begin + size_t(next);
        size_t unitEnd = end;
        if (next >= 0 && unitEnd > begin && data[unitEnd - 1] == 0) --unitEnd;
        if (unitEnd > begin) out.push_back({data + begin, unitEnd - begin});
        sc = next < 0 ? -1 : long(end);
    }
    return out;
}

/* Units behind 32-bit big-endian lengths. False when a length runs past the
 * end (the units before it are kept). */
bool split_length_prefixed(const uint8_t* data, size_t size, std::vector<Nal>& out) {
    size_t pos = 0;
    while (size - pos >= 4) {
        uint32_t n = rd32(data + pos);
        pos += 4;
        if (n > size - pos) return false;
        if (n > 0) out.push_back({data + pos, n});
        pos += n;
    }
    return pos == size;
}

/* Whether 32-bit lengths tile the data exactly. */
bool tiles_as_lengths(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 4) {
        uint32_t n = rd32(data + pos);
        if (n > size - pos - 4) return false;
        pos += 4 + n;
    }
    return pos == size;
}

inline size_t start_code_length(const uint8_t* p, size_t size) {
    if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

}  // namespace

struct FLVWriter::State {
    /* header step, per connection */
    bool videoHeadersSent = false;
    bool audioGateOpen = false;      /* audio sequence header sent: audio frames may follow */
    bool metaSent = false;
    bool noVideoNotified = false;    /* headers of an audio-only session went out */

    /* time base: every tag time is relative to it; kept across connections */
    bool timeBaseSet = false;
    int64_t timeBase = 0;            /* may be negative: first dts below 400 ms */
    uint32_t lastVideoTagTime = 0;

    /* parameter sets and decoder configurations */
    Bytes sps, pps;                  /* H.264, without start codes */
    Bytes hevcParamSets;             /* H.265: VPS, SPS, PPS in Annex-B form */
    bool hevcPpsMarker = false;
    bool paramSetsChanged = false;
    Bytes extraRecord;               /* avcC given through set_video_extra (once) */
    Bytes hvcc;                      /* built once from hevcParamSets */
    Bytes asc;                       /* AudioSpecificConfig (once) */
    uint32_t sampleRate = 0;
    uint32_t channelConfig = 0;

    /* current frame */
    std::unique_ptr<uint8_t[]> tag;
    size_t fill = 0;
    bool tsUnitsWritten = false;
    bool hevc = false;
    int frameError = FLV_OK;         /* first refusal while the frame was parsed */

    /* metadata */
    uint32_t width = 0, height = 0;
    int32_t fps = 0;
    bool flag = false;

    /* bounded wait for the AudioSpecificConfig before the video headers */
    uint32_t audioWaitMs = kDefaultAudioConfigWaitMs;
    bool audioWaitStarted = false;
    int64_t audioWaitStart = 0;
    bool audioWaitOver = false;      /* once over, later connections do not wait again */
};

/* ---- construction ----------------------------------------------------------- */

FLVWriter::FLVWriter(const char* path, int fps, bool flag) : m_state(new State) {
    m_state->tag.reset(new uint8_t[kTagBufferSize]);
    m_state->fps = fps;
    m_state->flag = flag;
    if (path && *path) ZLOGW("FLVWriter: local FLV files are not supported, path ignored");
}

FLVWriter::~FLVWriter() = default;

/* ---- default virtual operations ------------------------------------------- */

bool FLVWriter::handshake_done() { return false; }
void FLVWriter::write_header() {}
bool FLVWriter::check_rtmp_link() { return false; }
bool FLVWriter::write_meta_tag(const uint8_t*, size_t) { return false; }
bool FLVWriter::write_video_tag(const uint8_t*, size_t, uint32_t, uint32_t, bool, bool, int) { return false; }
bool FLVWriter::write_audio_tag(const uint8_t*, size_t, uint32_t, bool) { return false; }

/* ---- small helpers on the state (m_mutex held) ------------------------------- */

namespace {

/* avcC from SPS and PPS (each at most 256 bytes, so the record always fits). */
Bytes build_avcc(const Bytes& sps, const Bytes& pps) {
    Bytes rec(kAvccHeaderSize + sps.size() + pps.size());
    ByteWriter w(rec.data(), rec.size());
    w.u8(0x01);                              /* configurationVersion */
    w.bytes(sps.data() + 1, 3);              /* profile, compatibility, level */
    w.u8(0xFF);                              /* 6 reserved bits, lengthSizeMinusOne 3 */
    w.u8(0xE1);                              /* 3 reserved bits, one SPS */
    w.u16(uint16_t(sps.size()));
    w.bytes(sps.data(), sps.size());
    w.u8(0x01);                              /* one PPS */
    w.u16(uint16_t(pps.size()));
    w.bytes(pps.data(), pps.size());
    return rec;
}

/* Decodes sample rate and channel configuration of an AudioSpecificConfig. */
void decode_asc(const Bytes& asc, uint32_t& rate, uint32_t& channels) {
    unsigned index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    rate = flv::frequency_array[index & 15];
    channels = (asc[1] >> 3) & 15;
}

/* Appends one unit behind its 32-bit length; false (nothing written) when it does not fit. */
bool append_unit(uint8_t* buf, size_t& fill, const uint8_t* nal, size_t size) {
    if (size > FLVWriter::kTagBufferSize || fill + 4 + size > FLVWriter::kTagBufferSize) return false;
    ByteWriter w(buf, FLVWriter::kTagBufferSize, fill);
    w.u32(uint32_t(size));
    w.bytes(nal, size);
    fill = w.size();
    return true;
}

}  // namespace

/* ---- configuration ------------------------------------------------------------ */

void FLVWriter::set_video_extra(const void* record, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    State& s = *m_state;
    if (!record || length == 0) {
        ZLOGW("FLVWriter::set_video_extra: empty record");
        return;
    }
    if (!s.extraRecord.empty()) return;  /* set once */
    const uint8_t* r = static_cast<const uint8_t*>(record);

    /* version 1, SPS count at byte 5, SPS length at 6-7, SPS, PPS count, PPS length, PPS */
    if (length < 8 || r[0] != 1 || (r[5] & 0x1F) == 0) {
        ZLOGW("FLVWriter::set_video_extra: not an avcC record (%zu bytes)", length);
        return;
    }
    size_t spsLen = (size_t(r[6]) << 8) | r[7];
    size_t pos = 8;
    if (spsLen < 4 || spsLen > kMaxParamSetSize || spsLen > length - pos || (r[pos] & 0x1F) != 7) {
        ZLOGW("FLVWriter::set_video_extra: SPS of %zu bytes outside the record or invalid", spsLen);
        return;
    }
    s.sps.assign(r + pos, r + pos + spsLen);
    uint32_t w = 0, h = 0;
    Utils::get_width_and_heigth_from_sps(s.sps.data() + 1, int(s.sps.size() - 1), &w, &h);
    if (w && h) {
        s.width = w;
        s.height = h;
    }
    pos += spsLen;
    if (length - pos < 3 || r[pos] == 0) {
        ZLOGW("FLVWriter::set_video_extra: record without PPS");
        return;
    }
    size_t ppsLen = (size_t(r[pos + 1]) << 8) | r[pos + 2];
    pos += 3;
    if (ppsLen == 0 || ppsLen > kMaxParamSetSize || ppsLen > length - pos || (r[pos] & 0x1F) != 8) {
        ZLOGW("FLVWriter::set_video_extra: PPS of %zu bytes outside the record or invalid", ppsLen);
        return;
    }
    s.pps.assign(r + pos, r + pos + ppsLen);
    /* Only a well-formed record counts as given: a broken one does not lock out a good one. */
    s.extraRecord.assign(r, r + length);
}

void FLVWriter::set_audio_extra(const void* asc, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    State& s = *m_state;
    if (!asc || length < 2) {
        ZLOGW("FLVWriter::set_audio_extra: AudioSpecificConfig of %zu bytes refused", asc ? length : 0);
        return;
    }
    if (!s.asc.empty()) return;  /* set once */
    const uint8_t* a = static_cast<const uint8_t*>(asc);
    s.asc.assign(a, a + length);
    decode_asc(s.asc, s.sampleRate, s.channelConfig);
    /* The video headers may already be out (the wait for this ran out). */
    if (s.videoHeadersSent && !s.audioGateOpen && check_rtmp_link() && handshake_done()) {
        ZLOGD("RTMP get audio_sequence");
        write_audio_tag(s.asc.data(), s.asc.size(), 0, true);
        s.audioGateOpen = true;
    }
}

void FLVWriter::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    State& s = *m_state;
    s.videoHeadersSent = false;
    s.audioGateOpen = false;
    s.metaSent = false;
    s.noVideoNotified = false;
    s.fill = 0;
    s.audioWaitStarted = false;
}

bool FLVWriter::no_video_notified() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->noVideoNotified;
}

void FLVWriter::set_audio_config_wait_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->audioWaitMs = ms;
}

uint32_t FLVWriter::audio_config_wait_ms() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->audioWaitMs;
}

long FLVWriter::find_nal_unit(const uint8_t* data, size_t size) {
    if (!data) return -1;
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  /* none of the three bytes can start a match */
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return long(i);
    }
    return -1;
}

/* ---- the frame path (m_mutex held) ---------------------------------------------
 * These are members of an internal helper so that the header can stay free of
 * parsing details. */

struct FLVWriterImpl {
    FLVWriter& w;
    FLVWriter::State& s;

    /* First refusal of a frame wins; logged once per unit. */
    void refuse(int code) {
        if (s.frameError == FLV_OK) s.frameError = code;
    }

    void update_time_base(uint64_t t, uint64_t offset) {
        int64_t candidate = int64_t(t) - int64_t(offset);
        if (!s.timeBaseSet || int64_t(t) < s.timeBase) {
            s.timeBase = candidate;
            s.timeBaseSet = true;
        }
    }

    uint32_t rel(uint64_t t) const {
        int64_t d = int64_t(t) - s.timeBase;
        return d < 0 ? 0 : uint32_t(uint64_t(d));
    }

    /* The local-time unit and, when the server offset is known, the server-time
     * unit, each behind its length, once per tag. */
    bool write_timestamp_info(bool hevc) {
        if (s.tsUnitsWritten) return true;
        const uint64_t now = current_time();
        size_t n = private_nalu_time(s.tag.get() + s.fill, FLVWriter::kTagBufferSize - s.fill, now,
                                     PRIVATE_NALU_LOCAL_TIME, hevc, PRIVATE_NALU_LENGTH_PREFIX);
        if (n == 0) return false;
        s.fill += n;
        int64_t diff = 0;
        if (get_server_local_time_diff(&diff)) {
            n = private_nalu_time(s.tag.get() + s.fill, FLVWriter::kTagBufferSize - s.fill,
                                  uint64_t(int64_t(now) + diff), PRIVATE_NALU_SERVER_TIME, hevc,
                                  PRIVATE_NALU_LENGTH_PREFIX);
            if (n == 0) return false;
            s.fill += n;
        }
        s.tsUnitsWritten = true;
        return true;
    }

    /* A new avcC as key sequence header, for parameter sets that changed mid-stream. */
    void resend_avcc() {
        Bytes rec = build_avcc(s.sps, s.pps);
        ZLOGD("RTMP parameter sets changed, new video sequence header at %u", s.lastVideoTagTime + 1);
        w.write_video_tag(rec.data(), rec.size(), s.lastVideoTagTime + 1, s.lastVideoTagTime + 1, true, true, 0);
    }

    /* One H.264 NAL unit (no start code). True for an IDR slice. */
    bool write_nalu(const uint8_t* nal, size_t size) {
        if (size == 0) return false;
        const int type = nal[0] & 0x1F;
        const bool needTs = type == 5 && !s.tsUnitsWritten;
        if (size > FLVWriter::kTagBufferSize ||
            s.fill + size + 4 + (needTs ? kTimeUnitsReserve : 0) > FLVWriter::kTagBufferSize) {
            ZLOGW("FLVWriter: NAL unit of %zu bytes (type %d) does not fit into the tag buffer", size, type);
            refuse(FLV_ERR_TOO_BIG);
            return false;
        }
        bool key = false;
        if (type == 5) {
            if (needTs && !write_timestamp_info(false)) ZLOGW("FLVWriter: time-stamp units not written");
            key = true;
        } else if (type == 8) {
            if (size > FLVWriter::kMaxParamSetSize) {
                ZLOGW("FLVWriter: PPS of %zu bytes refused", size);
                refuse(FLV_ERR_PARAM_SET);
                return false;
            }
            if (s.pps.size() != size || std::memcmp(s.pps.data(), nal, size) != 0) {
                if (!s.pps.empty()) s.paramSetsChanged = true;
                s.pps.assign(nal, nal + size);
                ZLOGD("RTMP write_nalu got pps");
            }
            if (s.paramSetsChanged && s.lastVideoTagTime != 0 && s.videoHeadersSent && !s.sps.empty()) {
                resend_avcc();
                s.paramSetsChanged = false;
            }
        } else if (type == 7) {
            if (size > FLVWriter::kMaxParamSetSize || size < 4) {
                ZLOGW("FLVWriter: SPS of %zu bytes refused", size);
                refuse(FLV_ERR_PARAM_SET);
                return false;
            }
            ZLOGD("RTMP write_nalu got sps");
            if (s.sps.size() != size || std::memcmp(s.sps.data(), nal, size) != 0) {
                if (!s.sps.empty()) {
                    s.paramSetsChanged = true;
                    ZLOGD("RTMP write_nalu sps changed");
                }
                s.sps.assign(nal, nal + size);
                uint32_t wd = 0, ht = 0;
                Utils::get_width_and_heigth_from_sps(nal + 1, int(size - 1), &wd, &ht);
                if (wd && ht) {
                    s.width = wd;
                    s.height = ht;
                }
            }
        }
        append_unit(s.tag.get(), s.fill, nal, size);  /* fits: checked above */
        return key;
    }

    /* Appends one H.265 unit; refuses (false) when it does not fit. */
    bool append_hevc(const uint8_t* nal, size_t size) {
        if (size == 0) return true;
        if (!append_unit(s.tag.get(), s.fill, nal, size)) {
            ZLOGW("FLVWriter: H.265 NAL unit of %zu bytes does not fit into the tag buffer", size);
            refuse(FLV_ERR_TOO_BIG);
            return false;
        }
        return true;
    }

    /* Stores the parameter sets of an H.265 key frame (once). */
    void store_hevc_param_sets(const uint8_t* data, size_t size, int param_length, const std::vector<Nal>& units) {
        if (!s.hevcParamSets.empty()) return;
        if (param_length > 0) {
            if (size_t(param_length) > size || size_t(param_length) > FLVWriter::kMaxHevcParamSetsSize ||
                start_code_length(data, size) == 0) {
                ZLOGW("FLVWriter: H.265 parameter-set length %d refused (frame of %zu bytes)", param_length, size);
                refuse(FLV_ERR_PARAM_SET);
                return;
            }
            s.hevcParamSets.assign(data, data + param_length);
        } else {
            /* No length given: the frame's own VPS, SPS and PPS, when it has all three. */
            bool seen[3] = {false, false, false};
            Bytes sets;
            for (const Nal& n : units) {
                if (n.size < 2 || !is_hevc_param_set(hevc_type(n.data))) continue;
                if (sets.size() + 4 + n.size > FLVWriter::kMaxHevcParamSetsSize) {
                    ZLOGW("FLVWriter: H.265 parameter sets over %zu bytes refused", FLVWriter::kMaxHevcParamSetsSize);
                    refuse(FLV_ERR_PARAM_SET);
                    return;
                }
                seen[hevc_type(n.data) - kHevcVps] = true;
                static const uint8_t sc[4] = {0, 0, 0, 1};
                sets.insert(sets.end(), sc, sc + 4);
                sets.insert(sets.end(), n.data, n.data + n.size);
            }
            if (!(seen[0] && seen[1] && seen[2])) return;
            s.hevcParamSets.swap(sets);
        }
        s.hevcPpsMarker = true;
    }

    /* One H.265 frame. Returns the key flag. */
    bool write_nalu_hevc(const uint8_t* data, size_t size, int param_length, bool key,
                         const hevc_frame_desc_t* desc) {
        if (size > FLVWriter::kTagBufferSize || size + s.fill + 4 > FLVWriter::kTagBufferSize) {
            ZLOGW("FLVWriter: H.265 frame of %zu bytes does not fit into the tag buffer", size);
            refuse(FLV_ERR_TOO_BIG);
            return false;
        }
        if (start_code_length(data, size) == 0) {
            ZLOGW("FLVWriter: H.265 frame of %zu bytes without start code", size);
            refuse(FLV_ERR_BAD_INPUT);
            return false;
        }
        std::vector<Nal> annexb = split_annexb(data, size);

        /* Private units at the front (pause, user data, end of stream) go out as
         * they are; what follows them is the frame proper. */
        size_t lead = 0;
        for (; lead < annexb.size() && annexb[lead].size >= 2 && is_hevc_private_header(annexb[lead].data[0]); ++lead) {
            ZLOGD("write_nalu_hevc nalu[4]=%u,is_key=%u,tmp_length2=%u,_frame_offset=%llu",
                  unsigned(annexb[lead].data[0]), unsigned(key), unsigned(annexb[lead].size),
                  (unsigned long long)(annexb[lead].data - data));
            if (!append_hevc(annexb[lead].data, annexb[lead].size)) return key;
        }
        if (lead == annexb.size()) return key;  /* nothing but private units */

        /* The frame's units: the descriptor's list, its length-prefixed form, or our own split. */
        std::vector<Nal> units;
        size_t listParamSets = 0;
        bool fromList = false;
        if (desc && desc->nalus && desc->naluCount > 0) {
            fromList = true;
            for (uint32_t i = 0; i < desc->naluCount; ++i) {
                const hevc_nalu_t& e = desc->nalus[i];
                size_t sc = e.data ? start_code_length(e.data, e.size) : 0;
                if (sc == 0 || e.size <= sc) {
                    ZLOGW("FLVWriter: H.265 list entry %u malformed (%u bytes)", i, e.size);
                    refuse(FLV_ERR_BAD_INPUT);
                    continue;
                }
                units.push_back({e.data + sc, e.size - sc});
            }
            while (listParamSets < units.size() && is_hevc_param_set(hevc_type(units[listParamSets].data)))
                ++listParamSets;
        } else if (desc && desc->lengthPrefixed && desc->lengthPrefixedLength > 0) {
            if (!split_length_prefixed(desc->lengthPrefixed, desc->lengthPrefixedLength, units)) {
                ZLOGW("FLVWriter: truncated NAL unit in the length-prefixed H.265 frame (%u bytes)",
                      desc->lengthPrefixedLength);
                refuse(FLV_ERR_BAD_INPUT);
            }
        } else {
            units.assign(annexb.begin() + long(lead), annexb.end());
        }

        if (key) {
            /* The parameter-set length counts from the frame itself, behind any private units. */
            size_t frameStart = size_t(annexb[lead].data - data) - 3;
            if (frameStart > 0 && data[frameStart - 1] == 0) --frameStart;
            store_hevc_param_sets(data + frameStart, size - frameStart, param_length, annexb);
        }
        bool inbandParams = false;
        for (const Nal& n : units) inbandParams |= n.size >= 2 && is_hevc_param_set(hevc_type(n.data));
        const bool writeParams = key && (param_length > 0 || inbandParams);

        if (writeParams) {
            if (fromList && listParamSets > 0) {
                for (size_t i = 0; i < listParamSets; ++i)
                    if (!append_hevc(units[i].data, units[i].size)) return key;
            } else if (desc && desc->paramSets && desc->paramSetsLength > 0) {
                std::vector<Nal> sets;
                if (!split_length_prefixed(desc->paramSets, desc->paramSetsLength, sets)) {
                    ZLOGW("FLVWriter: truncated H.265 parameter sets (%u bytes)", desc->paramSetsLength);
                    refuse(FLV_ERR_BAD_INPUT);
                }
                for (const Nal& n : sets)
                    if (!append_hevc(n.data, n.size)) return key;
            } else {
                for (const Nal& n : units)
                    if (n.size >= 2 && is_hevc_param_set(hevc_type(n.data)) && !append_hevc(n.data, n.size))
                        return key;
            }
        }
        if (key && !s.tsUnitsWritten) {
            if (s.fill + kTimeUnitsReserveHevc > FLVWriter::kTagBufferSize) {
                ZLOGW("FLVWriter: no room for the time-stamp units");
                refuse(FLV_ERR_TOO_BIG);
                return key;
            }
            if (!write_timestamp_info(true)) ZLOGW("FLVWriter: time-stamp units not written");
        }
        for (size_t i = fromList ? listParamSets : 0; i < units.size(); ++i) {
            const Nal& n = units[i];
            if (n.size < 2) {
                refuse(FLV_ERR_BAD_INPUT);
                continue;
            }
            if (is_hevc_param_set(hevc_type(n.data))) continue;
            if (!append_hevc(n.data, n.size)) return key;
        }
        return key;
    }

    /* True while the header step should still wait for an AudioSpecificConfig. */
    bool waiting_for_audio_config(uint64_t dts) {
        if (!s.asc.empty() || s.audioWaitOver) return false;
        if (!s.audioWaitStarted) {
            s.audioWaitStarted = true;
            s.audioWaitStart = int64_t(dts);
        }
        if (int64_t(dts) - s.audioWaitStart >= int64_t(s.audioWaitMs)) {
            ZLOGI("FLVWriter: no AudioSpecificConfig after %u ms, video starts without audio", s.audioWaitMs);
            s.audioWaitOver = true;
            return false;
        }
        return true;
    }

    /* Metadata (once per connection), video sequence header, audio sequence header. */
    bool send_headers(bool fake, bool hevc, uint32_t width, uint32_t height) {
        ZLOGD("RTMP got sps and pps, then get video_sequence");
        Bytes record;
        if (!fake) {
            if (hevc) {
                if (s.hvcc.empty()) {
                    Bytes out(kHvccBufferSize);
                    uint64_t len = 0;
                    int rc = hevc_get_hvcc(out.data(), out.size(), &len, s.hevcParamSets.data(),
                                           int(s.hevcParamSets.size()));
                    if (rc < 0 || len == 0 || len > out.size()) {
                        ZLOGE("FLVWriter: no hvcC record from %zu bytes of parameter sets", s.hevcParamSets.size());
                        s.hevcParamSets.clear();  /* take them again from the next key frame */
                        s.hevcPpsMarker = false;
                        return false;
                    }
                    out.resize(size_t(len));
                    s.hvcc.swap(out);
                }
                record = s.hvcc;
            } else {
                record = build_avcc(s.sps, s.pps);
            }
        }
        if (!s.metaSent) {
            if (hevc || fake || s.width == 0 || s.height == 0) {
                if (width && height) {
                    s.width = width;
                    s.height = height;
                }
            }
            ZLOGD("before video get_meta_info[%d]", s.fps);
            uint8_t meta[kMetaBufferSize];
            int n = Utils::get_meta_info(meta, sizeof meta, s.width, s.height, int(s.sampleRate),
                                         int(s.channelConfig), s.fps, !fake, hevc);
            if (n > 0) w.write_meta_tag(meta, size_t(n));
            s.metaSent = true;
        }
        if (fake)
            s.noVideoNotified = true;
        else
            w.write_video_tag(record.data(), record.size(), 0, 0, true, true, hevc ? 1 : 0);
        if (!s.asc.empty()) {
            w.write_audio_tag(s.asc.data(), s.asc.size(), 0, true);
            s.audioGateOpen = true;
        }
        s.videoHeadersSent = true;
        return true;
    }

    int send_frame(uint64_t dts, uint64_t pts, bool key, bool hevc) {
        if (s.fill == 0) return s.frameError != FLV_OK ? s.frameError : FLV_SKIPPED;
        const uint32_t d = rel(dts);
        const uint32_t p = rel(pts);
        bool ok = w.write_video_tag(s.tag.get(), s.fill, d, p, false, key, hevc ? 1 : 0);
        s.lastVideoTagTime = d;
        s.fill = 0;
        if (s.frameError != FLV_OK) return s.frameError;
        return ok ? FLV_OK : FLV_SKIPPED;
    }

    /* Steps shared by both video entry points. */
    void begin_frame(uint64_t dts, bool hevc) {
        update_time_base(dts, FLVWriter::kFirstVideoTimestampMs);
        s.hevc = hevc;
        s.fill = 0;
        s.tsUnitsWritten = false;
        s.paramSetsChanged = false;
        s.frameError = FLV_OK;
    }

    int annexb(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc, int param_length,
               uint32_t width, uint32_t height, const hevc_frame_desc_t* desc, bool fake) {
        if (!w.check_rtmp_link() || !w.handshake_done()) return FLV_SKIPPED;
        begin_frame(dts, hevc);

        bool keyResult = false;
        if (fake) {
            keyResult = key;
        } else if (hevc) {
            keyResult = write_nalu_hevc(data, length, param_length, key, desc);
        } else {
            if (length < 4) {
                ZLOGW("FLVWriter: H.264 frame of %zu bytes refused", length);
                return FLV_ERR_BAD_INPUT;
            }
            std::vector<Nal> units = split_annexb(data, length);
            if (units.empty()) {
                ZLOGW("FLVWriter: H.264 frame of %zu bytes without NAL units", length);
                return FLV_ERR_BAD_INPUT;
            }
            for (const Nal& n : units) keyResult |= write_nalu(n.data, n.size);
        }

        if (!s.videoHeadersSent) {
            const bool haveParams = fake || (hevc ? !s.hevcParamSets.empty() : (!s.sps.empty() && !s.pps.empty()));
            if (!haveParams || !keyResult || waiting_for_audio_config(dts)) {
                s.fill = 0;
                return s.frameError != FLV_OK ? s.frameError : FLV_SKIPPED;
            }
            if (!send_headers(fake, hevc, width, height)) {
                s.fill = 0;
                return FLV_ERR_PARAM_SET;
            }
        }
        return send_frame(dts, pts, keyResult, hevc);
    }

    int length_prefixed(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                        int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* desc, bool fake) {
        if (!w.check_rtmp_link() || !w.handshake_done()) return FLV_SKIPPED;
        if (length < 5 || !data) {
            ZLOGW("FLVWriter: length-prefixed frame of %zu bytes refused", length);
            return FLV_ERR_BAD_INPUT;
        }
        begin_frame(dts, hevc);
        std::vector<Nal> units;
        if (!split_length_prefixed(data, length, units)) {
            ZLOGW("FLVWriter: truncated NAL unit in a length-prefixed frame of %zu bytes", length);
            refuse(FLV_ERR_BAD_INPUT);
        }
        bool keyResult = false;
        for (const Nal& n : units) keyResult |= write_nalu(n.data, n.size);

        if (!s.videoHeadersSent) {
            if (s.sps.empty() || s.pps.empty()) {
                s.fill = 0;
                return s.frameError != FLV_OK ? s.frameError : FLV_SKIPPED;
            }
            send_headers(fake, false, width, height);
        }
        return send_frame(dts, pts, keyResult, false);
    }

    /* Audio sequence header once the configuration is known and the video headers are out. */
    void open_audio_gate() {
        if (s.audioGateOpen || !s.videoHeadersSent || s.asc.empty()) return;
        ZLOGD("RTMP get audio_sequence");
        w.write_audio_tag(s.asc.data(), s.asc.size(), 0, true);
        s.audioGateOpen = true;
    }

    /* One AAC frame: `header` bytes of ADTS header (0 for a raw frame) in front of the payload. */
    int aac_frame(const uint8_t* data, size_t length, size_t header, uint64_t ts) {
        update_time_base(ts, 0);
        if (!s.audioGateOpen) {
            if (header && s.asc.empty()) {
                /* AudioSpecificConfig from the ADTS header: object type = profile + 1,
                 * sampling-frequency index, channel configuration */
                const uint8_t b2 = data[2], b3 = data[3];
                const uint8_t channels = uint8_t(((b2 & 1) << 2) | (b3 >> 6));
                s.asc = {uint8_t((b2 >> 3) + 8), uint8_t((channels << 3) | ((b2 >> 2) << 7))};
                s.sampleRate = flv::frequency_array[(b2 >> 2) & 15];
                s.channelConfig = channels;
            }
            if (!s.videoHeadersSent) {
                ZLOGD("RTMP get audio_sequence");
                return FLV_SKIPPED;
            }
            open_audio_gate();
            if (!s.audioGateOpen) return FLV_SKIPPED;
        }
        if (length == header) return FLV_SKIPPED;
        return w.write_audio_tag(data + header, length - header, rel(ts), false) ? FLV_OK : FLV_SKIPPED;
    }

    int aac(const uint8_t* data, size_t length, uint64_t ts, bool adts) {
        if (!w.check_rtmp_link() || !w.handshake_done()) return FLV_SKIPPED;
        if (!data || length < 2) {
            ZLOGW("FLVWriter: AAC frame of %zu bytes refused", data ? length : 0);
            return FLV_ERR_BAD_INPUT;
        }
        if (!adts) return aac_frame(data, length, 0, ts);

        /* ADTS: the header length follows protection_absent; a buffer may hold
         * several frames, each of 1,024 samples. */
        int result = FLV_SKIPPED;
        size_t pos = 0;
        for (int i = 0; pos < length; ++i) {
            const uint8_t* f = data + pos;
            const size_t left = length - pos;
            if (left < 2 || f[0] != 0xFF || (f[1] & 0xF0) != 0xF0) {
                ZLOGW("FLVWriter: ADTS sync word missing at byte %zu of %zu", pos, length);
                return i == 0 ? FLV_ERR_BAD_INPUT : result;
            }
            const size_t header = (f[1] & 1) ? 7 : 9;
            if (left < header) {
                if (i == 0) return FLV_SKIPPED;  /* shorter than its header: ignored */
                ZLOGW("FLVWriter: truncated ADTS header at byte %zu of %zu", pos, length);
                return FLV_ERR_BAD_INPUT;
            }
            const size_t frameLen = (size_t(f[3] & 3) << 11) | (size_t(f[4]) << 3) | (f[5] >> 5);
            if (frameLen < header || frameLen > left) {
                ZLOGW("FLVWriter: ADTS frame length %zu does not match the %zu bytes left", frameLen, left);
                return FLV_ERR_BAD_INPUT;
            }
            const uint32_t rate = flv::frequency_array[(f[2] >> 2) & 15];
            const uint64_t t = ts + (rate ? uint64_t(i) * 1024 * 1000 / rate : 0);
            int r = aac_frame(f, frameLen, header, t);
            if (r == FLV_OK || result == FLV_SKIPPED) result = r;
            pos += frameLen;
        }
        return result;
    }
};

/* ---- entry points ------------------------------------------------------------- */

int FLVWriter::write_h264_annexb(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                                 int param_length, uint32_t width, uint32_t height,
                                 const hevc_frame_desc_t* descriptor, bool fake) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!data && !fake) return FLV_ERR_BAD_INPUT;
    FLVWriterImpl impl{*this, *m_state};
    return impl.annexb(data, data ? length : 0, dts, pts, key, hevc, param_length, width, height, descriptor, fake);
}

int FLVWriter::write_h264(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                          int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* descriptor,
                          bool fake) {
    std::lock_guard<std::mutex> lock(m_mutex);
    FLVWriterImpl impl{*this, *m_state};
    /* H.265 frames, the fake frame, and Annex-B data that came here for its
     * 3-byte start code (it does not read as lengths) take the Annex-B path. */
    if (data && (hevc || fake || (start_code_length(data, length) == 3 && !tiles_as_lengths(data, length))))
        return impl.annexb(data, length, dts, pts, key, hevc, param_length, width, height, descriptor, fake);
    return impl.length_prefixed(data, length, dts, pts, key, hevc, param_length, width, height, descriptor, fake);
}

int FLVWriter::write_adts(const uint8_t* data, size_t length, uint64_t ts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    FLVWriterImpl impl{*this, *m_state};
    return impl.aac(data, length, ts, true);
}

int FLVWriter::write_raw_aac(const uint8_t* data, size_t length, uint64_t ts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    FLVWriterImpl impl{*this, *m_state};
    return impl.aac(data, length, ts, false);
}
