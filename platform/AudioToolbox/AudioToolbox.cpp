/*
 * Answers format queries and turns integer PCM into AAC packets through the FDK encoder. The
 * exported functions check their arguments and hand the work to a converter object, which holds
 * the encoder handle and two stores: a FIFO of samples still to be encoded and one finished packet
 * still to be delivered. A fill call runs pull, append and encode_one in that order until enough
 * packets are written, the input runs dry or the output is full. Both stores survive between
 * calls, so a stream can be encoded in pieces of any size. The list of encoders is process-wide
 * state behind a mutex, while converters have no lock of their own.
 */
#include "AudioToolbox/AudioToolbox.h"

#include "zrvk_log.h"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr UInt32 kFramesPerPacket = 1024;
// 6144 bits per channel make 768 bytes, so two channels give 1536.
constexpr int kMaxPacketBytes = 6144 / 8 * 2;  /* the AAC limit for two channels */

std::mutex g_encodersMutex;
// Owned here and touched only under the mutex. Null selects the built-in list, whereas an empty
// vector is a real replacement and reports no encoders at all.
std::vector<AudioClassDescription>* g_encoders = nullptr;  /* test replacement */

// Returns a copy so that callers can measure and read the list after the lock is released, even if
// it is replaced meanwhile.
std::vector<AudioClassDescription> encoders() {
    std::lock_guard<std::mutex> lock(g_encodersMutex);
    if (g_encoders) return *g_encoders;
    // A hardware entry first, as on the phones; only the software one exists here.
    return {{kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAppleHardwareAudioCodecManufacturer},
            {kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAppleSoftwareAudioCodecManufacturer}};
}

// The comparison is exact: 44100.0 passes, 44100.5 does not. NaN equals nothing and is refused
// too.
bool supported_rate(double rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int r : kRates) {
        if (rate == r) return true;
    }
    return false;
}

// Accepts the layouts that sample() and append() can read. Those two do no checks of their own, so
// a format allowed here must also be handled there.
bool valid_pcm(const AudioStreamBasicDescription& f) {
    if (f.mFormatID != kAudioFormatLinearPCM) return false;
    if (f.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) {
        return false;
    }
    if (f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 2) return false;
    if (f.mBitsPerChannel != 16 && f.mBitsPerChannel != 8) return false;
    // 8-bit input may be signed or unsigned because sample() converts both, but 16-bit values are
    // copied as they are and so must be signed already.
    if (f.mBitsPerChannel == 16 && !(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)) return false;
    // Frames must be packed without padding: 2 channels of 16 bits need exactly 4 bytes. This also
    // keeps mBytesPerFrame above zero, and pull() divides by it.
    if (f.mBytesPerFrame != f.mChannelsPerFrame * f.mBitsPerChannel / 8) return false;
    return supported_rate(f.mSampleRate);
}

}  // namespace

// Must be opened successfully before any other method is used, since they all work on the encoder
// handle or on the settings made there.
class AudioConverter {
public:
    AudioConverter(const AudioStreamBasicDescription& in, int outChannels) : m_in(in), m_outChannels(outChannels) {}
    ~AudioConverter() {
        if (m_encoder) aacEncClose(&m_encoder);
    }

