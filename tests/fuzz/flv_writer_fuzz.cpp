// libFuzzer target for FLVWriter's frame parsing: arbitrary bytes as Annex-B
// and length-prefixed H.264, H.265 frames with descriptors whose lengths and
// lists lie, ADTS and raw AAC, and decoder configuration records, in any
// order on one writer. Every payload handed to a tag operation must lie
// inside the writer's tag buffer or the caller's data (ASan checks the reads).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "flv/FLVWriter.h"

namespace {

class Sink : public FLVWriter {
public:
    Sink() : FLVWriter(nullptr, 25, false) {}
    bool handshake_done() override { return true; }
    bool check_rtmp_link() override { return true; }
    bool write_meta_tag(const uint8_t* body, size_t length) override { return touch(body, length); }
    bool write_video_tag(const uint8_t* body, size_t length, uint32_t, uint32_t, bool, bool, int) override {
        return touch(body, length);
    }
    bool write_audio_tag(const uint8_t* body, size_t length, uint32_t, bool) override { return touch(body, length); }

private:
    // Reads every byte, so an out-of-bounds payload shows up under ASan.
    bool touch(const uint8_t* p, size_t n) {
        uint8_t x = 0;
        for (size_t i = 0; i < n; ++i) x ^= p[i];
        m_sink ^= x;
        return true;
    }
    volatile uint8_t m_sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Sink w;
    w.set_audio_config_wait_ms(in.ConsumeIntegralInRange<uint32_t>(0, 2000));
    uint64_t t = in.ConsumeIntegralInRange<uint64_t>(0, 5000);
    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        const int op = in.ConsumeIntegralInRange<int>(0, 7);
        t += in.ConsumeIntegralInRange<uint64_t>(0, 100);
        std::vector<uint8_t> buf = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
        if (in.ConsumeBool() && buf.size() >= 4) {  // give it a start code often enough to get past the checks
            buf[0] = 0;
            buf[1] = 0;
            buf[2] = 0;
            buf[3] = 1;
        }
        const bool key = in.ConsumeBool();
        switch (op) {
        case 0:
            w.write_h264_annexb(buf.data(), buf.size(), t, t, key, false, 0, 0, 0, nullptr, false);
            break;
        case 1:
            w.write_h264(buf.data(), buf.size(), t, t, key, false, 0, 0, 0, nullptr, false);
            break;
        case 2: {
            // H.265 with a descriptor over parts of the same bytes; lengths may lie within the buffer.
            std::vector<uint8_t> lp = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
            std::vector<uint8_t> ps = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
            hevc_nalu_t list[4];
            uint32_t count = 0;
            for (; count < 4 && in.ConsumeBool() && !buf.empty(); ++count) {
                size_t off = in.ConsumeIntegralInRange<size_t>(0, buf.size() - 1);
                list[count].type = in.ConsumeIntegral<uint8_t>();
                list[count].size = uint32_t(in.ConsumeIntegralInRange<size_t>(0, buf.size() - off));
                list[count].data = buf.data() + off;
            }
            hevc_frame_desc_t d{};
            d.annexb = buf.data();
            d.annexbLength = buf.size();
            d.lengthPrefixed = lp.data();
            d.lengthPrefixedLength = uint32_t(lp.size());
            d.nalus = count ? list : nullptr;
            d.naluCount = count;
            d.paramSets = ps.data();
            d.paramSetsLength = uint32_t(ps.size());
            const int paramLength = in.ConsumeIntegralInRange<int>(-8, int(buf.size()) + 8);
            w.write_h264_annexb(buf.data(), buf.size(), t, t, key, true, paramLength, 320, 240,
                                in.ConsumeBool() ? &d : nullptr, false);
            break;
        }
        case 3:
            if (buf.size() >= 2) {
                buf[0] = 0xFF;
                buf[1] |= 0xF0;
            }
            w.write_adts(buf.data(), buf.size(), t);
            break;
        case 4:
            w.write_raw_aac(buf.data(), buf.size(), t);
            break;
        case 5:
            w.set_video_extra(buf.data(), buf.size());
            break;
        case 6:
            w.set_audio_extra(buf.data(), buf.size());
            break;
        case 7: {
            static const uint8_t fake[] = {0, 0, 0, 1, 0x65};
            w.write_h264_annexb(fake, sizeof fake, t, t, true, false, 0, 1, 1, nullptr, true);
            if (in.ConsumeBool()) w.reset();
            break;
        }
        }
    }
    return 0;
}
