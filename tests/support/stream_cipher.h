// The encrypting side of the demuxers' two payload schemes, for fixtures and
// expected bytes. The key stream comes from libcrypto's ChaCha20 (a 16-byte
// IV of the 8-byte little-endian block counter, then the 8-byte nonce: the
// original 64-bit-nonce form), never from the code under test; NAL units are
// split with the tests' own Annex-B and length-prefix splitters.
#ifndef ZRVK_STREAM_CIPHER_H
#define ZRVK_STREAM_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace streamcipher {

using Bytes = std::vector<uint8_t>;

// XORs `n` bytes in place with the ChaCha20 key stream of the first 32
// bytes of `key`, `nonce` and block `counter`.
void chacha20_xor(uint8_t* data, size_t n, const std::string& key, const uint8_t nonce[8], uint64_t counter);
// The key stream itself.
Bytes keystream(const std::string& key, const uint8_t nonce[8], uint64_t counter, size_t n);

// Nonce and counter of the frame scheme for key texts that are not 64
// characters long: the bytes of "zrvkLive", block 0.
extern const uint8_t kDefaultNonce[8];
constexpr uint64_t kDefaultCounter = 0;

// How the demuxer splits video packets into NAL units.
enum class Split { Lengths, StartCodes };

// Per-NAL scheme: every NAL unit of at least h + 256 bytes (h: its 4-byte
// length field or its start code) is encrypted from h + 256 on, with the
// nonce and counter it carries at h + 244 and h + 248, then escaped
// (00 00 followed by 00-03 gets an 03) inside that region, its length field
// rewritten. Length-prefixed units are taken as the demuxer walks them, up
// to a length field that runs past the packet; the bytes behind stay. False
// (with `why`) when not even the first unit can be split, or when the result
// would split differently for a start-code reader.
bool encrypt_nal_units(Bytes& packet, const std::string& key, Split split, std::string* why = nullptr);

// Audio rule: bytes from a + 32 on, for a packet longer than a + 32 bytes
// (a: the ADTS header size the demuxer assumes, 0, 7 or 9).
void encrypt_audio(Bytes& packet, const std::string& key, int adtsHeader);

// Frame scheme over `size` bytes (kind 0 AAC, 1 H.264, 2 HEVC).
void encrypt_frame(uint8_t* data, size_t size, int kind, bool findHeader, const std::string& key);
inline void encrypt_frame(Bytes& b, int kind, bool findHeader, const std::string& key) {
    encrypt_frame(b.data(), b.size(), kind, findHeader, key);
}

// Where the FLV demuxer starts the frame scheme in a packet of 4-byte
// length fields: the header byte of the first unit whose five low bits are
// 1 to 5; 0 without one.
size_t flv_frame_offset(const Bytes& packet);

// Size of the ADTS header at the start of `p` (7 or 9), 0 without one.
int adts_header_size(const uint8_t* p, size_t n);

}  // namespace streamcipher

#endif
