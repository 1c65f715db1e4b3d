/* Audio format queries and converters of the platform's audio toolbox, run
 * here on the FDK AAC encoder: 16-bit or 8-bit integer PCM, mono or stereo,
 * in; raw AAC-LC packets of 1,024 frames out (no ADTS header).
 *
 * A converter pulls PCM through the caller's input procedure until it has
 * 1,024 frames, then encodes exactly one packet from them; frames given
 * beyond that stay for the next packet. Channels are mixed to the output's
 * count (stereo to mono by averaging). An output sample rate of 0 means
 * the input rate; the rate is not converted. A packet that does not fit
 * the caller's output buffer is kept for the next call. One converter is
 * used by one thread at a time. */
#ifndef ZRVK_AUDIOTOOLBOX_H
#define ZRVK_AUDIOTOOLBOX_H

#include "CoreMedia/CoreMedia.h"

#include <cstdint>
#include <vector>

using AudioFormatPropertyID = UInt32;
using AudioConverterPropertyID = UInt32;

enum : AudioFormatPropertyID {
    kAudioFormatProperty_FormatInfo = 0x666d7469, /* 'fmti' */
    kAudioFormatProperty_Encoders = 0x6176656e,   /* 'aven' */
};
enum : AudioConverterPropertyID {
    kAudioConverterCodecQuality = 0x63647175,  /* 'cdqu' */
    kAudioConverterEncodeBitRate = 0x62726174, /* 'brat' */
};
enum : UInt32 {
    kAudioEncoderComponentType = 0x61656e63,            /* 'aenc' */
    kAppleSoftwareAudioCodecManufacturer = 0x6170706c,  /* 'appl' */
    kAppleHardwareAudioCodecManufacturer = 0x61706877,  /* 'aphw' */
};
enum { kAudioConverterQuality_Max = 0x7F, kAudioConverterQuality_High = 0x60 };
enum : OSStatus {
    kAudio_ParamError = -50,
    kAudioFormatUnsupportedPropertyError = 0x70726f70,  /* 'prop' */
    kAudioFormatBadPropertySizeError = 0x2173697a,      /* '!siz' */
    kAudioFormatUnsupportedDataFormatError = 0x666d743f, /* 'fmt?' */
    kAudioConverterErr_FormatNotSupported = 0x666d743f, /* 'fmt?' */
    kAudioConverterErr_PropertyNotSupported = 0x70726f70, /* 'prop' */
    kAudioConverterErr_InvalidOutputSize = 0x696e737a,  /* 'insz' */
    kAudioConverterErr_UnspecifiedError = 0x77686174,   /* 'what' */
};

struct AudioClassDescription {
    UInt32 mType;
    UInt32 mSubType;
    UInt32 mManufacturer;
};
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};
struct AudioStreamPacketDescription {
    int64_t mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};

class AudioConverter;
using AudioConverterRef = AudioConverter*;

/* Gives PCM: sets ioData's buffer and *ioNumberDataPackets (frames, at most
 * as many as asked); a non-zero status or 0 frames ends the pull. */
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef converter, UInt32* ioNumberDataPackets,
                                                        AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

/* Encoders: the size of the list for the format id given as specifier. */
OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID property, UInt32 specifierSize, const void* specifier,
                                    UInt32* outPropertyDataSize);
/* FormatInfo: completes an AAC stream description (1,024 frames per
 * packet, variable packet size; rate and channels as given). Encoders: the
 * list of encoder descriptions for the format id given as specifier. */
OSStatus AudioFormatGetProperty(AudioFormatPropertyID property, UInt32 specifierSize, const void* specifier,
                                UInt32* ioPropertyDataSize, void* outPropertyData);
/* Replaces the encoders list (tests); null restores the built-in one, in
 * which the software encoder ('appl') is not the first entry. */
void ZRVKAudioFormatSetEncoders(const std::vector<AudioClassDescription>* encoders);

/* PCM to AAC with the encoder of the given descriptions that is the
 * software AAC encoder ('aenc', 'aac ', 'appl'); 'fmt?' for any other. */
OSStatus AudioConverterNewSpecific(const AudioStreamBasicDescription* inSourceFormat,
                                   const AudioStreamBasicDescription* inDestinationFormat, UInt32 numberClassDescriptions,
                                   const AudioClassDescription* classDescriptions, AudioConverterRef* outAudioConverter);
OSStatus AudioConverterSetProperty(AudioConverterRef converter, AudioConverterPropertyID property, UInt32 dataSize,
                                   const void* data);
OSStatus AudioConverterGetProperty(AudioConverterRef converter, AudioConverterPropertyID property, UInt32* ioSize,
                                   void* data);
/* Up to *ioOutputDataPacketSize packets into the first output buffer
 * (mDataByteSize: capacity in, bytes written out); descriptions filled
 * when given. */
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc inputProc,
                                         void* inputProcUserData, UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
OSStatus AudioConverterDispose(AudioConverterRef converter);

#endif
