#include "stream_cipher.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "test_util.h"

namespace streamcipher {

const uint8_t kDefaultNonce[8] = {'z', 'r', 'v', 'k', 'L', 'i', 'v', 'e'};

namespace {

uint64_t rl64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void wb32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// 00 00 followed by a byte of 00-03 gets an 03 in between.
Bytes escape(const uint8_t* p, size_t n) {
    Bytes out;
    out.reserve(n + n / 64 + 4);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct Unit {
    size_t offset;  // of its length field or start code
    size_t header;
    size_t size;    // header included
};

bool units_of(const Bytes& b, Split split, std::vector<Unit>& out, std::string* why) {
    out.clear();
    if (split == Split::Lengths) {
        // As the demuxer walks them: units up to a length field that runs past
        // the packet or fewer than 4 bytes before its end; the rest stays as it
        // is (e.g. behind units whose length fields the frame scheme covered).
        size_t pos = 0;
        while (b.size() >= 5 && b.size() - pos >= 4) {
            const uint64_t len = (uint64_t(b[pos]) << 24) | (uint64_t(b[pos + 1]) << 16) | (uint64_t(b[pos + 2]) << 8) |
                                 b[pos + 3];
            if (len > b.size() - pos - 4) break;
            out.push_back({pos, 4, size_t(len) + 4});
            pos += size_t(len) + 4;
        }
        if (out.empty()) {
            if (why) *why = "packet does not begin with a 4-byte length-prefixed NAL unit";
            return false;
        }
        return true;
    }
    for (const auto& u : testutil::split_nal_units(b)) out.push_back({u.offset, u.startCodeLen, u.startCodeLen + u.size});
    if (out.empty() || out.front().offset != 0) {
        if (why) *why = "packet does not begin with a start code";
        return false;
    }
    return true;
}

}  // namespace

void chacha20_xor(uint8_t* data, size_t n, const std::string& key, const uint8_t nonce[8], uint64_t counter) {
    if (key.size() < 32) throw std::invalid_argument("key text shorter than 32 characters");
    if (n == 0) return;
    uint8_t iv[16];
    for (int i = 0; i < 8; ++i) iv[i] = uint8_t(counter >> (8 * i));
    for (int i = 0; i < 8; ++i) iv[8 + i] = nonce[i];
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), iv) != 1)
        throw std::runtime_error("libcrypto ChaCha20 unavailable");
    size_t done = 0;
    while (done < n) {
        const int chunk = int(std::min<size_t>(n - done, 1 << 30));
        if (EVP_EncryptUpdate(ctx.get(), data + done, &len, data + done, chunk) != 1 || len != chunk)
            throw std::runtime_error("libcrypto ChaCha20 failed");
        done += size_t(chunk);
    }
}

Bytes keystream(const std::string& key, const uint8_t nonce[8], uint64_t counter, size_t n) {
    Bytes b(n, 0);
    chacha20_xor(b.data(), n, key, nonce, counter);
    return b;
}

bool encrypt_nal_units(Bytes& packet, const std::string& key, Split split, std::string* why) {
    std::vector<Unit> units;
    if (!units_of(packet, split, units, why)) return false;
    Bytes out;
    out.reserve(packet.size() + packet.size() / 64 + 16);
    size_t covered = 0;
    std::vector<size_t> sizes;
    for (const Unit& u : units) {
        const uint8_t* e = packet.data() + u.offset;
        const size_t h = u.header;
        const size_t start = out.size();
        if (u.size < h + 256) {
            out.insert(out.end(), e, e + u.size);
        } else {
            Bytes region(e + h + 256, e + u.size);
            chacha20_xor(region.data(), region.size(), key, e + h + 244, rl64(e + h + 248));
            out.insert(out.end(), e, e + h + 256);
            const Bytes esc = escape(region.data(), region.size());
            out.insert(out.end(), esc.begin(), esc.end());
            if (split == Split::Lengths) wb32(out.data() + start, uint32_t(out.size() - start - 4));
        }
        sizes.push_back(out.size() - start);
        covered = u.offset + u.size;
    }
    out.insert(out.end(), packet.begin() + long(covered), packet.end());

    if (split == Split::StartCodes) {
        std::vector<Unit> again;
        if (!units_of(out, split, again, why) || again.size() != sizes.size()) {
            if (why) *why = "encrypted packet splits into other NAL units";
            return false;
        }
        for (size_t i = 0; i < again.size(); ++i) {
            if (again[i].size != sizes[i]) {
                if (why) *why = "encrypted NAL unit " + std::to_string(i) + " splits at another byte";
                return false;
            }
        }
    }
    packet.swap(out);
    return true;
}

void encrypt_audio(Bytes& p, const std::string& key, int a) {
    const size_t h = size_t(a);
    if (p.size() <= h + 32) return;
    chacha20_xor(p.data() + h + 32, p.size() - h - 32, key, p.data() + h + 20, rl64(p.data() + h + 24));
}

int adts_header_size(const uint8_t* p, size_t n) {
    if (n < 2 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return 0;
    return (p[1] & 1) ? 7 : 9;
}

void encrypt_frame(uint8_t* d, size_t size, int kind, bool findHeader, const std::string& key) {
    size_t hdr = 0;
    if (findHeader) {
        if (kind != 0) {
            for (size_t i = 0; size >= 5 && i + 5 <= size; ++i) {
                const bool three = d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
                const bool four = d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
                const size_t header = three ? i + 3 : four ? i + 4 : 0;
                if (header && (d[header] & 0x1F) >= 1 && (d[header] & 0x1F) <= 5) {
                    hdr = header;
                    break;
                }
            }
        } else if (size >= 10) {
            hdr = size_t(adts_header_size(d, size));
        }
    }
    const size_t prefix = kind == 2 ? 128 : 32;
    if (size - hdr <= prefix || key.empty()) return;
    const size_t clear = hdr + prefix;
    if (key.size() == 64)
        chacha20_xor(d + clear, size - clear, key, d + clear - 16, rl64(d + clear - 8));
    else
        chacha20_xor(d + clear, size - clear, key, kDefaultNonce, kDefaultCounter);
}

size_t flv_frame_offset(const Bytes& p) {
    size_t pos = 0;
    while (p.size() > pos + 5) {
        const int t = p[pos + 4] & 0x1F;
        if (t >= 1 && t <= 5) return pos + 4;
        const uint64_t len = (uint64_t(p[pos]) << 24) | (uint64_t(p[pos + 1]) << 16) | (uint64_t(p[pos + 2]) << 8) |
                             p[pos + 3];
        if (len > p.size() - pos - 4) break;
        pos += 4 + size_t(len);
    }
    return 0;
}

}  // namespace streamcipher
