/*
 * Holds what the H.264 and H.265 codecs share: choosing the codec, checking a configuration and
 * framing NAL units. append_nal() gives the units in m_out uniform four-byte start codes, and
 * to_length_prefixed() relies on that when it swaps them for lengths.
 */
#include "encoder/SoftVideoCodec.h"

#include "encoder/I420Layout.h"
#include "encoder/X264Codec.h"
#include "encoder/X265Codec.h"
#include "zrvk_log.h"

std::unique_ptr<SoftVideoCodec> SoftVideoCodec::create(Kind kind) {
    if (kind == Kind::H265) {
        return std::unique_ptr<SoftVideoCodec>(new X265Codec());
    }
    return std::unique_ptr<SoftVideoCodec>(new X264Codec());
}

// The codecs round an odd side down to even, so a side of 1 would become 0. They also divide the
// bitrate by 1000, so 999 would become 0 kbit/s.
bool SoftVideoCodec::check_config(const SoftVideoConfig& config) {
    if (config.width < 2 || config.height < 2 || config.width > I420Layout::kMaxSide ||
        config.height > I420Layout::kMaxSide) {
        ZLOGE("video encoder: unsupported picture size [%d x %d]", config.width, config.height);
        return false;
    }
    if (config.fps < 1 || config.fps > 240) {
        ZLOGE("video encoder: unsupported frame rate [%d]", config.fps);
        return false;
    }
    if (config.bitrate < 1000) {
        ZLOGE("video encoder: unsupported bitrate [%d]", config.bitrate);
        return false;
    }
    if (config.keyint < 1) {
        ZLOGE("video encoder: unsupported key-frame interval [%d]", config.keyint);
        return false;
    }
    return true;
}

// The bytes 00 00 01 67 are stored as 00 00 00 01 67. A unit that is empty or only a start code
// adds nothing.
void SoftVideoCodec::append_nal(const uint8_t* nal, size_t size) {
    size_t skip = 0;
    if (size >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) {
        skip = 4;
    } else if (size >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) {
        skip = 3;
    }
    if (size <= skip) {
        return;
    }
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    m_out.insert(m_out.end(), kStartCode, kStartCode + 4);
    m_out.insert(m_out.end(), nal + skip, nal + size);
}

void SoftVideoCodec::to_length_prefixed(const uint8_t* annexb, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    // A NAL unit never holds 00 00 01 (emulation prevention), so every such
    // sequence here is a start code, and each was written with four bytes.
    size_t i = 0;
    auto next_start = [&](size_t from) {
        // Written as k + 3 < size because size - 3 would wrap around for sizes below 3.
        for (size_t k = from; k + 3 < size; ++k) {
            if (annexb[k] == 0 && annexb[k + 1] == 0 && annexb[k + 2] == 0 && annexb[k + 3] == 1) {
                return k;
            }
        }
        return size;
    };
    i = next_start(0);
    while (i < size) {
        size_t begin = i + 4;
        size_t end = next_start(begin);
        uint32_t n = static_cast<uint32_t>(end - begin);
        // Most significant byte first: a unit of 300 bytes gets 00 00 01 2C.
        uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
        out->insert(out->end(), len, len + 4);
        out->insert(out->end(), annexb + begin, annexb + end);
        i = end;
    }
}
