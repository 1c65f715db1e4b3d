// libFuzzer target for the pass-through stage of platform-encoded video: any
// sequence of decoder configuration records (avcC / hvcC), raw parameter-set
// units and frames (Annex B with 3- or 4-byte start codes, or
// length-prefixed at the record's length size) on one H.264 or H.265 stage.
// Everything the stage hands on is read in full (ASan checks the bounds): the
// frame, or for H.265 every buffer of the frame descriptor.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "encoder/FakeEncoder.h"
#include "zrvk_log.h"

namespace {

volatile uint8_t g_sink;

void touch(const uint8_t* p, size_t n) {
    if (n > 0 && p == nullptr) __builtin_trap();
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    g_sink = g_sink ^ x;
}

bool g_hevc = false;

bool on_output(void* data, int32_t length, uint64_t, uint64_t, const std::weak_ptr<Object>& context) {
    auto frame = lock_as<H264_context_t>(context);
    if (!frame || frame->isHEVC != g_hevc || length <= 0) __builtin_trap();
    if (!g_hevc) {
        touch(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
        return true;
    }
    const auto* d = static_cast<const hevc_frame_desc_t*>(data);
    if (d->annexbLength != static_cast<uint64_t>(length)) __builtin_trap();
    touch(d->annexb, d->annexbLength);
    touch(d->lengthPrefixed, d->lengthPrefixedLength);
    touch(d->paramSets, d->paramSetsLength);
    if (d->naluCount != 0) __builtin_trap();
    return true;
}

// A frame whose NAL units follow the input's lengths, framed as the input picks.
std::vector<uint8_t> frame_of(FuzzedDataProvider& in) {
    const int framing = in.ConsumeIntegralInRange<int>(0, 3);  // 0 raw, 1 start code 4, 2 start code 3, 3 4-byte length
    if (framing == 0) return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
    std::vector<uint8_t> out;
    for (int units = in.ConsumeIntegralInRange<int>(1, 5); units > 0 && in.remaining_bytes() > 0; --units) {
        std::vector<uint8_t> nal = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
        if (framing == 1) out.insert(out.end(), {0, 0, 0, 1});
        if (framing == 2) out.insert(out.end(), {0, 0, 1});
        if (framing == 3) {
            const uint32_t n = static_cast<uint32_t>(nal.size()) + in.ConsumeIntegralInRange<uint32_t>(0, 2) - 1;
            out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        }
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every log line is still formatted; only the terminal output goes.
    ILog4zManager::getInstance()->setStderrOutput(false);
    ILog4zManager::getInstance()->setLoggerLevel(ZLOG_MAIN_LOGGER, ZLOG_LEVEL_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    g_hevc = in.ConsumeBool();
    auto stage = std::make_shared<FakeEncoder>(true);
    media_settings_t settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.inputVideoFormat = g_hevc ? PUB_VIDEO_H265 : PUB_VIDEO_H264;
    if (!stage->initialize(&settings)) __builtin_trap();
    stage->set_output_cb(&on_output, std::weak_ptr<Object>());

    uint64_t t = 0;
    for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {  // a decoder configuration record, exact size
            std::vector<uint8_t> record = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
            const int before = stage->length_size();
            const int rc = stage->update_avcc_extra_data(record.data(), static_cast<int>(record.size()));
            if (rc != 0 && rc != -1) __builtin_trap();
            if (rc == -1 && stage->length_size() != before) __builtin_trap();  // a refused record changes nothing
            if (stage->length_size() < 1 || stage->length_size() > 4) __builtin_trap();
            break;
        }
        case 1: {  // raw parameter-set units; some absent, some null with a length
            std::vector<uint8_t> units[3];
            void* ptr[3];
            int len[3];
            for (int i = 0; i < 3; ++i) {
                units[i] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
                ptr[i] = units[i].empty() ? nullptr : units[i].data();
                len[i] = static_cast<int>(units[i].size());
                switch (in.ConsumeIntegralInRange<int>(0, 7)) {
                case 0: len[i] = -len[i] - 1; break;            // negative
                case 1: ptr[i] = nullptr; break;                 // null with a length
                default: break;
                }
            }
            const int rc = stage->update_ios_avcc_extra_data(ptr[0], len[0], ptr[1], len[1], ptr[2], len[2]);
            const bool bad = [&] {
                for (int i = 0; i < 3; ++i)
                    if (len[i] < 0 || (len[i] > 0 && ptr[i] == nullptr)) return true;
                return false;
            }();
            if (bad && rc != -1) __builtin_trap();
            if (!bad && rc != 0 && rc != -1) __builtin_trap();
            break;
        }
        default: {
            std::vector<uint8_t> frame = frame_of(in);
            t += in.ConsumeIntegralInRange<uint64_t>(0, 100);
            stage->add(frame.empty() ? nullptr : frame.data(), static_cast<int>(frame.size()), t, t);
            break;
        }
        }
    }
    return 0;
}