    // Creates the encoder and sets it up for AAC-LC at a constant 64000 bits per second per
    // channel, so stereo starts at 128000. If a step fails the handle stays in m_encoder, and the
    // destructor closes it.
    OSStatus open() {
        if (aacEncOpen(&m_encoder, 0, static_cast<UINT>(m_outChannels)) != AACENC_OK) return kAudioConverterErr_UnspecifiedError;
        // The channel mode can take the plain channel count because FDK numbers its mono mode 1
        // and its stereo mode 2. The final encode call with null arguments encodes nothing; it
        // makes the encoder apply the parameters, so it has to come last and also shows whether
        // the combination is accepted.
        if (aacEncoder_SetParam(m_encoder, AACENC_AOT, 2) != AACENC_OK ||
            aacEncoder_SetParam(m_encoder, AACENC_SAMPLERATE, static_cast<UINT>(m_in.mSampleRate)) != AACENC_OK ||
            aacEncoder_SetParam(m_encoder, AACENC_CHANNELMODE, static_cast<UINT>(m_outChannels)) != AACENC_OK ||
            aacEncoder_SetParam(m_encoder, AACENC_BITRATEMODE, 0) != AACENC_OK ||
            aacEncoder_SetParam(m_encoder, AACENC_BITRATE, static_cast<UINT>(64000 * m_outChannels)) != AACENC_OK ||
            aacEncoder_SetParam(m_encoder, AACENC_TRANSMUX, TT_MP4_RAW) != AACENC_OK ||
            aacEncEncode(m_encoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
            return kAudioConverterErr_FormatNotSupported;
        }
        return noErr;
    }

    // The range of qualities collapses to a switch: 0x60 to 0x7F turn the extra pass on, lower
    // values turn it off. The exact number is remembered only after the encoder accepts it, so
    // get() returns what was set.
    OSStatus set_quality(UInt32 quality) {
        if (quality > kAudioConverterQuality_Max) return kAudio_ParamError;
        // The encoder's extra search pass stands for the higher qualities.
        if (aacEncoder_SetParam(m_encoder, AACENC_AFTERBURNER, quality >= kAudioConverterQuality_High ? 1 : 0) !=
            AACENC_OK) {
            return kAudioConverterErr_PropertyNotSupported;
        }
        m_quality = quality;
        return noErr;
    }

    OSStatus set_bitrate(UInt32 bitrate) {
        // The ceiling is 6144 bits per channel for each packet of 1024 frames. At 44100 Hz that is
        // 264600 bits per second for mono and 529200 for stereo.
        const UInt32 maxRate = static_cast<UInt32>(6144.0 * m_in.mSampleRate / kFramesPerPacket) * m_outChannels;
        if (bitrate < 8000 || bitrate > maxRate) return kAudioConverterErr_PropertyNotSupported;
        if (aacEncoder_SetParam(m_encoder, AACENC_BITRATE, bitrate) != AACENC_OK) {
            return kAudioConverterErr_PropertyNotSupported;
        }
        m_bitrate = bitrate;
        return noErr;
    }

    // A larger buffer than needed is accepted, and the size is then set to the 4 bytes written. On
    // an error neither the size nor the data is changed.
    OSStatus get(AudioConverterPropertyID property, UInt32* ioSize, void* data) const {
        if (!ioSize || !data || *ioSize < sizeof(UInt32)) return kAudioFormatBadPropertySizeError;
        UInt32 v;
        if (property == kAudioConverterCodecQuality) {
            v = m_quality;
        } else if (property == kAudioConverterEncodeBitRate) {
            // Zero means that no rate was set through set_bitrate(), so the encoder is asked for
            // the one it uses.
            v = m_bitrate ? m_bitrate : static_cast<UInt32>(aacEncoder_GetParam(m_encoder, AACENC_BITRATE));
        } else {
            return kAudioConverterErr_PropertyNotSupported;
        }
        // Copying bytes puts no alignment demand on the caller's buffer.
        memcpy(data, &v, sizeof v);
        *ioSize = sizeof v;
        return noErr;
    }

    // Delivers up to the wanted number of packets. The packet count and byte size are written even
    // when the input procedure or the encoder fails midway, so packets finished before the error
    // still reach the caller along with the status.
    OSStatus fill(AudioConverterComplexInputDataProc proc, void* user, UInt32* ioPackets, AudioBufferList* out,
                  AudioStreamPacketDescription* descs) {
        if (!ioPackets || !out || out->mNumberBuffers < 1 || !proc) return kAudio_ParamError;
        const UInt32 wanted = *ioPackets;
        // The capacity has to be read before the same field is cleared below to serve as the
        // output size.
        const UInt32 capacity = out->mBuffers[0].mDataByteSize;
        uint8_t* dest = static_cast<uint8_t*>(out->mBuffers[0].mData);
        *ioPackets = 0;
        out->mBuffers[0].mDataByteSize = 0;
        if (!dest && wanted > 0) return kAudio_ParamError;
        UInt32 produced = 0, used = 0;
        OSStatus result = noErr;
        while (produced < wanted) {
            // A packet left from an earlier call goes out first, without pulling any input.
            if (m_packet.empty()) {
                OSStatus st = pull(proc, user);
                // pull() can return noErr with too few samples, which means that the input is dry
                // for now. The loop then ends with noErr and perhaps 0 packets, and the samples
                // stay in the FIFO.
                if (st != noErr || m_fifo.size() < kFramesPerPacket * m_outChannels) {
                    result = st;
                    break;
                }
                st = encode_one();
                if (st != noErr) {
                    result = st;
                    break;
                }
                if (m_packet.empty()) continue;  // the encoder kept these frames (never seen with LC)
            }
            // With a capacity of 500 and packets of 300 and 280 bytes, the first is written, 580
            // exceeds 500, and the call returns one packet with noErr. Only when not even one fits
            // is the size error returned; the packet is still held, so a retry with a larger
            // buffer gets it.
            if (used + m_packet.size() > capacity) {
                if (produced == 0) result = kAudioConverterErr_InvalidOutputSize;
                break;
            }
            memcpy(dest + used, m_packet.data(), m_packet.size());
            if (descs) {
                // Offsets count from the start of the output buffer, so packets of 300 and 280
                // bytes start at 0 and 300.
                descs[produced] = AudioStreamPacketDescription{used, 0, static_cast<UInt32>(m_packet.size())};
            }
            used += static_cast<UInt32>(m_packet.size());
            ++produced;
            // An empty m_packet is the sign that the next one must be encoded, so it is cleared
            // only after the copy.
            m_packet.clear();
        }
        *ioPackets = produced;
        out->mBuffers[0].mDataByteSize = used;
        out->mBuffers[0].mNumberChannels = static_cast<UInt32>(m_outChannels);
        return result;
    }

private:
    /* Pulls until 1,024 frames wait in the FIFO; the procedure's status. */
    OSStatus pull(AudioConverterComplexInputDataProc proc, void* user) {
        const size_t need = kFramesPerPacket * m_outChannels;
        while (m_fifo.size() < need) {
            // Asks for just the missing frames: with 600 mono frames waiting, the request is for
            // 424. The FIFO counts samples, hence the division by the channel count.
            UInt32 frames = static_cast<UInt32>((need - m_fifo.size()) / m_outChannels);
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0].mNumberChannels = m_in.mChannelsPerFrame;
            AudioStreamPacketDescription* packetDescs = nullptr;
            OSStatus st = proc(this, &frames, &list, &packetDescs, user);
            if (st != noErr) return st;
            if (frames == 0 || !list.mBuffers[0].mData) return noErr;  // no more input now
            // The frame count claimed by the procedure is capped by what its byte size can hold,
            // so a count that is too high does not read past the stated data.
            const UInt32 available = list.mBuffers[0].mDataByteSize / m_in.mBytesPerFrame;
            append(static_cast<const uint8_t*>(list.mBuffers[0].mData), std::min(frames, available));
        }
        return noErr;
    }

