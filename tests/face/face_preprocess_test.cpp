// Image preprocessing against Debian's ffmpeg: colour-block frames in every
// input format give the colours and sizes ffmpeg's own conversion and
// scaling give; rotations equal ffmpeg's transpose and flip filters pixel
// for pixel; odd, tiny and extreme sizes end quickly with the documented
// sizes or no image; outputs never share the host's buffer; request lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "face_test_util.h"
#include "preprocess/PreprocessCPU.h"

using namespace facetest;
using visual_parsing::PreprocessCPU;

namespace {

constexpr zr_pixel_format kFormats[] = {ZR_PIX_FMT_GRAY, ZR_PIX_FMT_YUV420P, ZR_PIX_FMT_NV12, ZR_PIX_FMT_NV21,
                                        ZR_PIX_FMT_BGRA, ZR_PIX_FMT_BGR,     ZR_PIX_FMT_RGBA};

// The defaults ask for an unturned image whose long side is 320, so a test spells out just what it
// varies.
zr_preprocess_param request(zr_pixel_format out, int side = 320, int rotation = 0,
                            zr_resize_mode mode = ZR_RESIZE_LONG_SIDE) {
    zr_preprocess_param r;
    r.rotation = rotation;
    r.format = out;
    r.resize_mode = mode;
    r.target_side = side;
    return r;
}

// The engine's two requests: BGR, then grey.
std::vector<cv::Mat> engine_images(const Bytes& frame, int w, int h, zr_pixel_format f, int rotation = 0,
                                   int* code = nullptr) {
    // A new preprocessor for each call means no state carries over between frames. The order of
    // the requests fixes the result: callers read index 0 as colour and index 1 as grey.
    PreprocessCPU p;
    std::vector<cv::Mat> out;
    const int r = p.process(frame.data(), w, h, f, {request(ZR_PIX_FMT_BGR, 320, rotation),
                                                    request(ZR_PIX_FMT_GRAY, 320, rotation)}, &out);
    if (code) *code = r;
    return out;
}

// A byte count that does not fit the size gives an empty image, which callers report together with
// the ffmpeg log. For 320 x 179 in three channels it must be 171840. The const_cast only satisfies
// the cv::Mat constructor; the clone then gives the result its own pixels.
cv::Mat as_mat(const Bytes& raw, int w, int h, int channels) {
    if (raw.size() != static_cast<size_t>(w) * h * channels) return cv::Mat();
    return cv::Mat(h, w, CV_8UC(channels), const_cast<uint8_t*>(raw.data())).clone();
}

// Rows of a cv::Mat may have gaps between them, so a non-continuous image is cloned to pack it
// before the bytes are copied. An empty image gives no bytes.
Bytes bytes_of(const cv::Mat& m) {
    const cv::Mat c = m.isContinuous() ? m : m.clone();
    return Bytes(c.data, c.data + c.total() * c.elemSize());
}

// Largest per-channel difference of the 5 x 5 means at the centres of the
// 4 x 2 colour blocks.
double block_centre_error(const cv::Mat& ours, const cv::Mat& ref) {
    double worst = 0;
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            // At 320 x 180 the centres fall at x 40, 120, 200 and 280 and at y 45 and 135.
            // Sampling there keeps away from the block borders, where scaling and shared chroma
            // mix neighbouring colours. Both images must have the same size, since one window is
            // applied to both.
            const int cx = (2 * bx + 1) * ours.cols / 8, cy = (2 * by + 1) * ours.rows / 4;
            const cv::Rect window(cx - 2, cy - 2, 5, 5);
            const cv::Scalar a = cv::mean(ours(window)), b = cv::mean(ref(window));
            for (int c = 0; c < ours.channels(); ++c) worst = std::max(worst, std::abs(a[c] - b[c]));
        }
    return worst;
}

// For 854 x 480 the short side is 480 x 320 / 854 = 179.86, which truncates to 179.
struct SizeCase {
    int w, h;
    int ow, oh;  // size of both images (before rotation)
};

