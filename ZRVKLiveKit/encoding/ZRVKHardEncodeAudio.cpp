/*
 * Turns PCM sample buffers into AAC-LC frames, each behind a 7-byte ADTS header.
 * encodeSmapleBuffer has the converter built on the caller's thread at the first buffer, then
 * queues encode_on_queue, which collects bytes in m_pcmBuffer, cuts them into chunks and feeds
 * each to the converter through audioConverterComplexInputDataProc. Setup has to come before the
 * first queued block, because that block reads m_inputFormat and m_chunkBytes. Bytes that do not
 * fill a chunk wait in m_pcmBuffer for a later buffer.
 */
#include "encoding/ZRVKHardEncodeAudio.h"

#include "logging/ZRVKLiveLogger.h"
#include "routing/ZRVKDataDistributeCenter.h"

#include <cstdlib>
#include <cstring>

namespace {

// An AAC-LC packet covers 1,024 PCM frames, so one chunk is the input of one output packet.
constexpr UInt32 kFramesPerChunk = 1024;

/* One run's chunk, given to the converter once. */
struct FillComplexInputParam {
    // Borrowed from the chunk vector in encode_on_queue, which has to outlive the converter call
    // that reads it.
    const uint8_t* source;
    UInt32 sourceSize;
    UInt32 channelCount;
    // Divides sourceSize in the input procedure, so it must not be zero.
    UInt32 bytesPerFrame;
    bool used;
};

// The position in the table is the rate index the ADTS header carries: 48000 gives 3, 44100 gives
// 4. A rate not listed gives -1, which adts_header answers with null.
int rate_index(int rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i) {
        if (kRates[i] == rate) return i;
    }
    return -1;
}

uint8_t* adts_header(unsigned long packetLength, int rateIndex, int* ioHeaderLength) {
    // The length field counts header and payload together: 200 payload bytes give 207. The largest
    // payload accepted is 8,184, since 8,184 + 7 = 8,191.
    const unsigned long frameLength = packetLength + 7;
    if (packetLength > 8191 - 7 || rateIndex < 0) return nullptr;  // frame_length has 13 bits
    uint8_t* h = static_cast<uint8_t*>(malloc(7));
    if (!h) return nullptr;
    const int profile = 1;   // AAC LC (object type 2, minus one)
    const int channels = 1;
    h[0] = 0xFF;
    h[1] = 0xF9;             // MPEG-2, layer 0, no CRC
    // For 44,100 Hz (index 4) this is 64 + 16 + 0 = 0x50. The channel count is split: its high bit
    // goes here, its low two into h[3].
    h[2] = static_cast<uint8_t>((profile << 6) | (rateIndex << 2) | (channels >> 2));
    // The 13-bit length is spread over three bytes: the top 2 bits end h[3], the middle 8 fill
    // h[4], the low 3 start h[5]. For 207 these are 0, 25 and 7, which makes the bytes 0x40, 0x19
    // and 0xFF.
    h[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frameLength >> 11));
    h[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
    h[6] = 0xFC;             // buffer fullness 0x7FF (variable rate), one raw data block
    if (ioHeaderLength) *ioHeaderLength = 7;
    return h;
}

}  // namespace

uint8_t* newAdtsDataForPacketLength(unsigned long packetLength, int* ioHeaderLength) {
    return adts_header(packetLength, 4, ioHeaderLength);
}

uint8_t* newAdtsDataForPacketLengthAndRate(unsigned long packetLength, int sampleRate, int* ioHeaderLength) {
    return adts_header(packetLength, rate_index(sampleRate), ioHeaderLength);
}

OSStatus audioConverterComplexInputDataProc(AudioConverterRef, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                                            AudioStreamPacketDescription**, void* inUserData) {
    auto* param = static_cast<FillComplexInputParam*>(inUserData);
    if (!param || !ioNumberDataPackets || !ioData || param->used) {
        if (ioNumberDataPackets) *ioNumberDataPackets = 0;
        return -1;
    }
    ioData->mNumberBuffers = 1;
    // No copy is made: the converter reads straight from the caller's chunk.
    ioData->mBuffers[0].mData = const_cast<uint8_t*>(param->source);
    ioData->mBuffers[0].mDataByteSize = param->sourceSize;
    ioData->mBuffers[0].mNumberChannels = param->channelCount;
    // PCM packets are frames: the whole chunk in one go.
    *ioNumberDataPackets = param->sourceSize / param->bytesPerFrame;
    param->used = true;
    return noErr;
}

ZRVKHardEncodeAudio::ZRVKHardEncodeAudio()
    : m_encodeQueue(dispatch_queue_create("com.zrvklive.audio.hEncodeQueue", DISPATCH_QUEUE_SERIAL)) {}

