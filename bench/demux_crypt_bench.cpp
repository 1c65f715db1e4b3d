// Demuxing speed of the decrypting demuxers: reads every packet of INPUT
// (keys from a key file, as the tools take them) and prints the payload
// bytes, CPU seconds and MB/s of payload per CPU second. Built against our
// FFmpeg and against the stock one (demux_crypt_bench_pristine), so a clear
// demux can be set beside the library's own.
//
//   demux_crypt_bench [--key-file FILE] [--repeat N] INPUT
//   demux_crypt_bench --chacha MEGABYTES     (our build: the cipher core alone)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#ifdef ZRVK_BENCH_OURS
#include <libavformat/zrvk_avformat.h>
#endif
}

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

AVDictionary* key_options(const std::string& path) {
    AVDictionary* opts = nullptr;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            av_dict_set(&opts, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 0);
    }
    return opts;
}

// One pass over the input; false when it cannot be read to its end.
bool demux(const std::string& input, const std::string& keyFile, int64_t& bytes) {
    AVDictionary* opts = keyFile.empty() ? nullptr : key_options(keyFile);
    AVFormatContext* ic = nullptr;
    const int e = avformat_open_input(&ic, input.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (e < 0) return false;
    AVPacket* pkt = av_packet_alloc();
    int r;
    while ((r = av_read_frame(ic, pkt)) >= 0) {
        bytes += pkt->size;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return r == AVERROR_EOF;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyFile, input;
    int repeat = 1;
    long chachaMegabytes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--key-file" && i + 1 < argc)
            keyFile = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::atoi(argv[++i]);
        else if (a == "--chacha" && i + 1 < argc)
            chachaMegabytes = std::atol(argv[++i]);
        else
            input = a;
    }
    av_log_set_level(AV_LOG_ERROR);

    if (chachaMegabytes > 0) {
#ifdef ZRVK_BENCH_OURS
        // A 64-character key: nonce and counter come from the frame itself.
        const std::string key(64, 'b');
        std::vector<uint8_t> frame(1 << 20, 0x5a);
        const double t0 = cpu_seconds();
        for (long i = 0; i < chachaMegabytes; ++i)
            relay2_frame_encrypt(1, 0, key.c_str(), frame.data(), frame.data(), int(frame.size()));
        const double cpu = cpu_seconds() - t0;
        std::printf("chacha20 %ld MiB cpu_s %.3f MB/s %.1f (check %02x)\n", chachaMegabytes, cpu,
                    double(chachaMegabytes) * 1.048576 / cpu, frame[frame.size() / 2]);
        return 0;
#else
        std::fprintf(stderr, "the stock build has no cipher\n");
        return 2;
#endif
    }
    if (input.empty() || repeat < 1) {
        std::fprintf(stderr, "usage: demux_crypt_bench [--key-file FILE] [--repeat N] INPUT | --chacha MEGABYTES\n");
        return 2;
    }
    int64_t bytes = 0;
    const double t0 = cpu_seconds();
    for (int i = 0; i < repeat; ++i) {
        if (!demux(input, keyFile, bytes)) {
            std::fprintf(stderr, "cannot read %s to its end\n", input.c_str());
            return 1;
        }
    }
    const double cpu = cpu_seconds() - t0;
    std::printf("bytes %lld cpu_s %.3f MB/s %.1f\n", static_cast<long long>(bytes), cpu, double(bytes) / 1e6 / cpu);
    return 0;
}