    // Reads one channel of one frame as a 16-bit value; memcpy is used because the frame may not
    // be aligned for int16_t.
    int16_t sample(const uint8_t* frame, int channel) const {
        if (m_in.mBitsPerChannel == 16) {
            int16_t s;
            memcpy(&s, frame + channel * 2, 2);
            return s;
        }
        const uint8_t b = frame[channel];
        // 8-bit PCM is offset binary unless flagged signed.
        const int v = (m_in.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? static_cast<int8_t>(b) : b - 128;
        return static_cast<int16_t>(v * 256);
    }

    // Pushes exactly m_outChannels samples per input frame, so the FIFO holds whole frames in the
    // output layout whatever the input had.
    void append(const uint8_t* data, UInt32 frames) {
        const int inCh = static_cast<int>(m_in.mChannelsPerFrame);
        for (UInt32 i = 0; i < frames; ++i) {
            const uint8_t* f = data + static_cast<size_t>(i) * m_in.mBytesPerFrame;
            if (inCh == m_outChannels) {
                for (int c = 0; c < inCh; ++c) m_fifo.push_back(sample(f, c));
            } else if (m_outChannels == 1) {
                // The sum is formed as int, so two samples of 32767 add up to 65534 and average to
                // 32767 without wrapping.
                m_fifo.push_back(static_cast<int16_t>((sample(f, 0) + sample(f, 1)) / 2));
            } else {
                m_fifo.push_back(sample(f, 0));
                m_fifo.push_back(sample(f, 0));
            }
        }
    }

    // Needs at least 1024 frames in the FIFO, which fill() checks first. It offers the encoder
    // exactly that many, even if more are waiting.
    OSStatus encode_one() {
        const INT count = static_cast<INT>(kFramesPerPacket * m_outChannels);
        uint8_t buffer[kMaxPacketBytes * 2];
        void* inPtr = m_fifo.data();
        // Sizes are in bytes, whereas the count in inArgs is in samples over all channels: stereo
        // gives 2048 samples and 4096 bytes.
        INT inId = IN_AUDIO_DATA, inSize = count * 2, inEl = 2;
        void* outPtr = buffer;
        INT outId = OUT_BITSTREAM_DATA, outSize = sizeof buffer, outEl = 1;
        AACENC_BufDesc inDesc = {1, &inPtr, &inId, &inSize, &inEl};
        AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outEl};
        AACENC_InArgs inArgs = {count, 0};
        AACENC_OutArgs outArgs = {};
        if (aacEncEncode(m_encoder, &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK) {
            return kAudioConverterErr_UnspecifiedError;
        }
        // Removes what the encoder reports as taken, not what was offered; the rest moves to the
        // front for the next packet.
        const size_t consumed = std::min<size_t>(static_cast<size_t>(outArgs.numInSamples), m_fifo.size());
        m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<long>(consumed));
        m_packet.assign(buffer, buffer + outArgs.numOutBytes);
        return noErr;
    }

