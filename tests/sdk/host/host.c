/* A host application in C: publishes SECONDS of generated 320x240 I420
 * pictures (25 per second) and 44.1 kHz stereo PCM to an RTMP address
 * through libZRVKLiveKit.so, which encodes them (H.264, AAC).
 *
 *   zrvk_host RTMP_URL SECONDS
 *
 * Also prints the face-analysis interface's version: both C interfaces come
 * from the one library.
 * Built with ZRVK_HOST_WITH_SYSTEM_LIBRTMP it also links Debian's librtmp,
 * ahead of the library, and prints its version.
 *
 * Paced in real time. Prints "sent V pictures, A audio chunks"; exits 0
 * only when the stream was published, every send was taken, nothing was
 * dropped and the send queue emptied before the session ended. */
#include <ZRVKLiveKit/publish.h>
#include <ZRVKLiveKit/zr_human_action.h>
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef ZRVK_HOST_WITH_SYSTEM_LIBRTMP
/* Debian's librtmp (built with GnuTLS: another RTMP layout than the
 * library's own copy) comes first in the lookup order; had the library
 * exported its librtmp, its own calls would land here. No header: only this
 * one declaration is used. */
int RTMP_LibVersion(void);
#endif

enum { W = 320, H = 240, FPS = 25, RATE = 44100, CHANNELS = 2, CHUNK_MS = 20 };

static atomic_int g_connected;
static atomic_int g_failed;

static void on_event(int handle, EEvent event, const void* parameter, void* context) {
    (void)handle;
    (void)parameter;
    (void)context;
    if (event == EEVENT_CONNECTED || event == EEVENT_STREAM_PUBLISHED) atomic_store(&g_connected, 1);
    if (event == EEVENT_CONNECT_FAILED || event == EEVENT_BROKEN || event == EEVENT_FRAMES_DROPPED)
        atomic_store(&g_failed, 1);
}

static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static void sleep_ms(unsigned ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Moving diagonal bars, and a colour that changes with the picture number. */
static void make_picture(uint8_t* y, uint8_t* u, uint8_t* v, int n) {
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) y[r * W + c] = (uint8_t)((r + c + 4 * n) & 0xFF);
    memset(u, 64 + (n * 3) % 128, (size_t)(W / 2) * (H / 2));
    memset(v, 192 - (n * 5) % 128, (size_t)(W / 2) * (H / 2));
}

static void make_pcm(int16_t* out, size_t frames, size_t first) {
    for (size_t i = 0; i < frames; ++i) {
        const double t = (double)(first + i) / RATE;
        const int16_t s = (int16_t)(8000 * sin(2 * M_PI * 440 * t));
        for (int ch = 0; ch < CHANNELS; ++ch) out[i * CHANNELS + ch] = s;
    }
}

int main(int argc, char** argv) {
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: zrvk_host RTMP_URL SECONDS\n");
        return 2;
    }
    const int seconds = atoi(argv[2]);
    printf("zrvk_host: face analysis %s\n", zr_mobile_human_action_getversion());
#ifdef ZRVK_HOST_WITH_SYSTEM_LIBRTMP
    printf("zrvk_host: system librtmp %06x\n", (unsigned)RTMP_LibVersion());