ZRVKHardEncodeAudio::~ZRVKHardEncodeAudio() {
    m_encodeQueue.reset();  // runs what is queued and joins, before the converter goes
    m_convertContext.reset();
    zrvk_live_log(ZRVKLiveLogger::kInfo, "%s", "-[ZRVKHardEncodeAudio dealloc]");
}

void ZRVKHardEncodeAudio::setUpConverter(const CMSampleBufferRef& sampleBuffer) {
    // The context is set before the checks below, so a setup that fails is not tried again:
    // encodeSmapleBuffer then finds a context without a converter and returns.
    m_convertContext.reset(new ConvertContext());
    const AudioStreamBasicDescription* in =
        CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
    // With zero bytes a frame m_chunkBytes would be 0, and the loop in encode_on_queue would never
    // run out of chunks.
    if (!in || in->mBytesPerFrame == 0) {
        zrvk_live_log(ZRVKLiveLogger::kError, "创建编码器失败");
        return;
    }
    m_inputFormat = *in;

    AudioStreamBasicDescription out;
    memset(&out, 0, sizeof out);
    out.mFormatID = kAudioFormatMPEG4AAC;
    out.mFormatFlags = kMPEG4Object_AAC_LC;
    out.mChannelsPerFrame = 1;
    UInt32 size = sizeof out;
    AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &out);

    AudioClassDescription description;
    memset(&description, 0, sizeof description);
    UInt32 listSize = 0;
    const UInt32 formatId = out.mFormatID;
    if (AudioFormatGetPropertyInfo(kAudioFormatProperty_Encoders, sizeof formatId, &formatId, &listSize) == noErr &&
        listSize >= sizeof(AudioClassDescription)) {
        // The first query gives the size of the list in bytes. The second reports in `got` what it
        // wrote, and the list is cut to that before the search, which takes the software codec's
        // entry for AAC.
        std::vector<AudioClassDescription> list(listSize / sizeof(AudioClassDescription));
        UInt32 got = static_cast<UInt32>(list.size() * sizeof(AudioClassDescription));
        if (AudioFormatGetProperty(kAudioFormatProperty_Encoders, sizeof formatId, &formatId, &got, list.data()) ==
            noErr) {
            list.resize(got / sizeof(AudioClassDescription));
            for (const auto& d : list) {
                if (d.mSubType == out.mFormatID && d.mManufacturer == kAppleSoftwareAudioCodecManufacturer) {
                    description = d;
                    break;
                }
            }
        }
    }

    AudioConverterRef converter = nullptr;
    if (AudioConverterNewSpecific(&m_inputFormat, &out, 1, &description, &converter) != noErr) {
        zrvk_live_log(ZRVKLiveLogger::kError, "创建编码器失败");
        return;
    }
    // From here the context owns the converter and disposes of it in its destructor.
    m_convertContext->converter = converter;
    // For 16-bit mono, 2 bytes a frame, this is 2,048 bytes.
    m_chunkBytes = static_cast<size_t>(kFramesPerChunk) * m_inputFormat.mBytesPerFrame;
    UInt32 quality = kAudioConverterQuality_High;
    AudioConverterSetProperty(converter, kAudioConverterCodecQuality, sizeof quality, &quality);
    UInt32 bitrate = 96000;
    // A refused bitrate is only logged; the converter stays in use.
    if (AudioConverterSetProperty(converter, kAudioConverterEncodeBitRate, sizeof bitrate, &bitrate) != noErr) {
        zrvk_live_log(ZRVKLiveLogger::kError, "设置比特率失败");
    }
}

void ZRVKHardEncodeAudio::encodeSmapleBuffer(const CMSampleBufferRef& sampleBuffer) {
    if (!sampleBuffer) return;
    if (!m_convertContext) setUpConverter(sampleBuffer);
    if (!m_convertContext || !m_convertContext->converter) return;
    // The parameter is a reference that may be gone when the block runs, so the block captures a
    // copy.
    CMSampleBufferRef retained = sampleBuffer;
    m_encodeQueue->async([this, retained] { encode_on_queue(retained); });
}

