// libFuzzer target for the demuxers' payload rules on their own: the per-NAL
// video rule, the audio rule and the frame rule, over any packet bytes and
// any per-NAL context state (ADTS found or not, header size, length-prefixed
// or start codes), with key texts of any length, in buffers that are
// writable or borrowed. A rule may only shrink a packet (removed escapes),
// and the frame rule must give the same bytes in place and into a copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/zrvk_avformat.h>
}

namespace {

// Takes bytes off the front of the input.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

AVPacket* packet_of(const uint8_t* data, size_t size, bool borrowed) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return nullptr;
    if (borrowed) {
        // No buffer of its own: the rules must copy before they write.
        pkt->data = const_cast<uint8_t*>(data);
        pkt->size = int(size);
    } else if (av_new_packet(pkt, int(size)) == 0) {
        if (size) std::memcpy(pkt->data, data, size);
    }
    return pkt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const uint8_t mode = r.byte();
    const uint8_t state = r.byte();
    const size_t keyLength = r.byte() % 72;  // around the 32 and 64 characters that matter
    std::string key(keyLength, 'k');
    for (size_t i = 0; i < keyLength; ++i) key[i] = char('!' + (r.byte() % 90));
    std::vector<uint8_t> input(r.p, r.p + r.n);
    if (input.size() > (1u << 20)) return 0;
    const std::vector<uint8_t> original = input;

    encrypt_context_parin ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    init_encrypt_context_parin(&ctx, key.c_str());
    ctx.length_prefixed = state & 1;
    ctx.adts_found = (state >> 1) & 1;
    static const int kHeaders[] = {0, 7, 9, 0};
    ctx.adts_header_size = kHeaders[(state >> 2) & 3];
    const bool borrowed = (state >> 4) & 1;
    const int startcode = (state >> 5) & 1;
    const enum AVCodecID codecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_AAC, AV_CODEC_ID_MP3};
    const enum AVCodecID codec = codecs[(state >> 6) & 3];

    switch (mode % 3) {
        case 0: {
            AVPacket* pkt = packet_of(input.data(), input.size(), borrowed);
            if (!pkt) return 0;
            const int before = pkt->size;
            h2645_decrypt_parin(&ctx, pkt, codec, startcode);
            if (pkt->size > before) __builtin_trap();
            // A borrowed buffer is never written.
            if (borrowed && input != original) __builtin_trap();
            av_packet_free(&pkt);
            // The same context goes on with the next packet, as a demuxer's does.
            AVPacket* next = packet_of(input.data(), input.size() / 2, false);
            if (next) h2645_decrypt_parin(&ctx, next, codec, 0);
            av_packet_free(&next);
            break;
        }
        case 1: {
            AVPacket* pkt = packet_of(input.data(), input.size(), borrowed);
            if (!pkt) return 0;
            const int before = pkt->size;
            audio_decrypt_parin(&ctx, pkt, codec, startcode);
            if (pkt->size != before || (borrowed && input != original)) __builtin_trap();
            has_adts_header_vesk_parin(&ctx, pkt->data, pkt->size);
            av_packet_free(&pkt);
            break;
        }
        case 2: {
            const int kind = (mode / 3) % 3;
            const int findHeader = (mode / 9) & 1;
            std::vector<uint8_t> inPlace = input, copy(input.size());
            const int n = int(input.size());
            relay2_frame_encrypt(kind, findHeader, key.c_str(), inPlace.data(), inPlace.data(), n);
            relay2_frame_encrypt(kind, findHeader, key.c_str(), input.data(), copy.data(), n);
            if (inPlace != copy) __builtin_trap();
            break;
        }
    }
    return 0;
}
