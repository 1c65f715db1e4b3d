#include "record/mp4_record_parse.h"

namespace mp4rec {

namespace {
const int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000, 7350};
}

AdtsResult ParseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader* out) {
    if (!data || size < 2 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) return ADTS_NOT_ADTS;
    if (size < 7) return ADTS_TRUNCATED;
    if (data[1] & 0x06) return ADTS_INVALID;                 /* layer must be 0 */
    bool protectionAbsent = data[1] & 0x01;
    AdtsHeader h;
    h.headerLength = protectionAbsent ? 7 : 9;
    h.objectType = ((data[2] >> 6) & 0x03) + 1;
    h.samplingIndex = (data[2] >> 2) & 0x0F;
    h.channelConfig = ((data[2] & 0x01) << 2) | ((data[3] >> 6) & 0x03);
    h.frameLength = (static_cast<size_t>(data[3] & 0x03) << 11) | (static_cast<size_t>(data[4]) << 3) |
                    (data[5] >> 5);
    int rawBlocks = data[6] & 0x03;
    if (h.samplingIndex >= 13) return ADTS_INVALID;
    h.sampleRate = kSampleRates[h.samplingIndex];
    if (h.frameLength < h.headerLength) return ADTS_INVALID;
    if (size < h.headerLength || h.frameLength > size) return ADTS_TRUNCATED;
    if (rawBlocks != 0) return ADTS_UNSUPPORTED;
    if (out) *out = h;
    return ADTS_OK;
}

std::vector<uint8_t> AudioSpecificConfigFromAdts(const AdtsHeader& h) {
    uint32_t v = (static_cast<uint32_t>(h.objectType) << 11) | (static_cast<uint32_t>(h.samplingIndex) << 7) |
                 (static_cast<uint32_t>(h.channelConfig) << 3);
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

int SampleRateOfConfig(const uint8_t* config, size_t size) {
    if (!config || size < 2) return 0;
    int objectType = config[0] >> 3;
    int bit = 5;
    if (objectType == 31) {
        if (size < 3) return 0;
        bit = 11;
    }
    auto bits = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) {
            size_t byte = static_cast<size_t>(bit) / 8;
            if (byte >= size) return static_cast<uint32_t>(-1);
            v = (v << 1) | ((config[byte] >> (7 - bit % 8)) & 1);
        }
        return v;
    };
    uint32_t index = bits(4);
    if (index == static_cast<uint32_t>(-1)) return 0;
    if (index < 13) return kSampleRates[index];
    if (index == 15) {
        uint32_t rate = bits(24);
        return rate == static_cast<uint32_t>(-1) ? 0 : static_cast<int>(rate);
    }
    return 0;
}

int ChannelConfigOfConfig(const uint8_t* config, size_t size) {
    if (!config || size < 2) return -1;
    /* object type: 5 bits, or 5 + 6 with the escape value 31 */
    size_t bit = (config[0] >> 3) == 31 ? 11 : 5;
    auto bits = [&](int n) {
        int v = 0;
        for (int i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= size) return -1;
            v = (v << 1) | ((config[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return v;
    };
    int index = bits(4);
    if (index < 0) return -1;
    if (index == 15 && bits(24) < 0) return -1;
    return bits(4);
}

std::vector<NaluPacket> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NaluPacket> units;
    if (!data) return units;
    /* a start code always ends in 01, so a zero byte in front of one can
     * only be the previous unit's trailing byte or the long form's first */
    size_t i = 0;
    NaluPacket* open = nullptr;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            if (open) {
                /* the previous unit ends at this start code */
                open->length = static_cast<size_t>(data + start - open->data);
            }
            NaluPacket p;
            p.data = data + start;
            p.startCodeLength = static_cast<int>(i + 3 - start);
            p.length = 0;
            p.type = (i + 3 < size) ? (data[i + 3] & 0x1F) : 0;
            units.push_back(p);
            open = &units.back();
            i += 3;
            continue;
        }
        ++i;
    }
    if (open) open->length = static_cast<size_t>(data + size - open->data);
    return units;
}

}  // namespace mp4rec
