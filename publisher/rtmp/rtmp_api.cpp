/*
 * Forwards calls on an opaque session pointer to the LiveWriter behind it, so callers need no
 * knowledge of that class. Creation checks its input and hands out a heap object that the caller
 * owns until it passes it to the destroy function; the pointer is dead after that. The calls in
 * between reject null pointers, pick the writer method that fits the frame's leading bytes and
 * reduce the writer's results to the public codes. No state or lock is kept here.
 */
#include "rtmp/rtmp_api.h"

#include <cstring>
#include <string>

#include "rtmp/LiveWriter.h"
#include "url_mask.h"
#include "zrvk_log.h"

LiveWriter* rtmp_create_session(const char* url, const struct sockaddr_storage* preset, const char* sid, int fps,
                                int retryCount, uint32_t retryWindowSeconds, bool noVideo, rtmp_event_cb callback,
                                std::weak_ptr<Object> context) {
    // A null sid short-circuits the URL check, so only the warning below is logged then.
    if (!sid || !rtmp_url_acceptable(url)) {
        ZLOGW("rtmp_create_session refused the push address[%s]", mask_stream_url(url).c_str());
        return nullptr;
    }
    return new LiveWriter(url, preset, sid, fps, retryCount, retryWindowSeconds, noVideo, callback,
                          std::move(context));
}

int rtmp_force_reconnect(LiveWriter* writer, const char* ip, uint16_t port) {
    if (!writer) {
        return PUB_ERR_BAD_PARAM;
    }
    return writer->ForceToReconnect(ip, port) ? PUB_OK : PUB_ERR_BAD_PARAM;
}

int rtmp_set_video_extra(LiveWriter* writer, const uint8_t* record, size_t length) {
    if (!writer || !record) {
        return PUB_ERR_BAD_PARAM;
    }
    writer->set_video_extra(record, length);
    return PUB_OK;
}

int rtmp_set_audio_extra(LiveWriter* writer, const uint8_t* asc, size_t length) {
    if (!writer || !asc) {
        return PUB_ERR_BAD_PARAM;
    }
    writer->set_audio_extra(asc, length);
    return PUB_OK;
}

int rtmp_write_video(LiveWriter* writer, const uint8_t* data, size_t length, uint64_t pts, uint64_t dts, bool key,
                     bool hevc, int32_t paramLength, uint32_t width, uint32_t height,
                     const hevc_frame_desc_t* descriptor, bool fake) {
    if (!writer || !data) {
        return PUB_ERR_BAD_PARAM;
    }
    int rc;
    // 00 00 00 01 65 goes to the Annex-B path, 00 00 02 10 to the other. The writer takes dts
    // before pts, the reverse of this function; both are uint64_t, so the compiler would not catch
    // a swap.
    if (length > 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        rc = writer->write_h264_annexb(data, length, dts, pts, key, hevc, paramLength, width, height, descriptor,
                                       fake);
    } else {
        rc = writer->write_h264(data, length, dts, pts, key, hevc, paramLength, width, height, descriptor, fake);
    }
    // Zero and positive results both become PUB_OK.
    return rc < 0 ? PUB_ERR_BAD_PARAM : PUB_OK;
}

int rtmp_write_audio(LiveWriter* writer, const uint8_t* data, size_t length, uint64_t ts) {
    if (!writer || !data) {
        return PUB_ERR_BAD_PARAM;
    }
    int rc;
    // The length test comes first so that both bytes exist: FF F1 with more data is ADTS, while a
    // two-byte buffer goes out as raw.
    if (length > 2 && data[0] == 0xFF && data[1] >= 0xF0) {
        rc = writer->write_adts(data, length, ts);
    } else {
        rc = writer->write_raw_aac(data, length, ts);
    }
    return rc < 0 ? PUB_ERR_BAD_PARAM : PUB_OK;
}

void rtmp_destroy_session(LiveWriter* writer, bool isSwitch) {
    ZLOGI("rtmp_destroy_session isSwitch=%d", isSwitch ? 1 : 0);
    if (!writer) {
        return;
    }
    // Must precede the delete, which ends the writer.
    if (isSwitch) {
        writer->SetNotSendCloseNotify();
    }
    delete writer;
}

bool rtmp_get_stats(LiveWriter* writer, stat_info_t* stats) {
    return writer && stats && writer->GetStats(stats);
}

bool rtmp_is_no_video_notified(LiveWriter* writer) {
    return writer && writer->no_video_notified();
}
