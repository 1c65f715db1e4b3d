// A small FLV reader for tests: file header and tags, video and audio tag
// headers, AMF0 script data (onMetaData), avcC and hvcC records, and the
// length-prefixed NAL units of video tags. It reads H.265 under video codec
// id 12, which Debian's ffmpeg does not, and can turn the video tags of a file
// back into an Annex-B elementary stream for ffmpeg to decode.
//
// Every parser takes a (pointer, size) view and checks the bytes left before
// each read; lengths are never trusted, nesting and counts are capped. Input
// may be anything (what a server recorded, a fuzzer's bytes).
#ifndef ZRVK_FLV_READER_H
#define ZRVK_FLV_READER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace flvreader {

using Bytes = std::vector<uint8_t>;

enum class Error {
    None,
    TooShort,          // fewer bytes than the FLV header
    BadSignature,      // not "FLV"
    BadHeaderSize,     // header size field below 9 or past the end
    TruncatedTag,      // a tag header or body runs past the end of the data
    BadPreviousSize,   // PreviousTagSize does not match the tag before it (strict mode)
    TooManyTags        // more tags than the cap
};
const char* error_name(Error e);

struct Tag {
    uint8_t type = 0;          // 8 audio, 9 video, 18 script data (filter bit cleared)
    bool filtered = false;     // the encryption (filter) bit of the tag header
    uint32_t timestamp = 0;    // ms, extension byte included
    uint32_t streamId = 0;
    size_t offset = 0;         // of the tag header in the data
    Bytes body;
};

struct File {
    uint8_t version = 0;
    bool hasAudio = false;     // header flags
    bool hasVideo = false;
    std::vector<Tag> tags;     // the complete tags before any error
    Error error = Error::None;
    size_t errorOffset = 0;
    size_t previousSizeMismatches = 0;  // counted when not strict
};

struct ParseOptions {
    bool strictPreviousSize = false;  // stop at a PreviousTagSize mismatch
    size_t maxTags = 1000000;
};

// Parses a whole FLV file. Returns out.error (None on success). A file cut in
// the middle of a tag keeps the tags before the cut and reports TruncatedTag.
Error parse_file(const uint8_t* data, size_t size, File& out, const ParseOptions& options = {});
bool read_file(const std::string& path, File& out, std::string* error = nullptr);
// The tags of `file` as an FLV file again: a 9-byte header with the file's
// version and flags, each tag with its type (and filter bit), time stamp,
// stream id and body, and correct PreviousTagSize fields.
Bytes file_bytes(const File& file);

struct VideoTag {
    int frameType = 0;         // 1 key, 2 inter, 3 disposable, 4 generated key, 5 info/command
    int codecId = 0;           // 7 H.264, 12 H.265 (ours), others as FLV defines
    int packetType = -1;       // AVC-style packet type (0 sequence header, 1 NAL units, 2 end); -1 when the codec has none
    int32_t compositionTime = 0;
    const uint8_t* payload = nullptr;  // inside the tag body
    size_t payloadSize = 0;
};
// False when the body is too short for the header its codec needs.
bool parse_video(const Tag& tag, VideoTag& out);
bool parse_video(const uint8_t* body, size_t size, VideoTag& out);

struct AudioTag {
    int soundFormat = 0;       // 10 AAC
    int soundRate = 0;         // 0-3 as in the tag header
    int soundSize = 0;
    int soundType = 0;
    int aacPacketType = -1;    // AAC only: 0 AudioSpecificConfig, 1 raw frame
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
};
bool parse_audio(const Tag& tag, AudioTag& out);
bool parse_audio(const uint8_t* body, size_t size, AudioTag& out);

// AMF0 values of script data.
struct AmfValue {
    enum Kind { Number, Boolean, String, Object, Null, Undefined, EcmaArray, StrictArray, Date, Unsupported };
    Kind kind = Undefined;
    double number = 0;         // Number, Date
    bool boolean = false;
    std::string string;
    std::vector<std::pair<std::string, AmfValue>> properties;  // Object, EcmaArray (in order)
    std::vector<AmfValue> items;                                // StrictArray

    const AmfValue* find(const std::string& key) const;         // first property with that key
};

// All top-level values of a script-data body, in order. False on malformed
// data (values parsed before the fault are kept).
bool parse_amf(const uint8_t* data, size_t size, std::vector<AmfValue>& out);

// Raw AAC frames (not the AudioSpecificConfig) among the audio tags of a file.
size_t count_aac_frames(const File& file);

// The onMetaData record of a script tag: the object or ECMA array that
// follows the "onMetaData" string (a leading "@setDataFrame" is skipped).
bool parse_metadata(const Tag& tag, AmfValue& object);
// The first onMetaData record of a file.
bool find_metadata(const File& file, AmfValue& object);

// NAL units behind big-endian lengths of `lengthSize` (1-4) bytes. False when
// a length runs past the end or the size is not exhausted exactly.
using NalView = std::pair<const uint8_t*, size_t>;
bool split_length_prefixed(const uint8_t* data, size_t size, int lengthSize, std::vector<NalView>& out);

struct AvcConfig {
    uint8_t profile = 0, compatibility = 0, level = 0;
    int lengthSize = 0;
    std::vector<Bytes> sps, pps;
};
bool parse_avcc(const uint8_t* data, size_t size, AvcConfig& out);

struct HvccConfig {
    uint8_t profileSpace = 0, tier = 0, profileIdc = 0, levelIdc = 0;
    uint32_t compatibilityFlags = 0;
    uint8_t chromaFormat = 0, bitDepthLuma = 0, bitDepthChroma = 0;
    int lengthSize = 0;
    std::vector<std::pair<int, Bytes>> nalus;  // NAL unit type, unit
};
bool parse_hvcc(const uint8_t* data, size_t size, HvccConfig& out);

// The video of a file as an Annex-B stream: the parameter sets of each
// sequence header, then every NAL unit of the frame tags, each behind
// 00 00 00 01. Units whose type is in `dropTypes` are left out (e.g. our
// private units, so the stream equals the encoder's). False when a tag is
// malformed or the codecs are mixed; `error` says why.
bool video_to_annexb(const File& file, Bytes& out, std::string* error = nullptr,
                     const std::vector<int>& dropTypes = {});

// NAL unit type of a unit of `codecId` (7 or 12); -1 for an empty unit.
int nal_type(int codecId, const uint8_t* nal, size_t size);

}  // namespace flvreader

#endif