void ZRVKHardEncodeAudio::encode_on_queue(const CMSampleBufferRef& sampleBuffer) {
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    const AudioStreamBasicDescription* format =
        CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
    // Dropping the buffer before anything is appended keeps the backlog in one format; the chunk
    // size, the silence value and the frame alignment below rest on that.
    if (!format || memcmp(format, &m_inputFormat, sizeof m_inputFormat) != 0) {
        zrvk_live_log(ZRVKLiveLogger::kError, "audio buffer of another format than the first: dropped");
        return;
    }
    const CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
    const size_t total = CMBlockBufferGetDataLength(block);
    const int rate = static_cast<int>(m_inputFormat.mSampleRate);

    std::lock_guard<std::mutex> lock(m_pcmBufferLock);
    const size_t before = m_pcmBuffer.size();
    // The vector grows first so that the copy can write in place; if nothing is copied, shrinking
    // back to `before` leaves the earlier backlog as it was.
    m_pcmBuffer.resize(before + total);
    // Copied out: the block may hold several segments.
    if (total == 0 || CMBlockBufferCopyDataBytes(block, 0, total, m_pcmBuffer.data() + before) != noErr) {
        m_pcmBuffer.resize(before);
        zrvk_live_log(ZRVKLiveLogger::kError, "从block众获取pcm数据失败");
        return;
    }
    // Keep about one second: a stalled encoder must not make audio ever later.
    const size_t cap = std::max(m_chunkBytes, static_cast<size_t>(rate) * m_inputFormat.mBytesPerFrame);
    if (m_pcmBuffer.size() > cap) {
        size_t drop = m_pcmBuffer.size() - cap;
        // Rounds up to whole frames so the backlog still starts on a frame boundary. With 4-byte
        // frames an excess of 10 becomes 12; an excess of 8 stays 8, which is what the outer
        // remainder is for.
        drop += (m_inputFormat.mBytesPerFrame - drop % m_inputFormat.mBytesPerFrame) % m_inputFormat.mBytesPerFrame;
        m_pcmBuffer.erase(m_pcmBuffer.begin(), m_pcmBuffer.begin() + static_cast<long>(drop));
        zrvk_live_log(ZRVKLiveLogger::kError, "audio backlog over one second: %zu oldest bytes dropped", drop);
    }

    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    std::vector<uint8_t> chunk(m_chunkBytes);
    uint8_t output[kOutputBytes];
    // k also counts chunks that yield no output, so the frames after them keep their place in
    // time.
    for (int64_t k = 0; m_pcmBuffer.size() >= m_chunkBytes; ++k) {
        memcpy(chunk.data(), m_pcmBuffer.data(), m_chunkBytes);
        // Read for each chunk, so a change takes effect within a run and also silences audio
        // already waiting in the backlog.
        if (centre->audioEncoderMute()) {
            // Silence keeps the stream's audio going; 8-bit PCM without the signed flag centres on 0x80.
            const bool offsetBinary = m_inputFormat.mBitsPerChannel == 8 &&
                                      !(m_inputFormat.mFormatFlags & kAudioFormatFlagIsSignedInteger);
            memset(chunk.data(), offsetBinary ? 0x80 : 0, chunk.size());
        }
        FillComplexInputParam param{chunk.data(), static_cast<UInt32>(chunk.size()), m_inputFormat.mChannelsPerFrame,
                                    m_inputFormat.mBytesPerFrame, false};
        AudioBufferList outList;
        outList.mNumberBuffers = 1;
        outList.mBuffers[0].mNumberChannels = 1;
        // Holds the room in `output` before the call and the bytes written after it; `packets`
        // likewise goes in as the limit and comes back as the count.
        outList.mBuffers[0].mDataByteSize = kOutputBytes;
        outList.mBuffers[0].mData = output;
        UInt32 packets = 1;
        const OSStatus status = AudioConverterFillComplexBuffer(m_convertContext->converter,
                                                                audioConverterComplexInputDataProc, &param, &packets,
                                                                &outList, nullptr);
        if (status != noErr) break;  // the bytes stay for the next run
        m_pcmBuffer.erase(m_pcmBuffer.begin(), m_pcmBuffer.begin() + static_cast<long>(m_chunkBytes));
        const UInt32 bytes = outList.mBuffers[0].mDataByteSize;
        if (packets == 0 || bytes == 0) continue;  // nothing to send
        int headerLength = 0;
        uint8_t* header = newAdtsDataForPacketLengthAndRate(bytes, rate, &headerLength);
        if (!header) {
            zrvk_live_log(ZRVKLiveLogger::kError, "AAC frame of %u bytes does not fit an ADTS header", bytes);
            continue;
        }
        // The next chunk overwrites `output`, so each frame gets a vector of its own.
        auto data = std::make_shared<std::vector<uint8_t>>(header, header + headerLength);
        free(header);
        data->insert(data->end(), output, output + bytes);
        // At 44,100 Hz the second frame of a run (k = 1) lies 1,024 / 44,100 s, about 23.2 ms,
        // after pts.
        const CMTime time = k == 0 ? pts : CMTimeAdd(pts, CMTimeMake(k * kFramesPerChunk, rate));
        centre->audioEncodedFrame(data, time);
    }
}