// Sizes worked out by hand: truncate(320 / long side x each side); 854 x 480
// has the odd working size 426 x 239 on its colour path.
constexpr SizeCase kSizes[] = {{1280, 720, 320, 180}, {640, 480, 320, 240}, {854, 480, 320, 179}, {720, 1280, 180, 320}};

// Each frame is made from one BGR picture and then takes two routes: through our preprocessor, and
// through ffmpeg with the size we expect. The results are compared by block means, not pixel by
// pixel, because two scalers and colour conversions round differently.
TEST(FacePreprocess, ColoursAndSizesMatchFfmpegInEveryFormat) {
    for (const SizeCase& s : kSizes) {
        const Bytes bgr = colour_blocks(s.w, s.h);
        for (zr_pixel_format f : kFormats) {
            SCOPED_TRACE(std::string(ffmpeg_pix_fmt(f)) + (f == ZR_PIX_FMT_YUV420P ? " (YV12 order)" : "") + " " +
                         std::to_string(s.w) + "x" + std::to_string(s.h));
            std::string log;
            const Bytes frame = to_format(bgr, s.w, s.h, f, &log);
            // Besides checking image_bytes against ffmpeg's real output, this stops the test when
            // the conversion produced nothing.
            ASSERT_EQ(frame.size(), visual_parsing::image_bytes(f, s.w, s.h)) << log;
            // The starting value is none of the codes these tests expect, so a code that was never
            // set cannot pass for success.
            int code = -9;
            const std::vector<cv::Mat> out = engine_images(frame, s.w, s.h, f, 0, &code);
            ASSERT_EQ(code, 0);
            ASSERT_EQ(out.size(), 2u);

            // ffmpeg reads the frame in its own layout (yuv420p: U first).
            const Bytes native = f == ZR_PIX_FMT_YUV420P ? ffmpeg_raw(bgr, "bgr24", s.w, s.h, "yuv420p", "", &log)
                                                         : frame;
            // For the third size this reads "scale=320:179:flags=bilinear".
            const std::string scale = "scale=" + std::to_string(s.ow) + ":" + std::to_string(s.oh) + ":flags=bilinear";
            const bool yuv = f == ZR_PIX_FMT_YUV420P || f == ZR_PIX_FMT_NV12 || f == ZR_PIX_FMT_NV21;

            if (f == ZR_PIX_FMT_GRAY) {
                EXPECT_TRUE(out[0].empty()) << "a grey frame gives no colour image";
            } else {
                ASSERT_EQ(out[0].type(), CV_8UC3);
                EXPECT_EQ(out[0].size(), cv::Size(s.ow, s.oh));
                // ffmpeg converts and scales straight from the input format, so the reference does
                // not depend on our own conversion.
                const cv::Mat ref =
                    as_mat(ffmpeg_raw(native, ffmpeg_pix_fmt(f), s.w, s.h, "bgr24", scale, &log), s.ow, s.oh, 3);
                ASSERT_FALSE(ref.empty()) << log;
                // Up to 4 of 255 levels are allowed for rounding in the conversion and in the
                // interpolation.
                EXPECT_LE(block_centre_error(out[0], ref), 4.0);
            }

            ASSERT_EQ(out[1].type(), CV_8UC1);
            EXPECT_EQ(out[1].size(), cv::Size(s.ow, s.oh));
            // Grey of a 4:2:0 frame is its luma plane, as ffmpeg extracts it
            // (after scaling, which keeps it out of a range conversion).
            const std::string grey_vf = yuv ? scale + ",format=yuv420p,extractplanes=y" : scale;
            const cv::Mat ref =
                as_mat(ffmpeg_raw(native, ffmpeg_pix_fmt(f), s.w, s.h, "gray", grey_vf, &log), s.ow, s.oh, 1);
            ASSERT_FALSE(ref.empty()) << log;
            EXPECT_LE(block_centre_error(out[1], ref), 4.0);
        }
    }
}