#endif
    if (publish_initialize() != 0) {
        fprintf(stderr, "zrvk_host: publish_initialize failed\n");
        return 1;
    }

    char name[] = "zrvk_host";
    publish_settings_t ps;
    memset(&ps, 0, sizeof ps);
    ps.base.name = name;
    ps.base.eventCB = on_event;
    ps.rtmpPushAddr = argv[1];

    media_settings_t ms;
    memset(&ms, 0, sizeof ms);
    ms.inputVideoFormat = PUB_VIDEO_RAW_I420;
    ms.outputVideoFormat = PUB_VIDEO_H264;
    ms.inputWidth = ms.outputWidth = W;
    ms.inputHeight = ms.outputHeight = H;
    ms.bitrate = 600000;
    ms.peekBitrate = 800000;
    ms.fps = FPS;
    ms.IDRInterval = FPS;
    ms.inputAudioFormat = PUB_AUDIO_PCM;
    ms.targetAudioFormat = PUB_AUDIO_AAC;
    ms.sampleRate = RATE;
    ms.audioBitrate = 96000;
    ms.channels = CHANNELS;
    ms.bitsPerSample = 16;

    int ok = 1;
    const int handle = publish_new_session(&ps);
    if (handle == 0) {
        fprintf(stderr, "zrvk_host: publish_new_session failed\n");
        publish_cleanup();
        return 1;
    }
    int rc = publish_media_settings(handle, &ms);
    if (rc == 0) rc = publish_session_connect(handle);
    if (rc != 0) {
        fprintf(stderr, "zrvk_host: session set-up failed: %d\n", rc);
        ok = 0;
    }
    const uint64_t deadline = now_ms() + 10000;
    while (ok && !atomic_load(&g_connected) && !atomic_load(&g_failed) && now_ms() < deadline) sleep_ms(10);
    if (ok && !atomic_load(&g_connected)) {
        fprintf(stderr, "zrvk_host: not connected\n");
        ok = 0;
    }

    static uint8_t y[W * H], u[W * H / 4], v[W * H / 4];
    static int16_t pcm[RATE * CHUNK_MS / 1000 * CHANNELS];
    const size_t chunkFrames = RATE * CHUNK_MS / 1000;
    int pictures = 0, chunks = 0;
    const uint64_t start = now_ms();
    const uint64_t base = 1000; /* media time of the first frame */
    while (ok && !atomic_load(&g_failed)) {
        const uint64_t videoMs = (uint64_t)pictures * 1000 / FPS;
        const uint64_t audioMs = (uint64_t)chunks * CHUNK_MS;
        const int video = videoMs <= audioMs;
        const uint64_t t = video ? videoMs : audioMs;
        if (t >= (uint64_t)seconds * 1000) break;
        while (now_ms() < start + t) sleep_ms(1);
        if (video) {
            make_picture(y, u, v, pictures);
            rc = publish_send_frame2(handle, 1, y, W, u, W / 2, v, W / 2, base + t, NULL);
            ++pictures;
        } else {
            make_pcm(pcm, chunkFrames, (size_t)chunks * chunkFrames);
            rc = publish_send_frame(handle, 0, (uint8_t*)pcm, (int)sizeof pcm, base + t, base + t, NULL);
            ++chunks;
        }
        if (rc != 0) {
            fprintf(stderr, "zrvk_host: %s frame refused: %d\n", video ? "video" : "audio", rc);
            ok = 0;
        }
    }

    /* The tail of the stream leaves before the session ends. */
    stat_info_t st;
    const uint64_t drainEnd = now_ms() + 10000;
    for (;;) {
        memset(&st, 0, sizeof st);
        if (publish_get_stats(handle, &st) != 0) {
            fprintf(stderr, "zrvk_host: no statistics\n");
            ok = 0;
            break;
        }
        if (st.queueLength == 0) break;
        if (now_ms() > drainEnd) {
            fprintf(stderr, "zrvk_host: %u frames still queued\n", st.queueLength);
            ok = 0;
            break;
        }
        sleep_ms(20);
    }
    unsigned dropped = 0;
    for (int k = 0; k < STAT_KIND_COUNT; ++k) dropped += st.droppedFrames[k];
    if (dropped > 0) {
        fprintf(stderr, "zrvk_host: %u frames dropped\n", dropped);
        ok = 0;
    }
    if (atomic_load(&g_failed)) {
        fprintf(stderr, "zrvk_host: the connection failed\n");
        ok = 0;
    }

    publish_free_session(handle, 0, false);
    publish_cleanup();
    printf("zrvk_host: sent %d pictures, %d audio chunks: %s\n", pictures, chunks, ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}
