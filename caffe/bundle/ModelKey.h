/* The model key: one deployment setting for every bundle of the process.
 *
 * The key text is 36 ASCII decimal digits, of which the first 32 are read as
 * 16 hexadecimal pairs, each pair one byte of the AES-128 key (high four bits
 * first). It is never built in: the host sets it with SetModelKeyText(), or
 * names a file holding it in the environment variable ZRVK_MODEL_KEY_FILE
 * (read at each load while no text is set). Unset, every load fails with
 * "model key not configured". Neither the text nor the key is ever logged;
 * every copy is wiped after use. Thread-safe. */
#ifndef ZRVK_CAFFE_BUNDLE_MODELKEY_H
#define ZRVK_CAFFE_BUNDLE_MODELKEY_H

#include <cstddef>
#include <string>

#include "bundle/Wipe.h"

namespace caffe {
namespace bundle {

constexpr const char* kModelKeyFileVariable = "ZRVK_MODEL_KEY_FILE";
constexpr int kModelKeyTextUsed = 32;  /* characters of the key text that make the key */
constexpr int kModelKeyBytes = 16;

/* Decodes the first len characters of text, two per byte, the first of a pair
 * giving the high four bits; '0'-'9' stand for 0-9, 'a'-'f' for 10-15. Returns
 * a new[] array of len / 2 bytes (the caller wipes and deletes it), or null
 * for null text or a negative len, and at the first character outside those
 * sixteen (a NUL before len included: nothing past it is read), after writing
 * "Invalid character at position N" to the standard error stream. */
unsigned char* HexStringToByteArray(const char* text, int len);

/* Sets the process-wide key text (its first length bytes; it need not end
 * with a NUL), wiping the earlier one. */
void SetModelKeyText(const char* text, size_t length);
/* Forgets the key text (wiped); the key file is consulted again. */
void ClearModelKeyText();

enum class KeyResult {
    Ok,
    NotConfigured,  /* no text set and no key file named */
    Unreadable,     /* the named key file cannot be read */
    TooShort,       /* fewer than 32 characters */
    Invalid,        /* a character outside 0-9 and a-f */
};

/* Decodes the current key text into *key (16 bytes). Anything but Ok comes
 * with one log line ("model key not configured", ...). */
KeyResult ModelKey(SecureBytes* key);

/* Decodes a key text given by the caller (a tool's key file or standard
 * input) into *key: Ok, TooShort or Invalid, without a log line. The caller
 * wipes its text. */
KeyResult KeyFromText(const std::string& text, SecureBytes* key);

}  // namespace bundle
}  // namespace caffe

#endif
