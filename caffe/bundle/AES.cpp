/*
 * Enciphers and deciphers AES blocks of 16 bytes with 128, 192 or 256-bit keys, over memory
 * buffers and over streams. Each of the four public-style operations checks its arguments, expands
 * the key once into a Schedule and then runs encryptBlock or decryptBlock on one block after
 * another. Output starts with an enciphered lead block; no block depends on the one before it, so
 * decryption can drop the lead without deciphering it. Padding counts up from 1: decrypt leaves it
 * in place, while decryptStream checks and strips it.
 */
#include "bundle/AES.h"

#include <cstring>

#include "bundle/Wipe.h"

namespace caffe {

namespace {

constexpr int kBlock = 16;

bool validBits(int bits) { return bits == 128 || bits == 192 || bits == 256; }

/* A key schedule that is wiped and released on every way out. */
class Schedule {
public:
    // expandKey returns null for a bad width or a null key, so the callers check both beforehand.
    // Copying is deleted because two owners would release the same array twice.
    Schedule(int bits, unsigned char* key) : m_bits(bits), m_data(AES::expandKey(bits, key)) {}
    ~Schedule() { AES::releaseSchedule(m_bits, m_data); }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    unsigned char* get() const { return m_data; }

private:
    int m_bits;
    unsigned char* m_data;
};

/* Reads up to 16 bytes; the count read. */
size_t readBlock(std::istream* in, unsigned char* block) {
    in->read(reinterpret_cast<char*>(block), kBlock);
    return static_cast<size_t>(in->gcount());
}

}  // namespace

// Room for one 16-byte round key more than there are rounds: 128 bits give 10 rounds and 176
// bytes, 192 give 12 and 208, 256 give 14 and 240.
int AES::scheduleSize(int bits) { return validBits(bits) ? (bits - 128) / 2 + 176 : 0; }

int AES::rounds(int bits) { return validBits(bits) ? bits / 32 + 6 : 0; }

void AES::rotate(unsigned char* word) {
    const unsigned char first = word[0];
    word[0] = word[1];
    word[1] = word[2];
    word[2] = word[3];
    word[3] = first;
}

void AES::scheduleCore(unsigned char* word, int iteration) {
    rotate(word);
    for (int i = 0; i < 4; ++i) word[i] = sbox[word[i]];
    word[0] ^= rcon[iteration];
}

// The schedule begins with the key itself. Each later word is the word one key length back XORed
// with the word just before it, which is first transformed at the start of each key-length group.
// The caller owns the array and must pass it to releaseSchedule with the same bits, from which the
// size to wipe is computed.
unsigned char* AES::expandKey(int bits, unsigned char* key) {
    if (!validBits(bits) || !key) return nullptr;
    const int keyBytes = bits / 8;
    const int total = scheduleSize(bits);
    unsigned char* schedule = new unsigned char[total];
    std::memcpy(schedule, key, keyBytes);
    int iteration = 1;
    unsigned char word[4];
    for (int pos = keyBytes; pos < total; pos += 4) {
        std::memcpy(word, schedule + pos - 4, 4);
        if (pos % keyBytes == 0) {
            scheduleCore(word, iteration++);
        } else if (keyBytes == 32 && pos % keyBytes == 16) {
            // 256-bit keys substitute the middle word of each group too.
            for (int i = 0; i < 4; ++i) word[i] = sbox[word[i]];
        }
        for (int i = 0; i < 4; ++i) schedule[pos + i] = schedule[pos - keyBytes + i] ^ word[i];
    }
    bundle::Wipe(word, sizeof word);
    return schedule;
}

void AES::releaseSchedule(int bits, unsigned char* schedule) {
    if (!schedule) return;
    bundle::Wipe(schedule, scheduleSize(bits));
    delete[] schedule;
}

void AES::addRoundKey(unsigned char* state, const unsigned char* roundKey) {
    for (int i = 0; i < kBlock; ++i) state[i] ^= roundKey[i];
}

void AES::subBytes(unsigned char* state) {
    for (int i = 0; i < kBlock; ++i) state[i] = sbox[state[i]];
}

void AES::inv_subBytes(unsigned char* state) {
    for (int i = 0; i < kBlock; ++i) state[i] = inv_sbox[state[i]];
}

// Row r of the state is bytes r, r + 4, r + 8, r + 12; it turns left by r.
void AES::shiftRows(unsigned char* state) {
    unsigned char t[kBlock];
    for (int r = 0; r < 4; ++r) {
        // For r = 1, bytes 1, 5, 9, 13 take the values of 5, 9, 13, 1. Without the temporary, byte
        // 1 would be overwritten before byte 13 reads it.
        for (int c = 0; c < 4; ++c) t[r + 4 * c] = state[r + 4 * ((c + r) % 4)];
    }
    std::memcpy(state, t, kBlock);
    bundle::Wipe(t, sizeof t);
}

void AES::inv_shiftRows(unsigned char* state) {
    unsigned char t[kBlock];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) t[r + 4 * ((c + r) % 4)] = state[r + 4 * c];
    }
    std::memcpy(state, t, kBlock);
    bundle::Wipe(t, sizeof t);
}