// Our own unturned image is turned by ffmpeg and compared with our turned one. Scaling and colour
// are then identical on both sides, which is why exact equality can be asked for.
TEST(FacePreprocess, RotationsEqualFfmpegTransposeAndFlips) {
    struct Turn {
        int rotation;
        const char* filter;  // applied by ffmpeg to our unturned image
    };
    // transpose=1 is a quarter turn clockwise and transpose=2 one counter-clockwise; both flips
    // together make a half turn. An empty filter stands for values that must leave the image
    // unturned, here 4 and -1.
    const Turn turns[] = {{1, "transpose=1"}, {2, "hflip,vflip"}, {3, "transpose=2"}, {4, ""}, {-1, ""}};
    const zr_pixel_format formats[] = {ZR_PIX_FMT_NV12, ZR_PIX_FMT_BGR, ZR_PIX_FMT_RGBA, ZR_PIX_FMT_GRAY};
    // One landscape and one portrait size, so the long side is the width in one case and the
    // height in the other.
    for (const SizeCase& s : {kSizes[1], kSizes[3]}) {
        const Bytes bgr = colour_blocks(s.w, s.h);
        for (zr_pixel_format f : formats) {
            std::string log;
            const Bytes frame = to_format(bgr, s.w, s.h, f, &log);
            ASSERT_FALSE(frame.empty()) << log;
            const std::vector<cv::Mat> plain = engine_images(frame, s.w, s.h, f);
            for (const Turn& t : turns) {
                SCOPED_TRACE(std::string(ffmpeg_pix_fmt(f)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             " rotation " + std::to_string(t.rotation));
                const std::vector<cv::Mat> turned = engine_images(frame, s.w, s.h, f, t.rotation);
                for (int k = 0; k < 2; ++k) {
                    // A grey frame has no colour image, and it must stay empty when a turn is
                    // requested. Skipping on also keeps a 0 x 0 image from being passed to ffmpeg.
                    if (plain[k].empty()) {
                        EXPECT_TRUE(turned[k].empty());
                        continue;
                    }
                    const bool colour = k == 0;
                    Bytes want = bytes_of(plain[k]);
                    if (*t.filter) {
                        want = ffmpeg_raw(want, colour ? "bgr24" : "gray", plain[k].cols, plain[k].rows,
                                          colour ? "bgr24" : "gray", t.filter, &log);
                        ASSERT_FALSE(want.empty()) << log;
                    }
                    const bool quarter = t.rotation == 1 || t.rotation == 3;
                    // A quarter turn swaps the sides: 320 x 240 becomes 240 x 320.
                    EXPECT_EQ(turned[k].cols, quarter ? plain[k].rows : plain[k].cols);
                    EXPECT_EQ(turned[k].rows, quarter ? plain[k].cols : plain[k].rows);
                    // Comparing inside EXPECT_TRUE prints the short message on a mismatch instead
                    // of buffer contents.
                    EXPECT_TRUE(bytes_of(turned[k]) == want) << (colour ? "colour" : "grey") << " image differs";
                }
            }
        }
    }
}

TEST(FacePreprocess, OddTinyAndExtremeSizesEndWithTheDocumentedImages) {
    struct Case {
        // Written as bare numbers, 7 and -1 stand for formats outside the accepted set.
        zr_pixel_format f;
        int w, h;
        int code;
        cv::Size colour, grey;  // empty size: no image
    };
    const cv::Size none(0, 0);
    // Small frames are enlarged: 2 x 1 becomes 320 x 160. For 16384 x 2 the short side would be 2
    // x 320 / 16384 = 0.04, so the expected 1 shows that a side never drops to zero here. A side
    // of 16384 is accepted and 16385 is refused.
    const Case cases[] = {
        {ZR_PIX_FMT_BGR, 1, 1, 0, {320, 320}, {320, 320}},
        {ZR_PIX_FMT_BGR, 2, 1, 0, {320, 160}, {320, 160}},
        {ZR_PIX_FMT_GRAY, 1, 1, 0, none, {320, 320}},
        {ZR_PIX_FMT_NV12, 2, 2, 0, {320, 320}, {320, 320}},  // side below 4
        {ZR_PIX_FMT_NV21, 4, 2, 0, {320, 160}, {320, 160}},
        {ZR_PIX_FMT_YUV420P, 854, 480, 0, {320, 179}, {320, 179}},
        {ZR_PIX_FMT_NV12, 16384, 2, 0, {320, 1}, {320, 1}},
        {ZR_PIX_FMT_BGRA, 16384, 1, 0, {320, 1}, {320, 1}},
        {ZR_PIX_FMT_GRAY, 1, 16384, 0, none, {1, 320}},
        {ZR_PIX_FMT_NV12, 3, 2, -1, none, none},  // odd 4:2:0 sizes are refused
        {ZR_PIX_FMT_NV21, 2, 3, -1, none, none},
        {ZR_PIX_FMT_YUV420P, 853, 480, -1, none, none},
        {ZR_PIX_FMT_RGBA, 0, 10, -1, none, none},
        {ZR_PIX_FMT_BGR, 16385, 1, -1, none, none},
        {7, 8, 8, -1, none, none},
        {-1, 8, 8, -1, none, none},
    };
    // Each case in a thread of its own under a time limit: a loop that never
    // ends fails the test instead of hanging it.
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.f) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        // When image_bytes gives 0 the buffer still gets 16 bytes. A null frame is also answered
        // with -1, so a real pointer makes sure the refusal comes from the format or the size.
        const size_t need = visual_parsing::image_bytes(c.f, c.w, c.h);
        const Bytes frame(need ? need : 16, 77);
        // The task refers to the frame and the case by reference, so the worker must have finished
        // before this loop pass ends.
        std::packaged_task<std::pair<int, std::vector<cv::Mat>>()> task([&] {
            int code = -9;
            std::vector<cv::Mat> out = engine_images(frame, c.w, c.h, c.f, 0, &code);
            return std::make_pair(code, out);
        });
        // The future has to be taken before the task is moved into the thread, because the
        // moved-from task no longer has a result to share.
        auto result = task.get_future();
        std::thread worker(std::move(task));
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "preprocessing of a %dx%d frame of format %d did not end\n", c.w, c.h, c.f);
            // A running std::thread cannot be stopped from outside, and leaving the scope would
            // destroy the frame it is reading, so the whole program ends here.
            std::abort();
        }
        worker.join();
        // An exception thrown inside the worker is rethrown by get, so it surfaces in the test's
        // own thread.
        const auto [code, out] = result.get();
        EXPECT_EQ(code, c.code);
        // A refused frame still yields one slot per request, each of them empty.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].size(), c.colour);
        EXPECT_EQ(out[1].size(), c.grey);
        if (!out[0].empty()) {
            EXPECT_EQ(out[0].type(), CV_8UC3);
        }
        if (!out[1].empty()) {
            EXPECT_EQ(out[1].type(), CV_8UC1);
        }
    }
}