    AudioStreamBasicDescription m_in;
    int m_outChannels;
    HANDLE_AACENCODER m_encoder = nullptr;
    UInt32 m_quality = kAudioConverterQuality_High;
    // 0 until a caller sets a rate.
    UInt32 m_bitrate = 0;
    std::vector<int16_t> m_fifo;   /* interleaved output-channel samples not yet encoded */
    std::vector<uint8_t> m_packet; /* an encoded packet not yet handed out */
};

// Stores a copy, so the caller keeps ownership of its list and may free it afterwards.
void ZRVKAudioFormatSetEncoders(const std::vector<AudioClassDescription>* list) {
    std::lock_guard<std::mutex> lock(g_encodersMutex);
    delete g_encoders;
    g_encoders = list ? new std::vector<AudioClassDescription>(*list) : nullptr;
}

OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID property, UInt32 specifierSize, const void* specifier,
                                    UInt32* outSize) {
    if (!outSize) return kAudio_ParamError;
    *outSize = 0;
    if (property == kAudioFormatProperty_FormatInfo) {
        *outSize = sizeof(AudioStreamBasicDescription);
        return noErr;
    }
    if (property != kAudioFormatProperty_Encoders) return kAudioFormatUnsupportedPropertyError;
    if (!specifier || specifierSize < sizeof(UInt32)) return kAudioFormatBadPropertySizeError;
    UInt32 format;
    memcpy(&format, specifier, sizeof format);
    if (format != kAudioFormatMPEG4AAC) return kAudioFormatUnsupportedDataFormatError;
    *outSize = static_cast<UInt32>(encoders().size() * sizeof(AudioClassDescription));
    return noErr;
}

OSStatus AudioFormatGetProperty(AudioFormatPropertyID property, UInt32 specifierSize, const void* specifier,
                                UInt32* ioSize, void* out) {
    if (!ioSize || !out) return kAudio_ParamError;
    if (property == kAudioFormatProperty_FormatInfo) {
        if (*ioSize < sizeof(AudioStreamBasicDescription)) return kAudioFormatBadPropertySizeError;
        AudioStreamBasicDescription f;
        // For this property the output buffer is also the input: the caller's partly filled
        // description is read from it, completed and written back. The specifier is ignored.
        memcpy(&f, out, sizeof f);
        if (f.mFormatID != kAudioFormatMPEG4AAC) return kAudioFormatUnsupportedDataFormatError;
        f.mFramesPerPacket = kFramesPerPacket;
        f.mBytesPerPacket = 0;  // variable
        f.mBytesPerFrame = 0;
        f.mBitsPerChannel = 0;
        if (f.mChannelsPerFrame == 0) f.mChannelsPerFrame = 1;
        memcpy(out, &f, sizeof f);
        *ioSize = sizeof f;
        return noErr;
    }
    if (property != kAudioFormatProperty_Encoders) return kAudioFormatUnsupportedPropertyError;
    if (!specifier || specifierSize < sizeof(UInt32)) return kAudioFormatBadPropertySizeError;
    UInt32 format;
    memcpy(&format, specifier, sizeof format);
    if (format != kAudioFormatMPEG4AAC) return kAudioFormatUnsupportedDataFormatError;
    // Size check and copy use one snapshot. If the list grew since the caller asked for its size,
    // the call fails with the size error and copies nothing.
    const auto list = encoders();
    const UInt32 bytes = static_cast<UInt32>(list.size() * sizeof(AudioClassDescription));
    if (*ioSize < bytes) return kAudioFormatBadPropertySizeError;
    if (bytes) memcpy(out, list.data(), bytes);
    *ioSize = bytes;
    return noErr;
}