void AES::mixColumns(unsigned char* state) {
    for (int c = 0; c < 4; ++c) {
        unsigned char* s = state + 4 * c;
        // Saved first because each output byte mixes all four inputs, and s is overwritten in
        // place.
        const unsigned char a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
        s[0] = mult_2[a0] ^ mult_3[a1] ^ a2 ^ a3;
        s[1] = a0 ^ mult_2[a1] ^ mult_3[a2] ^ a3;
        s[2] = a0 ^ a1 ^ mult_2[a2] ^ mult_3[a3];
        s[3] = mult_3[a0] ^ a1 ^ a2 ^ mult_2[a3];
    }
}

void AES::inv_mixColumns(unsigned char* state) {
    for (int c = 0; c < 4; ++c) {
        unsigned char* s = state + 4 * c;
        const unsigned char a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
        s[0] = mult_14[a0] ^ mult_11[a1] ^ mult_13[a2] ^ mult_9[a3];
        s[1] = mult_9[a0] ^ mult_14[a1] ^ mult_11[a2] ^ mult_13[a3];
        s[2] = mult_13[a0] ^ mult_9[a1] ^ mult_14[a2] ^ mult_11[a3];
        s[3] = mult_11[a0] ^ mult_13[a1] ^ mult_9[a2] ^ mult_14[a3];
    }
}

// Works in place. The last round skips mixColumns, and decryptBlock mirrors that by skipping the
// inverse after round key 0.
void AES::encryptBlock(int bits, unsigned char* block, unsigned char* schedule) {
    const int nr = rounds(bits);
    addRoundKey(block, schedule);
    for (int round = 1; round <= nr; ++round) {
        subBytes(block);
        shiftRows(block);
        if (round != nr) mixColumns(block);
        addRoundKey(block, schedule + kBlock * round);
    }
}

void AES::decryptBlock(int bits, unsigned char* block, unsigned char* schedule) {
    const int nr = rounds(bits);
    addRoundKey(block, schedule + kBlock * nr);
    for (int round = nr - 1; round >= 0; --round) {
        inv_shiftRows(block);
        inv_subBytes(block);
        // The round key comes off before the columns are unmixed, the exact reverse of encryption,
        // so both directions can share one schedule.
        addRoundKey(block, schedule + kBlock * round);
        if (round != 0) inv_mixColumns(block);
    }
}

// Works in place: the result is size - 16 bytes at the front of data, padding included, and the
// caller has to work out that length. Bytes after the last whole block are moved but not
// deciphered: for size 50 the payload is 34, of which 32 are deciphered and 2 only moved.
bool AES::decrypt(int bits, unsigned long long size, unsigned char*& data, unsigned char* key) {
    if (size < kBlock || !data || !key || !validBits(bits)) return false;
    Schedule schedule(bits, key);
    const unsigned long long payload = size - kBlock;
    const unsigned long long whole = payload - payload % kBlock;
    unsigned char block[kBlock];
    // Each block moves 16 bytes forward, into space already read: in place.
    for (unsigned long long at = 0; at < whole; at += kBlock) {
        std::memcpy(block, data + kBlock + at, kBlock);
        decryptBlock(bits, block, schedule.get());
        std::memcpy(data + at, block, kBlock);
    }
    std::memmove(data + whole, data + kBlock + whole, payload - whole);
    bundle::Wipe(block, sizeof block);
    return true;
}

