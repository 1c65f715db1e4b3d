// stream_encrypt: makes encrypted fixtures for the decrypting demuxers from
// clear FLV, MP4, MPEG-TS files and HLS playlists of MPEG-TS segments.
//
//   stream_encrypt --key-file FILE INPUT OUTPUT
//
// The key file has the lines decryption_key_vesk=TEXT and/or
// decryption_key_parin=TEXT; each key present selects its scheme. Every
// scheme is applied in the reverse of the order in which the demuxer undoes
// it: FLV frame scheme, then per-NAL (with emulation-prevention bytes only
// inside protected regions); MPEG-TS per-NAL, then frame scheme; MP4 per-NAL
// only. The key stream is libcrypto's (tests/support/stream_cipher).
//
// FLV is rewritten tag by tag (so H.265 under codec id 12 works too). MP4
// and MPEG-TS are demuxed and muxed again with the project's FFmpeg (without
// keys); MPEG-TS gets one PES per audio frame (pes_payload_size 0), which is
// checked by reading the output back. For HLS, OUTPUT is the new playlist:
// the segments are written beside it under their own names through one
// muxer, so continuity counters run on across segments as in a real stream.
// Exits non-zero with a reason on stderr when a fixture cannot be made.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "flv_reader.h"
#include "stream_cipher.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using streamcipher::Split;

struct Keys {
    std::string vesk, parin;
};

bool read_keys(const std::string& path, Keys& k) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "decryption_key_vesk")
            k.vesk = value;
        else if (name == "decryption_key_parin")
            k.parin = value;
        else
            return false;
    }
    return !k.vesk.empty() || !k.parin.empty();
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "stream_encrypt: %s\n", why.c_str());
    std::exit(1);
}

std::string ext_of(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(dot + 1);
}

// ---- FLV, tag by tag ---------------------------------------------------------

void encrypt_flv(const std::string& in, const std::string& out, const Keys& k) {
    const Bytes data = testutil::read_file(in);
    flvreader::File f;
    if (flvreader::parse_file(data.data(), data.size(), f) != flvreader::Error::None) die("not a whole FLV file: " + in);
    bool videoSeen = false, audioSeen = false;
    for (auto& t : f.tags) {
        Bytes& body = t.body;
        if (t.type == 9) {
            flvreader::VideoTag v;
            if (flvreader::parse_video(t, v) && (v.codecId == 7 || v.codecId == 12) && v.packetType == 1 &&
                v.payloadSize > 0) {
                Bytes p(v.payload, v.payload + v.payloadSize);
                if (!videoSeen && p.size() >= 4 && (p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1))))
                    die("FLV video in start-code form is not supported here");
                videoSeen = true;
                if (!k.vesk.empty()) {
                    const size_t off = streamcipher::flv_frame_offset(p);
                    streamcipher::encrypt_frame(p.data() + off, p.size() - off, v.codecId == 12 ? 2 : 1, false, k.vesk);
                }
                std::string why;
                if (!k.parin.empty() && !streamcipher::encrypt_nal_units(p, k.parin, Split::Lengths, &why))
                    die("FLV video tag at byte " + std::to_string(t.offset) + ": " + why);
                body.resize(5);
                body.insert(body.end(), p.begin(), p.end());
            }
        } else if (t.type == 8) {
            flvreader::AudioTag a;
            if (flvreader::parse_audio(t, a) && a.payloadSize > 0 && !(a.soundFormat == 10 && a.aacPacketType != 1)) {
                Bytes p(a.payload, a.payload + a.payloadSize);
                const size_t head = body.size() - p.size();
                if (a.soundFormat == 10 && !k.vesk.empty()) {
                    if (!audioSeen && streamcipher::adts_header_size(p.data(), p.size()))
                        die("FLV AAC in ADTS form is not supported here");
                    streamcipher::encrypt_frame(p, 0, false, k.vesk);
                }
                if (a.soundFormat == 10) audioSeen = true;
                if (!k.parin.empty()) streamcipher::encrypt_audio(p, k.parin, 0);
                body.resize(head);
                body.insert(body.end(), p.begin(), p.end());
            }
        }
    }
    if (!testutil::write_file(out, flvreader::file_bytes(f))) die("cannot write " + out);
}

