// The recorder's readers on arbitrary bytes: the ADTS header, the Annex-B
// splitter, the AudioSpecificConfig rate and channels, and the whole NAL-unit analysis
// (SPS parsing, track creation, sample building) of a recorder writing to
// /dev/null.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "record/mp4_record_parse.h"
#include "record/MP4Recorder2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mp4rec::AdtsHeader h;
    if (mp4rec::ParseAdtsHeader(data, size, &h) == mp4rec::ADTS_OK) {
        if (h.frameLength > size || h.headerLength > h.frameLength) __builtin_trap();
        std::vector<uint8_t> asc = mp4rec::AudioSpecificConfigFromAdts(h);
        if (mp4rec::SampleRateOfConfig(asc.data(), asc.size()) != h.sampleRate) __builtin_trap();
        if (mp4rec::ChannelConfigOfConfig(asc.data(), asc.size()) != h.channelConfig) __builtin_trap();
    }
    mp4rec::SampleRateOfConfig(data, size);
    mp4rec::ChannelConfigOfConfig(data, size);

    std::vector<NaluPacket> units = mp4rec::SplitAnnexB(data, size);
    for (const NaluPacket& u : units) {
        if (u.data < data || u.data + u.length > data + size) __builtin_trap();
    }

    MP4Recorder2 rec("/dev/null", std::weak_ptr<Object>());
    for (const NaluPacket& u : units) rec.NaluAnaly(u);
    // the same bytes as a key frame, an inter frame and an audio frame, through the writer thread
    rec.WriteData(data, size, true, true, 40, 40, false, 0, 16, 16);
    rec.WriteData(data, size, true, false, 80, 80, false, 0, 16, 16);
    rec.WriteData(data, size, false, false, 40, 0, false, 0, 0, 0);
    rec.WriteData(data, size, false, false, 63, 0, false, 0, 0, 0);
    rec.Stop();
    return 0;
}
