// packet_dump: what a demuxer hands out, one line per stream and per packet
// (timestamps, flags, size, md5 of the data and of each side data), for
// comparing builds of FFmpeg. Built twice: against the project's FFmpeg and
// against the stock one (packet_dump_pristine).
//
//   packet_dump [--key-file FILE] [--format NAME] [--loglevel N] INPUT
//
// The key file (decryption_key_vesk=TEXT / decryption_key_parin=TEXT lines)
// becomes demuxer options. Exit status 0 when the input was read to its end.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

namespace {

std::string md5_of(const uint8_t* p, int n) {
    uint8_t d[16];
    av_md5_sum(d, p, n > 0 ? n : 0);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyFile, format, input;
    int level = AV_LOG_ERROR;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--key-file" && i + 1 < argc)
            keyFile = argv[++i];
        else if (a == "--format" && i + 1 < argc)
            format = argv[++i];
        else if (a == "--loglevel" && i + 1 < argc)
            level = std::atoi(argv[++i]);
        else
            input = a;
    }
    if (input.empty()) {
        std::fprintf(stderr, "usage: packet_dump [--key-file FILE] [--format NAME] [--loglevel N] INPUT\n");
        return 2;
    }
    av_log_set_level(level);

    AVDictionary* opts = nullptr;
    if (!keyFile.empty()) {
        std::ifstream in(keyFile);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos && line[0] != '#')
                av_dict_set(&opts, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 0);
        }
    }
    const AVInputFormat* ifmt = format.empty() ? nullptr : av_find_input_format(format.c_str());
    AVFormatContext* ic = nullptr;
    int err = avformat_open_input(&ic, input.c_str(), const_cast<AVInputFormat*>(ifmt), &opts);
    av_dict_free(&opts);
    if (err < 0) {
        std::printf("open failed %d\n", err);
        return 1;
    }
    err = avformat_find_stream_info(ic, nullptr);
    std::printf("format %s probe %d\n", ic->iformat->name, err >= 0 ? 0 : err);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        const AVCodecParameters* par = st->codecpar;
        std::printf("stream %u %s %s tb %d/%d extradata %d %s\n", i, av_get_media_type_string(par->codec_type),
                    avcodec_get_name(par->codec_id), st->time_base.num, st->time_base.den, par->extradata_size,
                    md5_of(par->extradata, par->extradata_size).c_str());
    }
    AVPacket* pkt = av_packet_alloc();
    while ((err = av_read_frame(ic, pkt)) >= 0) {
        std::printf("packet %d pts %" PRId64 " dts %" PRId64 " dur %" PRId64 " flags %d size %d %s", pkt->stream_index,
                    pkt->pts, pkt->dts, pkt->duration, pkt->flags, pkt->size, md5_of(pkt->data, pkt->size).c_str());
        for (int s = 0; s < pkt->side_data_elems; ++s)
            std::printf(" side %d %s", int(pkt->side_data[s].type),
                        md5_of(pkt->side_data[s].data, int(pkt->side_data[s].size)).c_str());
        std::printf("\n");
        av_packet_unref(pkt);
    }
    std::printf("end %s\n", err == AVERROR_EOF ? "eof" : "error");
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return err == AVERROR_EOF ? 0 : 1;
}