// Checks the request, then builds and opens the converter. The result is cleared first and set
// only after open() succeeds, so a failed call leaves null and nothing to dispose of.
OSStatus AudioConverterNewSpecific(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                                   UInt32 count, const AudioClassDescription* descs, AudioConverterRef* converter) {
    if (!converter) return kAudio_ParamError;
    *converter = nullptr;
    if (!in || !out || (count > 0 && !descs)) return kAudio_ParamError;
    // One matching description anywhere in the list is enough. An empty list has none and is
    // refused.
    bool software = false;
    for (UInt32 i = 0; i < count; ++i) {
        if (descs[i].mType == kAudioEncoderComponentType && descs[i].mSubType == kAudioFormatMPEG4AAC &&
            descs[i].mManufacturer == kAppleSoftwareAudioCodecManufacturer) {
            software = true;
        }
    }
    if (!software) return kAudioConverterErr_FormatNotSupported;
    if (!valid_pcm(*in)) return kAudioConverterErr_FormatNotSupported;
    // In the output description a zero in flags, rate or frames per packet means "not specified"
    // and passes; other values must agree with what the encoder will produce.
    if (out->mFormatID != kAudioFormatMPEG4AAC || (out->mFormatFlags != 0 && out->mFormatFlags != kMPEG4Object_AAC_LC) ||
        (out->mSampleRate != 0 && out->mSampleRate != in->mSampleRate) || out->mChannelsPerFrame > 2 ||
        (out->mFramesPerPacket != 0 && out->mFramesPerPacket != kFramesPerPacket)) {
        return kAudioConverterErr_FormatNotSupported;
    }
    // An unspecified channel count gives mono, even for stereo input, which append() then
    // averages.
    const int channels = out->mChannelsPerFrame ? static_cast<int>(out->mChannelsPerFrame) : 1;
    auto* c = new AudioConverter(*in, channels);
    OSStatus st = c->open();
    if (st != noErr) {
        delete c;
        return st;
    }
    *converter = c;
    return noErr;
}

OSStatus AudioConverterSetProperty(AudioConverterRef c, AudioConverterPropertyID property, UInt32 size,
                                   const void* data) {
    if (!c) return kAudio_ParamError;
    // The size must be exactly 4 here, while reading a property also allows a larger buffer.
    if (!data || size != sizeof(UInt32)) return kAudioFormatBadPropertySizeError;
    UInt32 v;
    memcpy(&v, data, sizeof v);
    if (property == kAudioConverterCodecQuality) return c->set_quality(v);
    if (property == kAudioConverterEncodeBitRate) return c->set_bitrate(v);
    return kAudioConverterErr_PropertyNotSupported;
}

OSStatus AudioConverterGetProperty(AudioConverterRef c, AudioConverterPropertyID property, UInt32* ioSize,
                                   void* data) {
    if (!c) return kAudio_ParamError;
    return c->get(property, ioSize, data);
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef c, AudioConverterComplexInputDataProc proc, void* user,
                                         UInt32* ioPackets, AudioBufferList* out,
                                         AudioStreamPacketDescription* descs) {
    if (!c) return kAudio_ParamError;
    return c->fill(proc, user, ioPackets, out, descs);
}

// Deleting null does nothing, so a null converter is accepted and also yields noErr.
OSStatus AudioConverterDispose(AudioConverterRef c) {
    delete c;
    return noErr;
}
