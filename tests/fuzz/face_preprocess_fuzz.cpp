// libFuzzer target for face preprocessing and the engine's detect calls.
// A frame of fuzzed format, size and rotation in a buffer of exactly the
// bytes the interface documents (so ASan sees any read past it; an odd
// 4:2:0 frame gets the bytes a real one would have, and must be refused
// without a read), through PreprocessCPU::process with the engine's two
// requests or fuzzed ones, and through detect and detectpic of one handle
// made with handler doubles at start-up (every feature initialised).
// Checked: one image per request, of the requested kind, never above the
// size limit, none for a refused frame; the engine's BGR and grey images of
// a frame have one size; detect and detectpic answer 0 with 0 to 5 faces.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "face_doubles.h"
#include "preprocess/PreprocessCPU.h"
#include "test_util.h"
#include "zr_human_action.h"
#include "zrvk_log.h"

namespace {

ZR_Threadparam* g_handle = nullptr;

void check(bool ok) {
    if (!ok) std::abort();
}

// The bytes the interface documents for a frame; odd 4:2:0 frames and bad
// sizes are refused, so they get what such a frame would really carry.
size_t documented_bytes(int f, int w, int h, bool* accepted) {
    *accepted = false;
    if (w < 1 || h < 1 || w > 16384 || h > 16384) return 16;
    const size_t px = size_t(w) * size_t(h);
    switch (f) {
    case ZR_PIX_FMT_GRAY: *accepted = true; return px;
    case ZR_PIX_FMT_YUV420P:
    case ZR_PIX_FMT_NV12:
    case ZR_PIX_FMT_NV21:
        if (w % 2 == 0 && h % 2 == 0) {
            *accepted = true;
            return px * 3 / 2;
        }
        return px + 2 * (size_t(w + 1) / 2) * (size_t(h + 1) / 2);
    case ZR_PIX_FMT_BGRA:
    case ZR_PIX_FMT_RGBA: *accepted = true; return px * 4;
    case ZR_PIX_FMT_BGR: *accepted = true; return px * 3;
    default: return 16;
    }
}

// Mostly small sizes, sometimes large ones and the limits.
int dimension(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return in.ConsumeIntegralInRange<int>(-2, 3);
    case 1: return in.ConsumeBool() ? 16384 : 16385;
    case 2: return in.ConsumeIntegralInRange<int>(64, 2048);
    case 3: return in.ConsumeBool() ? INT_MIN : INT_MAX;
    default: return in.ConsumeIntegralInRange<int>(1, 64);
    }
}

zr_preprocess_param fuzzed_request(FuzzedDataProvider& in, int rotation) {
    zr_preprocess_param r;
    r.rotation = in.ConsumeBool() ? rotation : in.ConsumeIntegralInRange<int>(-1, 4);
    const int formats[] = {ZR_PIX_FMT_BGR, ZR_PIX_FMT_GRAY, ZR_PIX_FMT_BGR, ZR_PIX_FMT_GRAY, ZR_PIX_FMT_BGRA};
    r.format = formats[in.ConsumeIntegralInRange<int>(0, 4)];
    r.resize_mode = in.ConsumeIntegralInRange<int>(-1, 2);
    r.target_side = in.ConsumeBool() ? 320 : in.ConsumeIntegralInRange<int>(-1, 700);
    return r;
}

void run_process(const std::vector<uint8_t>& frame, int f, int w, int h, int rotation, bool accepted,
                 FuzzedDataProvider& in) {
    std::vector<zr_preprocess_param> requests;
    const bool engine = in.ConsumeBool();
    if (engine) {
        zr_preprocess_param colour, grey;
        colour.rotation = grey.rotation = rotation;
        colour.format = ZR_PIX_FMT_BGR;
        grey.format = ZR_PIX_FMT_GRAY;
        requests = {colour, grey};
    } else {
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i) requests.push_back(fuzzed_request(in, rotation));
    }
    visual_parsing::PreprocessCPU p;
    std::vector<cv::Mat> out;
    const int code = p.process(frame.data(), w, h, f, requests, &out);
    bool bad_format = requests.empty();
    for (const zr_preprocess_param& r : requests) bad_format |= r.format != ZR_PIX_FMT_BGR && r.format != ZR_PIX_FMT_GRAY;
    if (bad_format) {
        check(code == -2 && out.empty());
        return;
    }
    check(code == (accepted ? 0 : -1));
    check(out.size() == requests.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const cv::Mat& m = out[i];
        if (!accepted) check(m.empty());
        if (m.empty()) continue;
        check(m.type() == (requests[i].format == ZR_PIX_FMT_BGR ? CV_8UC3 : CV_8UC1));
        check(m.cols >= 1 && m.rows >= 1 && m.cols <= ZR_MAX_IMAGE_SIDE && m.rows <= ZR_MAX_IMAGE_SIDE);
    }
    if (engine && accepted) {
        check(!out[1].empty());
        check(f == ZR_PIX_FMT_GRAY ? out[0].empty() : out[0].size() == out[1].size());
    }
}

void run_engine(const std::vector<uint8_t>& frame, int f, int w, int h, int rotation, bool still) {
    zr_detect_config c{};
    c.frame_id = 1;
    zr_mobile_result r;
    const int32_t code = still ? zr_mobile_human_action_detectpic(g_handle, frame.data(), f, w, h, 8, rotation, &c, &r)
                               : zr_mobile_human_action_detect(g_handle, frame.data(), f, w, h, 8, rotation, &c, &r);
    check(code == 0);
    check(r.face_count >= 0 && r.face_count <= ZR_MAX_FACES);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ILog4zManager::getInstance()->setStderrOutput(false);
    // Lives as long as the process: the handle keeps its doubles.
    static facetest::FaceDoubles doubles;
    static testutil::TempDir models("zrvk-face-fuzz");
    if (!facetest::write_model_folder(models.path())) std::abort();
    if (zr_mobile_human_action_create(&g_handle) != 0 ||
        zr_mobile_human_action_init(g_handle, models.path().c_str(), ZR_FEATURE_ALL) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int f = in.ConsumeIntegralInRange<int>(-1, 7);
    int w = dimension(in), h = dimension(in);
    const int rotation = in.ConsumeIntegralInRange<int>(-1, 5);
    const int path = in.ConsumeIntegralInRange<int>(0, 2);
    // Keep frames below 1 M pixels (fast runs); the limits stay reachable on one side.
    if (w > 0 && h > 0 && int64_t(w) * h > (int64_t(1) << 20)) h = std::max(1, int((int64_t(1) << 20) / w));
    bool accepted = false;
    const size_t bytes = documented_bytes(f, w, h, &accepted);
    std::vector<uint8_t> frame(bytes);
    const std::vector<uint8_t> fill = in.ConsumeRemainingBytes<uint8_t>();
    for (size_t i = 0; i < frame.size() && !fill.empty(); ++i) frame[i] = fill[i % fill.size()];
    check(visual_parsing::image_bytes(f, w, h) == (accepted ? bytes : 0));

    FuzzedDataProvider rest(fill.data(), fill.size());
    if (path == 0)
        run_process(frame, f, w, h, rotation, accepted, rest);
    else
        run_engine(frame, f, w, h, rotation, path == 2);
    return 0;
}
