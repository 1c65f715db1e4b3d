/* Bounded readers the MP4 recorder applies to incoming frames: the ADTS
 * header in front of an AAC frame, and the NAL units of an Annex-B frame.
 * Both take (pointer, size) and never read outside it. */
#ifndef ZRVK_MP4_RECORD_PARSE_H
#define ZRVK_MP4_RECORD_PARSE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/MP4Recorder2.h"

namespace mp4rec {

struct AdtsHeader {
    size_t headerLength = 0;     /* 7, or 9 with CRC */
    size_t frameLength = 0;      /* header included */
    int objectType = 0;          /* MPEG-4 audio object type (profile + 1) */
    int samplingIndex = 0;
    int sampleRate = 0;
    int channelConfig = 0;
};

enum AdtsResult {
    ADTS_OK = 0,
    ADTS_NOT_ADTS = -1,          /* no sync word: raw AAC */
    ADTS_TRUNCATED = -2,         /* header or frame longer than the data */
    ADTS_INVALID = -3,           /* layer, sampling index or frame length wrong */
    ADTS_UNSUPPORTED = -4        /* several raw data blocks in one frame */
};

/* Parses the ADTS header at the start of data. */
AdtsResult ParseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader* out);

/* Two-byte AudioSpecificConfig for the stream an ADTS header describes. */
std::vector<uint8_t> AudioSpecificConfigFromAdts(const AdtsHeader& h);

/* Sample rate of an AudioSpecificConfig (explicit rates included), 0 when unreadable. */
int SampleRateOfConfig(const uint8_t* config, size_t size);

/* Channel configuration of an AudioSpecificConfig (the field after the
 * first sample rate, as an ADTS header carries it), -1 when unreadable. */
int ChannelConfigOfConfig(const uint8_t* config, size_t size);

/* Splits an Annex-B buffer at its start codes (00 00 01 and 00 00 00 01).
 * Bytes before the first start code are not a unit; a zero byte in front of
 * a 00 00 01 belongs to the next start code. H.264 NAL types. */
std::vector<NaluPacket> SplitAnnexB(const uint8_t* data, size_t size);

}  // namespace mp4rec

#endif