TEST(FacePreprocess, OutputsNeverShareTheHostBuffer) {
    // Long side already 320: the factor is 1, nothing is resized.
    struct Case {
        zr_pixel_format f;
        int w, h;
    };
    // In both cases one request asks for exactly the format and size of the input, which is where
    // an image could simply point at the host's memory.
    for (const Case& c : {Case{ZR_PIX_FMT_BGR, 320, 240}, Case{ZR_PIX_FMT_GRAY, 200, 320}}) {
        SCOPED_TRACE(ffmpeg_pix_fmt(c.f));
        Bytes frame(visual_parsing::image_bytes(c.f, c.w, c.h));
        // The product is cut to 8 bits, so index 37 gives 259 - 256 = 3. The varied bytes make the
        // later overwrite with zeros visible.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
        const std::vector<cv::Mat> out = engine_images(frame, c.w, c.h, c.f);
        // The bytes must be copied out before the buffer is cleared; an image that shared it would
        // then read as zeros and differ from its copy.
        std::vector<Bytes> before;
        for (const cv::Mat& m : out) before.push_back(bytes_of(m));
        std::fill(frame.begin(), frame.end(), 0);
        for (size_t k = 0; k < out.size(); ++k) {
            if (out[k].empty()) continue;
            EXPECT_EQ(out[k].size(), cv::Size(c.w, c.h));
            EXPECT_TRUE(bytes_of(out[k]) == before[k]) << "image " << k << " changed with the host's buffer";
        }
    }
}