// ---- MP4 and MPEG-TS through the project's FFmpeg ------------------------------

std::string av_error(int e) {
    char b[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, b, sizeof(b));
    return b;
}

AVFormatContext* open_in(const std::string& path) {
    AVFormatContext* ic = nullptr;
    int e = avformat_open_input(&ic, path.c_str(), nullptr, nullptr);
    if (e < 0) die("cannot open " + path + ": " + av_error(e));
    if ((e = avformat_find_stream_info(ic, nullptr)) < 0) die("no stream information in " + path + ": " + av_error(e));
    return ic;
}

// The per-demuxer state the decrypting side keeps: which ADTS header size the
// per-NAL audio rule of an MPEG-TS demuxer settled on.
struct TsState {
    bool adtsFound = false;
    int adts = 0;
};

void encrypt_packet(Bytes& p, const AVCodecParameters* par, bool ts, TsState& st, const Keys& k) {
    const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    const bool audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
    const bool h2645 = par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC;
    std::string why;
    if (!k.parin.empty()) {
        if (video && h2645 && !streamcipher::encrypt_nal_units(p, k.parin, ts ? Split::StartCodes : Split::Lengths, &why))
            die("video packet: " + why);
        if (audio) {
            if (ts && par->codec_id == AV_CODEC_ID_AAC && !st.adtsFound) {
                st.adts = streamcipher::adts_header_size(p.data(), p.size());
                st.adtsFound = st.adts != 0;
            }
            streamcipher::encrypt_audio(p, k.parin, ts ? st.adts : 0);
        }
    }
    if (ts && !k.vesk.empty()) {
        if (video) streamcipher::encrypt_frame(p, par->codec_id == AV_CODEC_ID_HEVC ? 2 : 1, true, k.vesk);
        if (audio && par->codec_id == AV_CODEC_ID_AAC) streamcipher::encrypt_frame(p, 0, true, k.vesk);
    }
}

AVFormatContext* new_output(const char* format, AVFormatContext* ic) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, format, nullptr) < 0) die(std::string("no muxer ") + format);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream* os = avformat_new_stream(oc, nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, ic->streams[i]->codecpar) < 0) die("cannot add a stream");
        os->codecpar->codec_tag = 0;
        os->time_base = ic->streams[i]->time_base;
    }
    if (std::strcmp(format, "mpegts") == 0) {
        av_opt_set_int(oc->priv_data, "pes_payload_size", 0, 0);
        av_opt_set_int(oc->priv_data, "mpegts_copyts", 1, 0);
    }
    return oc;
}

void open_pb(AVFormatContext* oc, const std::string& path) {
    int e = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (e < 0) die("cannot create " + path + ": " + av_error(e));
}