// The lead replaces the first 16 bytes of data, and 17 to 32 padding bytes follow: len 40 gives m
// = 64 and padding 1 to 24. On success data points to a new[] array that the caller owns; the old
// buffer is not released here.
bool AES::encrypt(int bits, unsigned long long len, unsigned char* lead, unsigned char*& data,
                  unsigned char* key) {
    if (len < kBlock || !lead || !data || !key || !validBits(bits)) return false;
    const unsigned long long m = len - len % kBlock + 2 * kBlock;
    unsigned char* out = new unsigned char[m];
    std::memcpy(out, lead, kBlock);
    std::memcpy(out + kBlock, data + kBlock, len - kBlock);
    unsigned char pad = 1;
    for (unsigned long long at = len; at < m; ++at) out[at] = pad++;
    Schedule schedule(bits, key);
    for (unsigned long long at = 0; at < m; at += kBlock) encryptBlock(bits, out + at, schedule.get());
    data = out;
    return true;
}

bool AES::encryptStream(int bits, unsigned char* lead, std::istream* in, std::ostream* out,
                        unsigned char* key) {
    if (!lead || !in || !out || !key || !validBits(bits)) return false;
    Schedule schedule(bits, key);
    unsigned char block[kBlock];
    std::memcpy(block, lead, kBlock);
    encryptBlock(bits, block, schedule.get());
    out->write(reinterpret_cast<const char*>(block), kBlock);
    bool ok = true;
    for (;;) {
        const size_t got = readBlock(in, block);
        // A short read at the end of the input sets failbit and eofbit, which is normal here; only
        // badbit means that reading failed.
        if (in->bad()) {
            ok = false;
            break;
        }
        // Input that ends on a block boundary gets one more block holding 1 to 16, so there is
        // always padding to strip. With 20 bytes, the last block holds 4 of them and then 1 to 12.
        const bool last = got < kBlock;
        unsigned char pad = 1;
        for (size_t i = got; i < kBlock; ++i) block[i] = pad++;
        encryptBlock(bits, block, schedule.get());
        out->write(reinterpret_cast<const char*>(block), kBlock);
        out->flush();
        if (!*out) {
            ok = false;
            break;
        }
        if (last) break;
    }
    bundle::Wipe(block, sizeof block);
    return ok && static_cast<bool>(*out);
}

// Blocks are written as they are deciphered, so out may already hold data when this returns false.
bool AES::decryptStream(int bits, std::istream* in, std::ostream* out, unsigned char* key) {
    if (!in || !out || !key || !validBits(bits)) return false;
    unsigned char block[kBlock];
    if (readBlock(in, block) != kBlock) return false;
    Schedule schedule(bits, key);
    bool ok = false;
    for (;;) {
        if (readBlock(in, block) != kBlock) break;  // nothing, or a partial block, where a block belongs
        decryptBlock(bits, block, schedule.get());
        // Only the final block carries padding, so the code looks ahead for the end before
        // writing. A last byte of 12 requires bytes 4 to 15 to be 1 to 12, and then only the first
        // 4 are written.
        if (in->peek() == std::char_traits<char>::eof()) {
            const unsigned k = block[kBlock - 1];
            bool padded = k >= 1 && k <= kBlock;
            for (unsigned i = 0; padded && i < k; ++i) padded = block[kBlock - k + i] == i + 1;
            if (padded) {
                out->write(reinterpret_cast<const char*>(block), kBlock - k);
                out->flush();
                ok = static_cast<bool>(*out);
            }
            break;
        }
        out->write(reinterpret_cast<const char*>(block), kBlock);
        out->flush();
        if (!*out) break;
    }
    bundle::Wipe(block, sizeof block);
    return ok;
}

}  // namespace caffe
