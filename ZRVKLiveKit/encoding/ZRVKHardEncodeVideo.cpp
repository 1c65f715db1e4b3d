/*
 * Runs one VideoToolbox compression session behind a serial queue. createEncodeSession sets it up,
 * encodeSmapleBuffer submits pictures, and the results reach encodeOutputCallback, which passes
 * them to ZRVKDataDistributeCenter. Creating, encoding and closing each enter the queue with sync,
 * so they must not be called from a block already on it; such blocks use close_on_queue. After a
 * failed submission it takes a new createEncodeSession to encode again. The file methods stand
 * apart: they use m_file on the calling thread, without the queue.
 */
#include "encoding/ZRVKHardEncodeVideo.h"

#include "ZRVKCommonPrefs.h"
#include "ZRVKToolDeviceModel.h"
#include "logging/ZRVKLiveLogger.h"
#include "routing/ZRVKDataDistributeCenter.h"

#include <climits>

ZRVKHardEncodeVideo::ZRVKHardEncodeVideo()
    : m_encodeQueue(dispatch_queue_create("com.zrvklive.video.hEncodeQueue", DISPATCH_QUEUE_SERIAL)),
      m_documentDic(ZRVKCommonPrefs::sharedPrefs()->documentsDirectory()) {}

ZRVKHardEncodeVideo::~ZRVKHardEncodeVideo() {
    closeEncodeSession();
    closefile();
    zrvk_live_log(ZRVKLiveLogger::kInfo, "%s", "-[ZRVKHardEncodeVideo dealloc]");
}

bool ZRVKHardEncodeVideo::createEncodeSession(int32_t width, int32_t height, int32_t fps, int32_t biterate,
                                              int32_t keyframeInterval) {
    // The session's rate is a 32-bit count of bit/s.
    if (biterate < 0 || biterate > INT32_MAX / 1024) {
        zrvk_live_log(ZRVKLiveLogger::kError, "createEncodeSession: bitrate %d kbit/s out of range", biterate);
        return false;
    }
    bool created = false;
    m_encodeQueue->sync([&] {
        // The old session is drained and ended before the new one is made, so if creation fails
        // the encoder is left with no session.
        close_on_queue();
        const bool hevc = ZRVKDataDistributeCenter::sharedInstance()->activeVideoCodecType() == 1;
        VTCompressionSessionRef session;
        OSStatus status = VTCompressionSessionCreate(nullptr, width, height,
                                                     hevc ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264, nullptr,
                                                     nullptr, nullptr, encodeOutputCallback, this, &session);
        if (status != noErr) {
            zrvk_live_log(ZRVKLiveLogger::kError, "VTCompressionSessionCreate failed. ret=%d", status);
            return;
        }
        // Both start as noErr, so a 0 in the log below can also mean that the property was not
        // set: for HEVC the real-time property is skipped, and on platforms before 11 the profile
        // too.
        OSStatus realtime = noErr, profile = noErr;
        if (hevc) {
            if (ZRVKToolDeviceModel::platformVersion() >= 11) {
                profile = VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel,
                                               VTPropertyValue::String(kVTProfileLevel_HEVC_Main_AutoLevel));
            }
        } else {
            profile = VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel,
                                           VTPropertyValue::String(kVTProfileLevel_H264_Baseline_AutoLevel));
            realtime = VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, VTPropertyValue::Boolean(true));
        }
        // Without reordering, pictures come out in the order they went in, and none waits for a
        // later one as its reference.
        VTSessionSetProperty(session, kVTCompressionPropertyKey_AllowFrameReordering, VTPropertyValue::Boolean(false));
        VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate,
                             VTPropertyValue::Number(static_cast<double>(biterate) * 1024));
        // The pair is bytes and seconds. At 1,000 kbit/s the average is 1,024,000 bit/s, or
        // 128,000 bytes a second, and this limit is 256,000 bytes in one second: twice the
        // average.
        VTSessionSetProperty(session, kVTCompressionPropertyKey_DataRateLimits,
                             VTPropertyValue::Array({static_cast<double>(biterate) * 256, 1}));
        // Counted in pictures: 2 seconds at 30 fps give 60. The product is formed in double, so
        // large arguments cannot overflow an int.
        VTSessionSetProperty(session, kVTCompressionPropertyKey_MaxKeyFrameInterval,
                             VTPropertyValue::Number(static_cast<double>(keyframeInterval) * fps));
        const OSStatus framerate = VTSessionSetProperty(session, kVTCompressionPropertyKey_ExpectedFrameRate,
                                                        VTPropertyValue::Number(fps));
        // The results of this call and of the property settings are only logged; the return value
        // tells whether the session was created.
        const OSStatus prepared = VTCompressionSessionPrepareToEncodeFrames(session);
        zrvk_live_log(ZRVKLiveLogger::kInfo, "set realtime  return: %d", realtime);
        zrvk_live_log(ZRVKLiveLogger::kInfo, "set profile   return: %d", profile);
        zrvk_live_log(ZRVKLiveLogger::kInfo, "set framerate return: %d", framerate);
        zrvk_live_log(ZRVKLiveLogger::kInfo, "start encode  return: %d", prepared);
        m_encodeSesion = session;
        created = true;
    });
    return created;
}

