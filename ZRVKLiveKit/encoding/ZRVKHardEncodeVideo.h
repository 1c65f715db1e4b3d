/* The hardware video encoder: one compression session (H.264 or H.265, as
 * the routing centre's codec says) configured with the stream's size,
 * rate, bitrate and key-frame interval. Pictures are submitted on the
 * encoder's serial queue while the caller waits; encoded samples come back
 * on the session's output thread through encodeOutputCallback and go to
 * the routing centre. Every use of the session runs on the queue, so a
 * close never meets an encode half-way; after closeEncodeSession (and in
 * the destructor) no sample of this encoder arrives any more. */
#ifndef ZRVK_HARD_ENCODE_VIDEO_H
#define ZRVK_HARD_ENCODE_VIDEO_H

#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "VideoToolbox/VideoToolbox.h"
#include "dispatch/dispatch.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

class ZRVKHardEncodeVideo {
public:
    ZRVKHardEncodeVideo();
    ~ZRVKHardEncodeVideo();
    ZRVKHardEncodeVideo(const ZRVKHardEncodeVideo&) = delete;
    ZRVKHardEncodeVideo& operator=(const ZRVKHardEncodeVideo&) = delete;

    /* Bitrate in kbit/s (sent as units of 1,024 bit/s), interval in
     * seconds. False when the session cannot be made or the bitrate does
     * not fit the session's 32-bit rate. */
    bool createEncodeSession(int32_t width, int32_t height, int32_t fps, int32_t biterate, int32_t keyframeInterval);
    /* Encodes one picture; a failure closes the session. */
    void encodeSmapleBuffer(const CVImageBufferRef& pixelBuffer, CMTime pts);
    /* The next picture the session takes is encoded as a key frame. */
    void requestKeyFrame();
    /* Outputs every pending picture, then ends the session. */
    void closeEncodeSession();

    /* Debug dump of Annex B data to "<documents>/video.h264". */
    void openfile();
    void closefile();
    void writeH264Data(const void* data, size_t length, bool addStartCode);

    int64_t timeStamp() const { return m_timeStamp; }
    const std::string& documentDic() const { return m_documentDic; }

private:
    void close_on_queue();

    dispatch_queue_t m_encodeQueue;
    int64_t m_timeStamp = 0;
    VTCompressionSessionRef m_encodeSesion;   /* used on the queue only */
    std::string m_documentDic;
    FILE* m_file = nullptr;
    std::atomic<bool> m_keyFrameRequested{false};
};

/* The session's output callback (outputCallbackRefCon: the encoder, not read). */
void encodeOutputCallback(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                          VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);

#endif