// Copies every packet of `ic` into `oc`, encrypted; returns the number of
// audio packets written.
int64_t copy_packets(AVFormatContext* ic, AVFormatContext* oc, bool ts, TsState& st, const Keys& k) {
    AVPacket* pkt = av_packet_alloc();
    int64_t audio = 0;
    while (av_read_frame(ic, pkt) >= 0) {
        const AVStream* is = ic->streams[pkt->stream_index];
        if (unsigned(pkt->stream_index) >= oc->nb_streams) die("a stream appeared after the header");
        Bytes p(pkt->data, pkt->data + pkt->size);
        encrypt_packet(p, is->codecpar, ts, st, k);
        AVPacket* o = av_packet_alloc();
        if (av_new_packet(o, int(p.size())) < 0) die("out of memory");
        std::memcpy(o->data, p.data(), p.size());
        av_packet_copy_props(o, pkt);
        o->stream_index = pkt->stream_index;
        av_packet_rescale_ts(o, is->time_base, oc->streams[o->stream_index]->time_base);
        o->pos = -1;
        if (is->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++audio;
        int e = av_write_frame(oc, o);
        if (e < 0) die("cannot write a packet: " + av_error(e));
        av_packet_free(&o);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return audio;
}

// The TS muxer must keep every audio packet in its own PES packet, or the
// demuxer would see two frames as one.
void check_audio_pes(const std::vector<std::string>& files, int64_t expected) {
    int64_t found = 0;
    for (const std::string& f : files) {
        AVFormatContext* ic = nullptr;
        AVDictionary* o = nullptr;
        av_dict_set(&o, "fflags", "+noparse", 0);
        if (avformat_open_input(&ic, f.c_str(), nullptr, &o) < 0) die("cannot read back " + f);
        av_dict_free(&o);
        avformat_find_stream_info(ic, nullptr);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ic, pkt) >= 0) {
            if (ic->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++found;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
    }
    if (found != expected)
        die("the TS muxer joined audio packets: " + std::to_string(expected) + " written, " + std::to_string(found) +
            " PES packets");
}

void finish(AVFormatContext* oc) {
    if (av_write_trailer(oc) < 0) die("cannot finish the output");
    avio_closep(&oc->pb);
    avformat_free_context(oc);
}

void encrypt_remuxed(const std::string& in, const std::string& out, const char* format, const Keys& k) {
    AVFormatContext* ic = open_in(in);
    AVFormatContext* oc = new_output(format, ic);
    open_pb(oc, out);
    if (avformat_write_header(oc, nullptr) < 0) die("cannot write the header of " + out);
    TsState st;
    const bool ts = std::strcmp(format, "mpegts") == 0;
    const int64_t audio = copy_packets(ic, oc, ts, st, k);
    finish(oc);
    avformat_close_input(&ic);
    if (ts) check_audio_pes({out}, audio);
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void encrypt_hls(const std::string& in, const std::string& out, const Keys& k) {
    std::ifstream pl(in);
    std::string text((std::istreambuf_iterator<char>(pl)), std::istreambuf_iterator<char>());
    if (text.empty()) die("cannot read " + in);
    std::vector<std::string> segments;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.find('/') != std::string::npos) die("segment names with folders are not supported: " + line);
        segments.push_back(line);
    }
    if (segments.empty()) die("no segments in " + in);
    const std::string inDir = dir_of(in), outDir = dir_of(out);
    if (inDir == outDir) die("the output playlist needs its own folder");

    AVFormatContext* oc = nullptr;
    TsState st;
    int64_t audio = 0;
    std::vector<std::string> written;
    for (const std::string& seg : segments) {
        AVFormatContext* ic = open_in(inDir + "/" + seg);
        const std::string path = outDir + "/" + seg;
        if (!oc) {
            oc = new_output("mpegts", ic);
            open_pb(oc, path);
            if (avformat_write_header(oc, nullptr) < 0) die("cannot write the TS header");
        } else {
            av_write_frame(oc, nullptr);  // flush what the muxer holds into the previous segment
            avio_closep(&oc->pb);
            open_pb(oc, path);
            av_opt_set(oc->priv_data, "mpegts_flags", "+resend_headers", 0);
        }
        audio += copy_packets(ic, oc, true, st, k);
        avformat_close_input(&ic);
        written.push_back(path);
    }
    finish(oc);
    check_audio_pes(written, audio);
    if (!testutil::write_text(out, text)) die("cannot write " + out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--key-file") != 0) {
        std::fprintf(stderr, "usage: stream_encrypt --key-file FILE INPUT OUTPUT\n");
        return 2;
    }
    Keys k;
    if (!read_keys(argv[2], k)) die("bad key file");
    const std::string in = argv[3], out = argv[4], ext = ext_of(in);
    av_log_set_level(AV_LOG_ERROR);
    if (ext == "flv")
        encrypt_flv(in, out, k);
    else if (ext == "mp4" || ext == "m4a" || ext == "mov")
        encrypt_remuxed(in, out, "mp4", k);
    else if (ext == "ts")
        encrypt_remuxed(in, out, "mpegts", k);
    else if (ext == "m3u8")
        encrypt_hls(in, out, k);
    else
        die("unsupported input " + in);
    return 0;
}