void ZRVKHardEncodeVideo::encodeSmapleBuffer(const CVImageBufferRef& pixelBuffer, CMTime pts) {
    m_encodeQueue->sync([&] {
        VTEncodeInfoFlags flags = 0;
        // Taken and cleared in one atomic step before the encode. A request that arrives during
        // the encode sets the flag again and counts for the next picture; clearing it afterwards
        // would lose that request.
        const bool force = m_keyFrameRequested.exchange(false);
        static const VTEncodeFrameProperties kForceKeyFrame = {
            {kVTEncodeFrameOptionKey_ForceKeyFrame, VTPropertyValue::Boolean(true)}};
        // Without a session (after a failure) this reports an error status too.
        const OSStatus status = VTCompressionSessionEncodeFrame(m_encodeSesion, pixelBuffer, pts, kCMTimeInvalid,
                                                                force ? &kForceKeyFrame : nullptr, nullptr, &flags);
        // A picture the session dropped carries the request on to the next one.
        if (force && (status != noErr || (flags & kVTEncodeInfo_FrameDropped))) m_keyFrameRequested.store(true);
        if (status != noErr) {
            zrvk_live_log(ZRVKLiveLogger::kError, "H264: VTCompressionSessionEncodeFrame failed with %d", status);
            // Already on the queue, so closeEncodeSession would deadlock here in its sync. Later
            // calls find no session and log an error; a key-frame request put back above waits for
            // the next session.
            close_on_queue();
        }
    });
}

void ZRVKHardEncodeVideo::requestKeyFrame() { m_keyFrameRequested.store(true); }

void ZRVKHardEncodeVideo::closeEncodeSession() {
    m_encodeQueue->sync([this] { close_on_queue(); });
}

void ZRVKHardEncodeVideo::close_on_queue() {
    if (!m_encodeSesion) return;
    // An invalid time means all pending pictures. They have to be completed before the session is
    // invalidated, as their output would otherwise be lost.
    VTCompressionSessionCompleteFrames(m_encodeSesion, kCMTimeInvalid);
    VTCompressionSessionInvalidate(m_encodeSesion);
    m_encodeSesion.reset();
}

void ZRVKHardEncodeVideo::openfile() {
    // Closes a dump still open, whose handle would otherwise leak; "wb" then empties an existing
    // file. If fopen fails, m_file stays null and writeH264Data logs instead of writing.
    closefile();
    m_file = fopen((m_documentDic + "/video.h264").c_str(), "wb");
}

void ZRVKHardEncodeVideo::closefile() {
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
}

void ZRVKHardEncodeVideo::writeH264Data(const void* data, size_t length, bool addStartCode) {
    if (!m_file) {
        zrvk_live_log(ZRVKLiveLogger::kError, "file null error, check if it open successed");
        return;
    }
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    // The start code is written even when data is null or empty. Pass false for data that carries
    // its own start code or continues the previous write.
    if (addStartCode) fwrite(kStartCode, 1, sizeof kStartCode, m_file);
    if (data && length) fwrite(data, 1, length, m_file);
}

void encodeOutputCallback(void*, void* sourceFrameRefCon, OSStatus status, VTEncodeInfoFlags infoFlags,
                          CMSampleBufferRef sampleBuffer) {
    // Checked first, because a failed encode need not come with a sample.
    if (status != noErr) {
        zrvk_live_log(ZRVKLiveLogger::kError, "didCompressH264 error: with status %d, infoFlags %d", status,
                      static_cast<int>(infoFlags));
        return;
    }
    if (!CMSampleBufferDataIsReady(sampleBuffer)) {
        zrvk_live_log(ZRVKLiveLogger::kDebug, "didCompressH264 data is not ready");
        return;
    }
    // The status goes on as 0 because failures have returned above. sourceFrameRefCon is the null
    // that encodeSmapleBuffer submits.
    ZRVKDataDistributeCenter::sharedInstance()->videoEncodedFrame(sourceFrameRefCon, 0, infoFlags, sampleBuffer);
}
