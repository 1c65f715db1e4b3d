// libFuzzer target for the decrypting demuxers: FLV (and live FLV), MOV/MP4,
// MPEG-TS and HLS of the instrumented FFmpeg build read any input from
// memory with both key texts set (or one, or none), through stream probing
// and packet reading. HLS reads a playlist whose middle comes from the input
// and opens its segments (and any other URL it names) through io_open,
// served from the rest of the input, with or without the timeline repair
// (and a seek after the first pass). A mode bit builds whole FLV or MPEG-TS
// streams from the input instead, so large packets come early.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/zrvk_avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
#include <libavutil/mem.h>
}

namespace {

// Fuzzing key texts (64 characters: nonce and counter from the frames).
const char kVesk[] = "fuzz-vesk-0123456789abcdef0123456789abcdef0123456789abcdef012345";
const char kParin[] = "fuzz-parin-0123456789abcdef0123456789abcdef";

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int mem_read(void* opaque, uint8_t* buf, int n) {
    Memory* m = static_cast<Memory*>(opaque);
    const size_t left = m->size - m->pos;
    const size_t take = std::min(left, size_t(n > 0 ? n : 0));
    if (!take) return AVERROR_EOF;
    std::memcpy(buf, m->data + m->pos, take);
    m->pos += take;
    return int(take);
}

int64_t mem_seek(void* opaque, int64_t offset, int whence) {
    Memory* m = static_cast<Memory*>(opaque);
    if (whence & AVSEEK_SIZE) return int64_t(m->size);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = int64_t(m->pos); break;
        case SEEK_END: base = int64_t(m->size); break;
        default: return AVERROR(EINVAL);
    }
    if (offset > INT64_MAX - base) return AVERROR(EINVAL);
    const int64_t to = base + offset;
    if (to < 0 || to > int64_t(m->size)) return AVERROR(EINVAL);
    m->pos = size_t(to);
    return to;
}

// A read-only AVIOContext over `m` (which must outlive it).
AVIOContext* mem_io(Memory* m) {
    const int bufSize = 4096;
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(bufSize));
    if (!buf) return nullptr;
    AVIOContext* io = avio_alloc_context(buf, bufSize, 0, m, mem_read, nullptr, mem_seek);
    if (!io) av_free(buf);
    return io;
}

void free_io(AVIOContext** io) {
    if (!*io) return;
    av_freep(&(*io)->buffer);
    delete static_cast<Memory*>((*io)->opaque);
    avio_context_free(io);
}

// What every URL an HLS playlist names reads: the segment part of the input.
Memory g_segment;

int serve_url(AVFormatContext*, AVIOContext** pb, const char*, int flags, AVDictionary**) {
    if (flags & AVIO_FLAG_WRITE) return AVERROR(EPERM);
    Memory* m = new Memory(g_segment);
    m->pos = 0;
    *pb = mem_io(m);
    if (!*pb) {
        delete m;
        return AVERROR(ENOMEM);
    }
    return 0;
}

void close_url(AVFormatContext*, AVIOContext* pb) { free_io(&pb); }

void read_all(AVFormatContext* ic) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return;
    for (int i = 0; i < 4096 && av_read_frame(ic, pkt) >= 0; ++i) av_packet_unref(pkt);
    av_packet_free(&pkt);
}

// Short inputs rarely grow into packets of the sizes the schemes act on
// (units of 260 bytes and more), so a synthetic mode builds whole streams:
// each element takes a kind byte, a size byte and up to 16 pattern bytes,
// repeated to 16 times the size byte (up to 4 KB).
struct Element {
    uint8_t kind;
    std::string body;
};

bool next_element(const uint8_t*& p, size_t& n, Element& e) {
    if (n < 3) return false;
    e.kind = p[0];
    const size_t target = size_t(p[1]) * 16 + 1;
    const size_t patternSize = std::min<size_t>(n - 2, 1 + (p[0] >> 4));
    const std::string pattern(reinterpret_cast<const char*>(p + 2), patternSize);
    p += 2 + patternSize;
    n -= 2 + patternSize;
    e.body.clear();
    while (e.body.size() < target) e.body += pattern;
    e.body.resize(target);
    return true;
}

