/*
 * Holds one process-wide key text behind a mutex and turns it into key bytes on request.
 * ModelKey() takes a copy of the text that SetModelKeyText() stored or, when none is set, reads
 * the file named by the environment variable; either text then goes through KeyFromText() and
 * HexStringToByteArray(). Failures travel back as KeyResult values, which ModelKey() turns into
 * log lines that never contain the text.
 */
#include "bundle/ModelKey.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zrvk_log.h"

namespace caffe {
namespace bundle {

namespace {

std::mutex g_keyMutex;
std::string g_keyText;  /* guarded by g_keyMutex; wiped when replaced */
// Kept apart from the text, under the same mutex: an empty text that was set still counts as set,
// so ModelKey() answers TooShort instead of turning to the key file.
bool g_keySet = false;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* Longest key file we read: the text plus line ends and blanks. */
constexpr size_t kKeyFileMax = 256;

KeyResult readKeyFile(const char* path, std::string* text) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return KeyResult::Unreadable;
    char buffer[kKeyFileMax];
    // A longer file is cut at 256 bytes without an error, which does no harm because KeyFromText()
    // uses just the first 32 characters. Blanks are stripped at the end alone, so a leading blank
    // later yields Invalid.
    const size_t got = std::fread(buffer, 1, sizeof buffer, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        Wipe(buffer, sizeof buffer);
        return KeyResult::Unreadable;
    }
    size_t end = got;
    while (end > 0 && std::isspace(static_cast<unsigned char>(buffer[end - 1]))) --end;
    text->assign(buffer, end);
    Wipe(buffer, sizeof buffer);
    return KeyResult::Ok;
}

}  // namespace

unsigned char* HexStringToByteArray(const char* text, int len) {
    if (!text || len < 0) return nullptr;
    const int bytes = len / 2;
    unsigned char* out = new unsigned char[bytes > 0 ? bytes : 1];
    for (int i = 0; i < bytes; ++i) {
        // The low character is read only after the high one proved a digit,
        // so a NUL ends the scan.
        const int hi = hexValue(text[2 * i]);
        const int lo = hi < 0 ? -1 : hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            std::fprintf(stderr, "Invalid character at position %d\n", hi < 0 ? 2 * i : 2 * i + 1);
            Wipe(out, bytes);
            delete[] out;
            return nullptr;
        }
        // The pair "3a" gives 3 << 4 | 10 = 58.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

void SetModelKeyText(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    // Wiped before the assignment, which may free the old buffer with the old text still in it.
    Wipe(g_keyText);
    if (text) g_keyText.assign(text, length);
    g_keySet = text != nullptr;
}

void ClearModelKeyText() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    Wipe(g_keyText);
    g_keySet = false;
}

KeyResult KeyFromText(const std::string& text, SecureBytes* key) {
    // Longer text is accepted and the rest ignored, so characters after the 32nd are not
    // validated.
    if (text.size() < static_cast<size_t>(kModelKeyTextUsed)) return KeyResult::TooShort;
    unsigned char* bytes = HexStringToByteArray(text.c_str(), kModelKeyTextUsed);
    if (!bytes) return KeyResult::Invalid;
    *key = SecureBytes(kModelKeyBytes);
    std::memcpy(key->data(), bytes, kModelKeyBytes);
    Wipe(bytes, kModelKeyBytes);
    delete[] bytes;
    return KeyResult::Ok;
}

KeyResult ModelKey(SecureBytes* key) {
    std::string text;
    KeyResult result = KeyResult::Ok;
    bool set = false;
    {
        // The lock covers just the copy; file reading and decoding run without blocking other
        // threads.
        std::lock_guard<std::mutex> lock(g_keyMutex);
        set = g_keySet;
        if (set) text = g_keyText;
    }
    if (!set) {
        const char* path = std::getenv(kModelKeyFileVariable);
        if (!path || !*path) {
            result = KeyResult::NotConfigured;
        } else {
            result = readKeyFile(path, &text);
        }
    }
    if (result == KeyResult::Ok) result = KeyFromText(text, key);
    Wipe(text);
    switch (result) {
    case KeyResult::Ok:
        break;
    case KeyResult::NotConfigured:
        ZLOGE("model key not configured");
        break;
    case KeyResult::Unreadable:
        ZLOGE("model key file named by %s cannot be read", kModelKeyFileVariable);
        break;
    case KeyResult::TooShort:
        ZLOGE("model key text shorter than %d characters", kModelKeyTextUsed);
        break;
    case KeyResult::Invalid:
        ZLOGE("model key text has a character outside 0-9 and a-f");
        break;
    }
    return result;
}

}  // namespace bundle
}  // namespace caffe
