/* The onMetaData record (AMF0) that opens every RTMP stream of a session. */
#include "bitstream/Utils.h"

#include "bitstream/ByteWriter.h"
#include "zrvk_log.h"

#include <cstring>

namespace {

/* AMF0 type markers. */
constexpr uint8_t kAmfNumber = 0x00;
constexpr uint8_t kAmfBoolean = 0x01;
constexpr uint8_t kAmfString = 0x02;
constexpr uint8_t kAmfObject = 0x03;
constexpr uint8_t kAmfObjectEnd = 0x09;

/* UTF-8 text behind its 16-bit length, as object keys and string values carry it. */
void amf_text(ByteWriter& w, const char* text) {
    size_t n = std::strlen(text);
    w.u16(uint16_t(n));
    w.bytes(text, n);
}

void amf_string(ByteWriter& w, const char* value) {
    w.u8(kAmfString);
    amf_text(w, value);
}

/* One property of an object: key, then the value. */
void amf_prop_number(ByteWriter& w, const char* key, double value) {
    amf_text(w, key);
    w.u8(kAmfNumber);
    w.f64(value);
}

void amf_prop_bool(ByteWriter& w, const char* key, bool value) {
    amf_text(w, key);
    w.u8(kAmfBoolean);
    w.u8(value ? 1 : 0);
}

void amf_prop_string(ByteWriter& w, const char* key, const char* value) {
    amf_text(w, key);
    amf_string(w, value);
}

/* Empty key, then the end marker. */
void amf_object_end(ByteWriter& w) {
    w.u16(0);
    w.u8(kAmfObjectEnd);
}

}  // namespace

int Utils::get_meta_info(uint8_t* buffer, size_t capacity, uint32_t width, uint32_t height, int sample_rate,
                         int channels, int fps, bool has_video, bool hevc) {
    ByteWriter w(buffer, capacity);
    amf_string(w, "@setDataFrame");
    amf_string(w, "onMetaData");
    w.u8(kAmfObject);
    amf_prop_string(w, "copyright", "pmxo");
    amf_prop_bool(w, "hasVideo", has_video);
    amf_prop_bool(w, "hasAudio", true);
    if (has_video) {
        amf_prop_number(w, "width", width);
        amf_prop_number(w, "displayWidth", width);
        amf_prop_number(w, "framerate", fps);
        amf_prop_number(w, "height", height);
        amf_prop_number(w, "displayHeight", height);
        amf_prop_number(w, "videocodecid", hevc ? 12 : 7);
    }
    amf_prop_number(w, "audiocodecid", 10);
    amf_prop_number(w, "stereo", channels == 2 ? 1 : 0);
    amf_prop_number(w, "audiosamplerate", sample_rate);
    amf_object_end(w);
    if (!w.ok()) {
        ZLOGE("get_meta_info: buffer of %zu bytes is too small", capacity);
        return -1;
    }
    return int(w.size());
}
