/* The hardware audio encoder: microphone PCM to AAC-LC frames with an ADTS
 * header, handed to the routing centre with the time of the PCM.
 *
 * The converter is made from the format of the first buffer and kept for
 * the encoder's life; buffers of another format are dropped. Buffers are
 * queued (the caller returns at once) and encoded on the serial
 * `encodeQueue`: each run appends the buffer's bytes to the PCM backlog
 * and encodes every full chunk of 1,024 frames in it; the k-th extra frame
 * of a run gets the buffer's time plus k x 1,024 / rate. The backlog is
 * capped near one second (oldest bytes dropped, logged). Output is mono,
 * at the input rate, whose index the ADTS header carries. The destructor
 * finishes the queued buffers before it returns. */
#ifndef ZRVK_HARD_ENCODE_AUDIO_H
#define ZRVK_HARD_ENCODE_AUDIO_H

#include "AudioToolbox/AudioToolbox.h"
#include "CoreMedia/CoreMedia.h"
#include "dispatch/dispatch.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZRVKHardEncodeAudio {
public:
    /* Bytes of output buffer per AAC frame. */
    static constexpr UInt32 kOutputBytes = 2048;

    ZRVKHardEncodeAudio();
    ~ZRVKHardEncodeAudio();
    ZRVKHardEncodeAudio(const ZRVKHardEncodeAudio&) = delete;
    ZRVKHardEncodeAudio& operator=(const ZRVKHardEncodeAudio&) = delete;

    /* Makes the converter for the first buffer's format. */
    void setUpConverter(const CMSampleBufferRef& sampleBuffer);
    void encodeSmapleBuffer(const CMSampleBufferRef& sampleBuffer);

    /* Properties without use. */
    std::string path;
    FILE* handle = nullptr;

private:
    struct ConvertContext {
        AudioConverterRef converter = nullptr;
        int32_t unused0 = 0, unused1 = 0;
        ~ConvertContext() {
            if (converter) AudioConverterDispose(converter);
        }
    };

    void encode_on_queue(const CMSampleBufferRef& sampleBuffer);

    std::unique_ptr<ConvertContext> m_convertContext;  /* made on the caller's thread, used on the queue */
    AudioStreamBasicDescription m_inputFormat{};
    size_t m_chunkBytes = 0;                          /* 1,024 frames of the input format */
    std::mutex m_pcmBufferLock;                       /* guards m_pcmBuffer */
    std::vector<uint8_t> m_pcmBuffer;
    dispatch_queue_t m_encodeQueue;                   /* last: its blocks use everything above */
};

extern "C" {
/* A new 7-byte ADTS header (malloc'd; the caller frees it) for an AAC-LC
 * frame of `packetLength` bytes at 44,100 Hz, one channel; *ioHeaderLength
 * = 7. Null when the frame with its header exceeds 8,191 bytes. */
uint8_t* newAdtsDataForPacketLength(unsigned long packetLength, int* ioHeaderLength);
/* The same at `sampleRate` (one of the twelve AAC rates); null for another rate. */
uint8_t* newAdtsDataForPacketLengthAndRate(unsigned long packetLength, int sampleRate, int* ioHeaderLength);
}

/* The converter's input procedure: hands the run's chunk once, then reports 0 frames and -1. */
OSStatus audioConverterComplexInputDataProc(AudioConverterRef inAudioConverter, UInt32* ioNumberDataPackets,
                                            AudioBufferList* ioData,
                                            AudioStreamPacketDescription** outDataPacketDescription,
                                            void* inUserData);

#endif