void put_be(std::string& o, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) o.push_back(char(v >> (8 * i)));
}

// FLV: H.264 (codec 7) or H.265 (codec 12) NAL-unit tags, AAC raw or MP3
// audio tags, sequence headers now and then.
std::string synthetic_flv(const uint8_t* p, size_t n) {
    std::string o("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
    uint32_t ts = 0;
    Element e;
    while (next_element(p, n, e)) {
        const bool video = e.kind & 1;
        std::string body;
        if (video) {
            body.push_back(char((e.kind & 2 ? 0x10 : 0x20) | (e.kind & 4 ? 12 : 7)));
            body.push_back(char(e.kind & 8 ? 0 : 1));  // sequence header or NAL units
            put_be(body, 0, 3);
        } else {
            body.push_back(char(e.kind & 4 ? 0x2F : 0xAF));  // MP3 or AAC
            if (!(e.kind & 4)) body.push_back(char(e.kind & 8 ? 0 : 1));
        }
        body += e.body;
        o.push_back(char(video ? 9 : 8));
        put_be(o, body.size(), 3);
        put_be(o, ts & 0xFFFFFF, 3);
        o.push_back(char(ts >> 24));
        put_be(o, 0, 3);
        o += body;
        put_be(o, body.size() + 11, 4);
        ts += 20;
    }
    return o;
}

// MPEG-TS: PAT and PMT (video H.264 or H.265 on PID 0x100, AAC with ADTS
// on 0x101), then one PES per element, split into 188-byte packets.
void ts_packets(std::string& o, int pid, const std::string& payload, bool unitStart, int& cc) {
    size_t pos = 0;
    bool first = true;
    do {
        std::string pkt;
        pkt.push_back(0x47);
        pkt.push_back(char(((first && unitStart) ? 0x40 : 0) | ((pid >> 8) & 0x1F)));
        pkt.push_back(char(pid & 0xFF));
        const size_t room = 184, left = payload.size() - pos;
        if (left >= room) {
            pkt.push_back(char(0x10 | (cc & 15)));
            pkt.append(payload, pos, room);
            pos += room;
        } else {
            // Adaptation field of stuffing in front of the last bytes.
            const size_t stuffing = room - left;
            pkt.push_back(char(0x30 | (cc & 15)));
            pkt.push_back(char(stuffing - 1));
            if (stuffing > 1) {
                pkt.push_back(0);
                pkt.append(stuffing - 2, char(0xFF));
            }
            pkt.append(payload, pos, left);
            pos += left;
        }
        cc = (cc + 1) & 15;
        first = false;
        o += pkt;
    } while (pos < payload.size());
}

std::string psi(int tableId, const std::string& body, int idExt) {
    std::string s;
    s.push_back(char(tableId));
    put_be(s, 0xB000 | (body.size() + 9), 2);
    put_be(s, uint64_t(idExt), 2);
    s.push_back(char(0xC1));
    s.push_back(0);
    s.push_back(0);
    s += body;
    const uint32_t crc = av_bswap32(av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX,
                                           reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    put_be(s, crc, 4);
    return std::string(1, '\0') + s;  // pointer field
}

std::string synthetic_ts(const uint8_t* p, size_t n, bool hevc) {
    std::string o, pat, pmt;
    int ccPat = 0, ccPmt = 0, ccVideo = 0, ccAudio = 0;
    put_be(pat, 1, 2);
    put_be(pat, 0xE000 | 0x1000, 2);
    ts_packets(o, 0, psi(0, pat, 1), true, ccPat);
    put_be(pmt, 0xE000 | 0x100, 2);  // PCR PID
    put_be(pmt, 0xF000, 2);
    pmt.push_back(char(hevc ? 0x24 : 0x1B));
    put_be(pmt, 0xE000 | 0x100, 2);
    put_be(pmt, 0xF000, 2);
    pmt.push_back(0x0F);
    put_be(pmt, 0xE000 | 0x101, 2);
    put_be(pmt, 0xF000, 2);
    ts_packets(o, 0x1000, psi(2, pmt, 1), true, ccPmt);
    uint64_t pts = 90000;
    Element e;
    while (next_element(p, n, e)) {
        const bool video = e.kind & 1;
        std::string pes;
        put_be(pes, video ? 0x1E0 : 0x1C0, 4);
        const size_t len = e.body.size() + 8;
        put_be(pes, video || len > 0xFFFF ? 0 : len, 2);
        pes.push_back(char(0x80));
        pes.push_back(char(0x80));  // PTS only
        pes.push_back(5);
        pes.push_back(char(0x21 | ((pts >> 29) & 0x0E)));
        put_be(pes, ((pts >> 14) & 0xFFFE) | 1, 2);
        put_be(pes, ((pts << 1) & 0xFFFE) | 1, 2);
        pes += e.body;
        ts_packets(o, video ? 0x100 : 0x101, pes, true, video ? ccVideo : ccAudio);
        pts += 3000;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* const kFormats[] = {"flv", "live_flv", "mov", "mpegts", "hls"};
    const uint8_t select = data[0];
    const char* format = kFormats[(select & 7) % 5];
    const bool vesk = !(select & 0x40), parin = !(select & 0x80);
    data += 1;
    size -= 1;

    std::string playlist, built;
    const uint8_t* media = data;
    size_t mediaSize = size;
    const bool hls = std::strcmp(format, "hls") == 0;
    if (select & 0x20) {
        if (format[0] == 'f' || format[0] == 'l')
            built = synthetic_flv(data, size);
        else if (format[0] == 'm' && format[1] == 'p')
            built = synthetic_ts(data, size, select & 0x08);
        if (!built.empty()) {
            media = reinterpret_cast<const uint8_t*>(built.data());
            mediaSize = built.size();
        }
    }
    if (hls) {
        // First byte: how many input bytes go into the playlist's middle.
        const size_t middle = std::min<size_t>(data[0], size - 1);
        playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + std::string(reinterpret_cast<const char*>(data + 1), middle) +
                   "\n#EXTINF:1.0,\nseg0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.0,\nseg1.ts\n#EXT-X-ENDLIST\n";
        media = data + 1 + middle;
        mediaSize = size - 1 - middle;
        g_segment = Memory{media, mediaSize, 0};
    }

    AVFormatContext* ic = avformat_alloc_context();
    if (!ic) return 0;
    Memory* top = hls ? new Memory{reinterpret_cast<const uint8_t*>(playlist.data()), playlist.size(), 0}
                      : new Memory{media, mediaSize, 0};
    AVIOContext* io = mem_io(top);
    if (!io) {
        delete top;
        avformat_free_context(ic);
        return 0;
    }
    ic->pb = io;
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (hls) {
        ic->io_open = serve_url;
        ic->io_close = close_url;
    }

    AVDictionary* opts = nullptr;
    if (vesk) av_dict_set(&opts, "decryption_key_vesk", kVesk, 0);
    if (parin) av_dict_set(&opts, "decryption_key_parin", kParin, 0);
    // HLS: the timeline repair on (playlist tags, rebasing and the seek
    // corrections run on crafted durations and timestamps).
    const bool discontFix = hls && (select & 0x08);
    if (discontFix) av_dict_set(&opts, "use_discont_fix", "1", 0);
    av_dict_set(&opts, "probesize", "65536", 0);
    const AVInputFormat* fmt = av_find_input_format(format);
    if (avformat_open_input(&ic, hls ? "fuzz.m3u8" : "", const_cast<AVInputFormat*>(fmt), &opts) >= 0) {
        ic->max_analyze_duration = AV_TIME_BASE;
        avformat_find_stream_info(ic, nullptr);
        read_all(ic);
        if (discontFix && av_seek_frame(ic, -1, (select & 0x10) ? -1000000 : 0, AVSEEK_FLAG_BACKWARD) >= 0)
            read_all(ic);
        avformat_close_input(&ic);
    }
    av_dict_free(&opts);
    free_io(&io);
    return 0;
}
