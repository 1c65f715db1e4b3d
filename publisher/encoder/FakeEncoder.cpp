/*
 * Passes already encoded media through the encoder interface without encoding it. add() sends AAC
 * to add_audio() and video to add_h264() or add_h265(), which convert the NAL unit layout where
 * needed, detect key frames and attach a context. The update methods store the parameter sets and
 * the NAL length size used for that conversion; they depend on the video format set by
 * initialize(), so they have to come after it. For audio with a recorder, initialize() also opens
 * a temporary AAC encoder just to derive the AudioSpecificConfig.
 */
#include "encoder/FakeEncoder.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}
#include <fdk-aac/aacenc_lib.h>

#include "bitstream/hevc_utils.h"
#include "zrvk_log.h"

// Converts Annex B to NAL units behind 4-byte lengths. *size is the input length on entry and the
// output length on return; add_h265() frees the buffer through AvBuffer.
extern "C" int ff_avc_parse_nal_units_buf(const uint8_t* buf_in, uint8_t** buf, int* size);

namespace {

// Frees an av_malloc'd buffer at scope end.
struct AvBuffer {
    uint8_t* p = nullptr;
    // av_free accepts null, so a conversion that never allocated needs no special case.
    ~AvBuffer() { av_free(p); }
};

// Closes the temporary AAC encoder at scope end.
struct AacHandle {
    HANDLE_AACENCODER h = nullptr;
    ~AacHandle() {
        if (h) {
            aacEncClose(&h);
        }
    }
};

// Writes the most significant byte first, as a NAL length field requires: 300 becomes 00 00 01 2C.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

FakeEncoder::FakeEncoder(bool video) : m_video(video) {}

FakeEncoder::~FakeEncoder() {
    free_param_sets();
}

void FakeEncoder::free_param_sets() {
    // av_freep also nulls the pointers, which the add methods test to see whether parameter sets
    // exist. m_length_size is left alone because both update paths set it themselves.
    av_freep(&m_paramSets);
    av_freep(&m_paramSetsPrefixed);
    m_paramSetsLength = 0;
    m_ppsOffset = -1;
}

int FakeEncoder::get_extra(uint8_t* buffer, int size) {
    (void)buffer;
    (void)size;
    return -1;
}

bool FakeEncoder::initialize(const media_settings_t* settings) {
    if (settings == nullptr) {
        return false;
    }
    m_inputVideoFormat = settings->inputVideoFormat;
    if (m_video) {
        return true;
    }
    auto session = lock_as<IEncoderSession>(m_context);
    if (!session) {
        ZLOGW("can't continue because there is no Publisher");
        return true;
    }
    // A missing session or recorder is no error: the configuration is needed only for recording,
    // and frames can pass through without it.
    if (!session->HasRecorder()) {
        return true;
    }

    // The recorder needs the AudioSpecificConfig of the incoming AAC; the
    // platform encoder does not report one, so derive it for the settings.
    static const char* fn = "initialize";
    AacHandle enc;
    const int channels = settings->channels;
    // 0 lets the library choose its maximum. The test keeps a negative count from turning into a
    // huge UINT; the range check further down still refuses it.
    if (aacEncOpen(&enc.h, 0, channels > 0 ? static_cast<UINT>(channels) : 0) != AACENC_OK) {
        ZLOGE("%s: Unable to open encoder", fn);
        return false;
    }
    // Object type 2 is AAC-LC, so the derived configuration fits the incoming stream only when
    // that is AAC-LC with the same sample rate and channel count.
    if (aacEncoder_SetParam(enc.h, AACENC_AOT, 2) != AACENC_OK) {
        ZLOGE("%s: Unable to set the AOT", fn);
        return false;
    }
    if (aacEncoder_SetParam(enc.h, AACENC_SAMPLERATE, static_cast<UINT>(settings->sampleRate)) != AACENC_OK) {
        ZLOGE("%s: Unable to set the sample rate", fn);
        return false;
    }
    if (channels < 1 || channels > 6) {
        ZLOGE("%s: Unsupported channels %d", fn, channels);
        return false;
    }
    // Channel modes 1..6 carry the channel count as their value.
    if (aacEncoder_SetParam(enc.h, AACENC_CHANNELMODE, static_cast<UINT>(channels)) != AACENC_OK) {
        ZLOGE("%s: Unable to set the channel mode", fn);
        return false;
    }
    if (aacEncoder_SetParam(enc.h, AACENC_CHANNELORDER, 0) != AACENC_OK) {
        ZLOGE("%s: Unable to set the wav channel order\n", fn);
        return false;
    }
    if (aacEncoder_SetParam(enc.h, AACENC_BITRATEMODE, 0) != AACENC_OK) {
        ZLOGE("%s: Unable to set the CBR bitrate mode", fn);
        return false;
    }
    if (aacEncoder_SetParam(enc.h, AACENC_BITRATE, static_cast<UINT>(settings->audioBitrate)) != AACENC_OK) {
        ZLOGE("%s: Unable to set bitrate (%d bps)\n", fn, settings->audioBitrate);
        return false;
    }
    if (aacEncoder_SetParam(enc.h, AACENC_TRANSMUX, TT_MP4_ADTS) != AACENC_OK) {
        ZLOGE("%s: Unable to set the ADTS transmux", fn);
        return false;
    }
    // Makes the library apply the parameters, so that aacEncInfo can report the resulting
    // configuration. No PCM is ever fed to this handle.
    if (aacEncEncode(enc.h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        ZLOGE("%s: Unable to initialize the encoder", fn);
        return false;
    }
    AACENC_InfoStruct info;
    std::memset(&info, 0, sizeof(info));
    if (aacEncInfo(enc.h, &info) != AACENC_OK) {
        ZLOGE("%s: Unable to get the encoder info", fn);
        return false;
    }
    // confBuf is a fixed array inside info, so a length beyond it would make the session read past
    // its end.
    if (info.confSize == 0 || info.confSize > sizeof(info.confBuf)) {
        ZLOGE("%s: Unable to get ASC", fn);
        return false;
    }
    session->SetAudioSpecificConfig(info.confBuf, static_cast<int>(info.confSize));
    return true;
}

bool FakeEncoder::add(void* data, int length, uint64_t pts, uint64_t dts) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    if (!m_video) {
        return add_audio(bytes, length, pts, dts);
    }
    if (bytes == nullptr || length <= 0) {
        ZLOGW("%s: FakeEncoder::add empty video frame", __FUNCTION__);
        return false;
    }
    switch (m_inputVideoFormat) {
    case PUB_VIDEO_H264:
        return add_h264(bytes, length, pts, dts);
    case PUB_VIDEO_H265:
        return add_h265(bytes, length, pts, dts);
    default:
        ZLOGI("%s: FakeEncoder::add m_inputVideoFormat=%d", __FUNCTION__, m_inputVideoFormat);
        // Other formats go out untouched with an empty context, so the receiver learns nothing
        // about key frames here.
        return output(data, length, pts, dts, std::weak_ptr<Object>());
    }
}

// A 4-byte start code means Annex B (a one-byte NAL unit is meaningless).
// A 3-byte one is ambiguous: 00 00 01 xx is also the length of a unit of
// 256-511 bytes behind a 4-byte length, so a frame whose lengths tile it
// exactly is taken as length-prefixed.
bool FakeEncoder::is_annexb(const uint8_t* data, int length) const {
    int sc = annexb_startcode_len(data, static_cast<size_t>(length));
    if (sc == 4) {
        return true;
    }
    if (sc == 3) {
        // With 4-byte lengths, a 304-byte frame that begins 00 00 01 2C holds exactly one 300-byte
        // unit, so it counts as length-prefixed although it seems to begin with a start code.
        return !nal_is_length_prefixed(data, static_cast<size_t>(length), m_length_size);
    }
    return false;
}

bool FakeEncoder::add_h264(uint8_t* data, int length, uint64_t pts, uint64_t dts) {
    AvBuffer converted;
    uint8_t* frame = data;
    int frameLength = length;
    bool annexb = is_annexb(data, length);

    // Without stored parameter sets a length-prefixed frame is not converted: it goes out as it
    // came, and the key test below walks it by its lengths.
    if (!annexb && m_paramSets != nullptr) {
        int convertedLength = 0;
        int ret = h264_mp42annexb_filter(data, length, &converted.p, &convertedLength, m_length_size, m_paramSets,
                                         m_paramSetsLength, m_ppsOffset);
        if (ret != 1) {
            ZLOGI("%s: FakeEncoder::add add h264_mp42annexb_filter ret= %d", __FUNCTION__, ret);
            // Handing on length-prefixed bytes as Annex B would corrupt the stream.
            return false;
        }
        // frame now points into converted, which is freed when this method returns; a receiver
        // that keeps the data beyond the callback must copy it.
        frame = converted.p;
        frameLength = convertedLength;
        annexb = true;
    }
    // The search must match the layout that frame has by now: start codes after a conversion,
    // length fields otherwise.
    bool key = annexb ? annexb_frame_is_key(frame, static_cast<size_t>(frameLength), 0) != 0
                      : length_prefixed_frame_is_key(frame, static_cast<size_t>(frameLength), m_length_size, 0) != 0;
    auto context = std::make_shared<H264_context_t>(m_context, key, false, 0);
    return output(frame, frameLength, pts, dts, context);
}

bool FakeEncoder::add_h265(uint8_t* data, int length, uint64_t pts, uint64_t dts) {
    AvBuffer annexbBuf;
    AvBuffer prefixedBuf;
    // Carries the frame in both layouts. One is the caller's buffer, the other is made here and
    // owned by an AvBuffer, so the descriptor and its pointers are valid only during the output()
    // call.
    hevc_frame_desc_t desc;
    std::memset(&desc, 0, sizeof(desc));
    bool key = false;

    if (!is_annexb(data, length)) {
        int annexbLength = 0;
        int isKey = 0;
        int ret = hevc_mp42annexb_filter(data, length, &annexbBuf.p, &annexbLength, m_length_size, m_paramSets,
                                         m_paramSetsLength, &isKey);
        if (ret != 1) {
            ZLOGI("%s: FakeEncoder::add hevc_mp42annexb_filter ret= %d", __FUNCTION__, ret);
            return false;
        }
        key = isKey != 0;
        desc.annexb = annexbBuf.p;
        desc.annexbLength = static_cast<uint64_t>(annexbLength);
        desc.lengthPrefixed = data;
        desc.lengthPrefixedLength = static_cast<uint32_t>(length);
        // Only update_ios_avcc_extra_data() fills the prefixed copy; after
        // update_avcc_extra_data() it is null and desc.paramSets stays null. One length serves
        // both copies because a start code and a length field take 4 bytes each.
        if (m_paramSetsPrefixed != nullptr) {
            desc.paramSets = m_paramSetsPrefixed;
            desc.paramSetsLength = static_cast<uint32_t>(m_paramSetsLength);
        }
    } else {
        key = annexb_frame_is_key(data, static_cast<size_t>(length), 1) != 0;
        // Goes in as the Annex B size and comes back as the converted size. The two can differ,
        // since a 3-byte start code becomes a 4-byte length.
        int prefixedLength = length;
        if (ff_avc_parse_nal_units_buf(data, &prefixedBuf.p, &prefixedLength) < 0 || prefixedBuf.p == nullptr) {
            ZLOGI("%s: FakeEncoder::add ff_avc_parse_nal_units_buf failed", __FUNCTION__);
            return false;
        }
        desc.annexb = data;
        desc.annexbLength = static_cast<uint64_t>(length);
        desc.lengthPrefixed = prefixedBuf.p;
        desc.lengthPrefixedLength = static_cast<uint32_t>(prefixedLength);
    }
    auto context = std::make_shared<H264_context_t>(m_context, key, true, m_paramSetsLength);
    // The data pointer is the descriptor, not the bitstream, while the length is that of the Annex
    // B data. A receiver must therefore read H.265 output as hevc_frame_desc_t, unlike that of
    // add_h264().
    return output(&desc, static_cast<int32_t>(desc.annexbLength), pts, dts, context);
}

bool FakeEncoder::add_audio(uint8_t* data, int length, uint64_t pts, uint64_t dts) {
    auto context = std::make_shared<AudioContext>(m_context, true);
    // The session gets the AAC frame before the output callback does. If the session is gone, this
    // step is skipped and the frame still goes to output().
    if (auto session = lock_as<IEncoderSession>(m_context)) {
        session->EncodedFrameCB(EFRAME_AAC, data, length, pts);
    }
    return output(data, length, pts, dts, context);
}

int FakeEncoder::update_avcc_extra_data(void* record, int length) {
    const uint8_t* rec = static_cast<const uint8_t*>(record);
    uint8_t* ps = nullptr;
    int psLength = 0;
    int ppsOffset = -1;
    int lengthSize;

    if (m_inputVideoFormat == PUB_VIDEO_H265) {
        // Both parsers return the size of the NAL length field, so 0 or less means failure. For
        // H.265 ppsOffset keeps its -1.
        lengthSize = hevc_extradata2annexb(rec, length, &ps, &psLength);
        if (lengthSize <= 0) {
            ZLOGI("%s: FakeEncoder::add update_avcc_extra_data V_CODEC_ID_HEVC m_length_size<= 0", __FUNCTION__);
            return -1;
        }
    } else if (m_inputVideoFormat == PUB_VIDEO_H264) {
        lengthSize = h264_extradata2annexb(rec, length, &ps, &psLength, &ppsOffset);
        if (lengthSize <= 0) {
            ZLOGI("%s: FakeEncoder::add update_avcc_extra_data V_CODEC_ID_H264 m_length_size<= 0", __FUNCTION__);
            return -1;
        }
    } else {
        return 0;
    }
    // The old sets are dropped only after the new record has parsed, so a bad record leaves the
    // previous ones in force. This object takes over ps and frees it in free_param_sets().
    free_param_sets();
    m_paramSets = ps;
    m_paramSetsLength = psLength;
    m_ppsOffset = ppsOffset;
    m_length_size = lengthSize;
    return 0;
}

int FakeEncoder::update_ios_avcc_extra_data(void* sps, int sps_len, void* pps, int pps_len, void* vps, int vps_len) {
    ZLOGI("%s: FakeEncoder::add update_ios_avcc_extra_data m_inputVideoFormat=%d sps_len=%d,pps_len=%d", __FUNCTION__,
          m_inputVideoFormat, sps_len, pps_len);
    // A null pointer with length 0 is accepted and stands for an absent unit; only a positive
    // length needs data behind it.
    if (sps_len < 0 || pps_len < 0 || vps_len < 0 || (sps_len > 0 && sps == nullptr) ||
        (pps_len > 0 && pps == nullptr) || (vps_len > 0 && vps == nullptr)) {
        ZLOGW("%s: FakeEncoder::add update_ios_avcc_extra_data bad arguments", __FUNCTION__);
        return -1;
    }

    if (m_inputVideoFormat == PUB_VIDEO_H265) {
        if (vps_len == 0 || sps_len == 0 || pps_len == 0) {
            ZLOGI("%s: FakeEncoder::add update_ios_avcc_extra_data V_CODEC_ID_HEVC vps_len=%d,sps_len=%d,pps_len=%d",
                  __FUNCTION__, vps_len, sps_len, pps_len);
        }
        // The 12 covers a 4-byte prefix for each of three units: lengths 24, 40 and 7 give 83. The
        // sum is 64-bit so that it cannot overflow before the limit is checked.
        const int64_t total = static_cast<int64_t>(vps_len) + sps_len + pps_len + 12;
        if (total > INT_MAX - ZRVK_NAL_PADDING) {
            ZLOGW("%s: FakeEncoder::add update_ios_avcc_extra_data parameter sets too large", __FUNCTION__);
            return -1;
        }
        // The extra ZRVK_NAL_PADDING bytes stay zero and are not counted in m_paramSetsLength.
        uint8_t* annexb = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(total) + ZRVK_NAL_PADDING));
        uint8_t* prefixed = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(total) + ZRVK_NAL_PADDING));
        if (annexb == nullptr || prefixed == nullptr) {
            av_free(annexb);
            av_free(prefixed);
            return -1;
        }
        const struct {
            const void* data;
            int len;
        } units[3] = {{vps, vps_len}, {sps, sps_len}, {pps, pps_len}};
        // One offset serves both buffers, as their prefixes are equally long. For units of 24, 40
        // and 7 bytes it goes 28, 72, 83; an absent unit leaves it unchanged, so it can end below
        // total.
        size_t pos = 0;
        for (const auto& u : units) {
            // An absent unit is left out rather than written as an empty one.
            if (u.len == 0) {
                continue;
            }
            static const uint8_t startCode[4] = {0, 0, 0, 1};
            std::memcpy(annexb + pos, startCode, 4);
            put_be32(prefixed + pos, static_cast<uint32_t>(u.len));
            std::memcpy(annexb + pos + 4, u.data, static_cast<size_t>(u.len));
            std::memcpy(prefixed + pos + 4, u.data, static_cast<size_t>(u.len));
            pos += 4 + static_cast<size_t>(u.len);
        }
        // Comes after both new buffers are filled, so a failed allocation above keeps the old
        // sets. It also resets m_ppsOffset to -1.
        free_param_sets();
        m_paramSets = annexb;
        m_paramSetsPrefixed = prefixed;
        m_paramSetsLength = static_cast<int32_t>(pos);
        m_length_size = 4;
        return 0;
    }

    if (m_inputVideoFormat == PUB_VIDEO_H264) {
        // avcC: version, profile, compatibility, level, 4-byte lengths, one
        // SPS, its length and bytes, one PPS, its length and bytes.
        uint8_t record[512];
        // If the SPS is too short or the sets do not fit, just this one-byte record is handed on
        // and the parser's answer becomes the result.
        int length = 1;
        record[0] = 1;
        const uint8_t* s = static_cast<const uint8_t*>(sps);
        // The 11 counts the fixed bytes: six before the SPS length, two for that length, one PPS
        // count and two for the PPS length. A 25-byte SPS with a 4-byte PPS gives a record of 40.
        // At least 4 SPS bytes are needed because s[1] to s[3] are read.
        if (sps_len >= 4 && static_cast<int64_t>(sps_len) + pps_len + 11 <= 511) {
            size_t p = 0;
            record[p++] = 1;
            // s[0] is the NAL header, so profile, compatibility and level are the three bytes
            // after it.
            record[p++] = s[1];
            record[p++] = s[2];
            record[p++] = s[3];
            // The low two bits hold the length size minus one, so 3 means 4-byte lengths; the
            // upper six are reserved ones. In the next byte, 0xE1 is three reserved ones and an
            // SPS count of 1.
            record[p++] = 0xFF;
            record[p++] = 0xE1;
            record[p++] = static_cast<uint8_t>(sps_len >> 8);
            record[p++] = static_cast<uint8_t>(sps_len);
            std::memcpy(record + p, sps, static_cast<size_t>(sps_len));
            p += static_cast<size_t>(sps_len);
            record[p++] = 1;
            record[p++] = static_cast<uint8_t>(pps_len >> 8);
            record[p++] = static_cast<uint8_t>(pps_len);
            if (pps_len > 0) {
                std::memcpy(record + p, pps, static_cast<size_t>(pps_len));
            }
            p += static_cast<size_t>(pps_len);
            length = static_cast<int>(p);
        }
        // Going through the avcC parser stores the sets, m_ppsOffset and the length size just as
        // for a record supplied by the caller.
        return update_avcc_extra_data(record, length);
    }
    return 0;
}
