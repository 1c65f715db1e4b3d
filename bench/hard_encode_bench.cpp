// The facade's video path under load: NV12 1280x720 pictures read from
// standard input (as `ffmpeg -pix_fmt nv12 -f rawvideo -` writes them) go
// through the routing centre's videoBufferInput into the hardware-encoder
// stand-in (H.264 Baseline, real-time, one-second VBV at twice the rate,
// fixed key-frame interval) as fast as the encoder takes them. Prints
// pictures in and out, output bit rate, CPU ms per picture and peak memory.
// Usage: hard_encode_bench [WIDTH HEIGHT FPS KBPS INTERVAL_S] < nv12
#include "routing/ZRVKDataDistributeCenter.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
class Counter : public ZRVKEncodedFrameReceiver {
public:
    std::atomic<int> frames{0};
    std::atomic<long long> bytes{0};
    void videoEncodedFrame(const CMSampleBufferRef& s, bool) override {
        bytes += static_cast<long long>(CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(s)));
        ++frames;
    }
};
double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
    const int w = argc > 1 ? atoi(argv[1]) : 1280, h = argc > 2 ? atoi(argv[2]) : 720;
    const int fps = argc > 3 ? atoi(argv[3]) : 30, kbps = argc > 4 ? atoi(argv[4]) : 2000;
    const int interval = argc > 5 ? atoi(argv[5]) : 2;
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    auto counter = std::make_shared<Counter>();
    centre->setPublisher(counter);
    centre->setVideoPushStreamWedge(true);
    centre->setVideoEncoderOutputSize(CGSize{double(w), double(h)});
    centre->setVideoEncoderFps(fps);
    centre->setVideoEncoderBitrate(kbps);
    centre->setVideoEncoderKeyframeInterval(interval);
    centre->startEncoder();
    if (!centre->crateEncodeRet()) {
        fprintf(stderr, "encoder did not start\n");
        return 1;
    }
    CVPixelBufferRef picture;
    CVPixelBufferCreate(nullptr, w, h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &picture);
    const size_t ySize = size_t(w) * h, uvSize = size_t((w + 1) / 2) * 2 * ((h + 1) / 2);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int in = 0;
    for (;; ++in) {
        if (fread(picture->plane(0), 1, ySize, stdin) != ySize || fread(picture->plane(1), 1, uvSize, stdin) != uvSize) {
            break;
        }
        // Unpaced, but never more queued than the session keeps, so nothing is dropped.
        while (in - counter->frames.load() >= 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
        centre->videoBufferInput(picture, CMTimeMake(in, fps));
    }
    centre->stopEncoder();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    const int out = counter->frames.load();
    printf("pictures in %d out %d, %.0f kbit/s, CPU %.2f ms/picture, wall %.1f s (%.1f fps), peak %.1f MB\n", in, out,
           out ? counter->bytes.load() * 8.0 * fps / out / 1000 : 0.0, in ? cpu * 1000 / in : 0.0, wall,
           wall > 0 ? in / wall : 0.0, u.ru_maxrss / 1024.0);
    return in > 0 && out == in ? 0 : 1;
}