// Separates faults of the whole list from faults of one request. The first kind returns -2 and
// appends nothing; the second returns 0 and leaves an empty image in that request's place, so
// positions still match the requests.
TEST(FacePreprocess, EveryRequestGetsOneImageOrAnEmptyOne) {
    const int w = 640, h = 480;
    // Flat frames are enough, as the checks look at codes, counts and sizes and not at pixels.
    const Bytes nv12 = flat_420(w, h, 120, 100, 150);
    const Bytes grey(static_cast<size_t>(w) * h, 90);
    struct Case {
        const char* name;
        const Bytes* frame;
        zr_pixel_format f;
        std::vector<zr_preprocess_param> requests;
        int code;
        std::vector<cv::Size> sizes;  // one per appended image; 0 x 0 for an empty one
    };
    const cv::Size none(0, 0);
    // With the short side set to 100, a 640 x 480 frame gives 640 x 100 / 480 = 133.3, truncated
    // to 133 x 100. With the long side set to 160 it gives 160 x 120.
    const Case cases[] = {
        {"no request", &nv12, ZR_PIX_FMT_NV12, {}, -2, {}},
        {"output format BGRA", &nv12, ZR_PIX_FMT_NV12, {request(ZR_PIX_FMT_BGR), request(ZR_PIX_FMT_BGRA)}, -2, {}},
        {"one per request, each kind converted once",
         &nv12,
         ZR_PIX_FMT_NV12,
         {request(ZR_PIX_FMT_BGR, 320), request(ZR_PIX_FMT_BGR, 160), request(ZR_PIX_FMT_GRAY, 320),
          request(ZR_PIX_FMT_GRAY, 100, 0, ZR_RESIZE_SHORT_SIDE)},
         0,
         {{320, 240}, {160, 120}, {320, 240}, {133, 100}}},
        {"short side", &nv12, ZR_PIX_FMT_NV12, {request(ZR_PIX_FMT_BGR, 240, 0, ZR_RESIZE_SHORT_SIDE)}, 0, {{320, 240}}},
        {"unknown resize mode", &nv12, ZR_PIX_FMT_NV12, {request(ZR_PIX_FMT_BGR, 320, 0, 2), request(ZR_PIX_FMT_GRAY)},
         0, {none, {320, 240}}},
        {"target side 0", &nv12, ZR_PIX_FMT_NV12, {request(ZR_PIX_FMT_BGR, 0), request(ZR_PIX_FMT_BGR, 160)}, 0,
         {none, {160, 120}}},
        {"grey frame", &grey, ZR_PIX_FMT_GRAY, {request(ZR_PIX_FMT_BGR), request(ZR_PIX_FMT_GRAY)}, 0,
         {none, {320, 240}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreprocessCPU p;
        // The list starts with one element, so the first result is at index 1, and a rejected list
        // must leave the length at 1.
        std::vector<cv::Mat> out(1);  // appended to, never cleared
        EXPECT_EQ(p.process(c.frame->data(), w, h, c.f, c.requests, &out), c.code);
        ASSERT_EQ(out.size(), 1 + c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(out[1 + i].size(), c.sizes[i]) << "request " << i;
    }
    PreprocessCPU p;
    // Frame and output are both null, and the expected -2 shows that the missing output list
    // decides the code.
    EXPECT_EQ(p.process(nullptr, w, h, ZR_PIX_FMT_NV12, {request(ZR_PIX_FMT_BGR)}, nullptr), -2);
    std::vector<cv::Mat> out;
    // With a valid list a null frame gives -1 and still adds one slot for its request, unlike the
    // -2 cases, which add none.
    EXPECT_EQ(p.process(nullptr, w, h, ZR_PIX_FMT_NV12, {request(ZR_PIX_FMT_BGR)}, &out), -1);
    EXPECT_EQ(out.size(), 1u);
}

}  // namespace
