#include "record/MP4Recorder2.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "bitstream/sps_parser.h"
#include "encoder/IEncoder.h"
#include "record/mp4_record_parse.h"
#include "zrvk_core.h"
#include "zrvk_handle.h"
#include "zrvk_log.h"

namespace {

constexpr uint32_t kMovieTimeScale = 90000;
constexpr uint32_t kVideoTimeScale = 90000;     /* ticks per ms: 90 */
constexpr uint32_t kAudioTimeScale = 8000;      /* ticks per ms: 8 */
constexpr uint64_t kDefaultVideoDuration = 3000; /* 1/30 s, for a recording of one frame */

}  // namespace

MP4Recorder2::MP4Recorder2(const std::string& path, std::weak_ptr<Object> owner)
    : m_path(path), m_owner(std::move(owner)) {
    m_file = MP4Create(path.c_str(), 0);
    if (m_file == MP4_INVALID_FILE_HANDLE) {
        ZLOGW("MP4Create failed, fileName: %s", path.c_str());
    } else if (!MP4SetTimeScale(m_file, kMovieTimeScale)) {
        ZLOGW("MP4SetTimeScale failed, fileName: %s, handle: %p", path.c_str(), m_file);
        MP4Close(m_file, 0);
        m_file = MP4_INVALID_FILE_HANDLE;
    }
    m_created = m_file != MP4_INVALID_FILE_HANDLE;
    m_open.store(m_created);
    m_thread = std::thread(&MP4Recorder2::WriterLoop, this);
}

MP4Recorder2::~MP4Recorder2() { Stop(); }

void MP4Recorder2::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exit = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool MP4Recorder2::IsOpen() const { return m_open.load(); }

void MP4Recorder2::setRecorderOption(bool option) { m_recorderOption.store(option); }
bool MP4Recorder2::recorderOption() const { return m_recorderOption.load(); }

void MP4Recorder2::SetAudioSpecificConfig(const uint8_t* config, size_t length) {
    std::lock_guard<std::mutex> lock(m_configMutex);
    if (config && length) {
        m_audioConfig.assign(config, config + length);
    } else {
        m_audioConfig.clear();
    }
}

void MP4Recorder2::setRecordOnlyAudio() {
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_onlyAudio = true;
    }
    /* the track itself is added on the writer thread, with the first frame at the latest */
    std::lock_guard<std::mutex> lock(m_mutex);
    m_addAudioTrack = true;
    m_cond.notify_all();
}

/* ------------------------------------------------------------------ */
/* session side                                                        */

bool MP4Recorder2::WriteData(const void* data, size_t length, bool isVideo, bool isKey, uint64_t pts,
                             uint64_t dts, bool isHevc, int32_t offset, int32_t width, int32_t height) {
    if (!data || (length == 0 && !(isVideo && isHevc)) || !m_open.load()) {
        m_refused++;
        return false;
    }
    FrameData frame;
    if (isVideo && isHevc) {
        const auto* desc = static_cast<const hevc_frame_desc_t*>(data);
        if (!desc->annexb || desc->annexbLength == 0) {
            m_refused++;
            return false;
        }
        frame.data.assign(desc->annexb, desc->annexb + desc->annexbLength);
        if (desc->paramSets && desc->paramSetsLength)
            frame.hevcParams.assign(desc->paramSets, desc->paramSets + desc->paramSetsLength);
    } else {
        const auto* p = static_cast<const uint8_t*>(data);
        frame.data.assign(p, p + length);
    }
    frame.pts = pts;
    frame.dts = dts;
    frame.isVideo = isVideo;
    frame.isKey = isKey;
    frame.isHevc = isHevc;
    frame.offset = offset;
    frame.width = width;
    frame.height = height;
    size_t bytes = frame.data.size() + frame.hevcParams.size();

    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_exit) {
            m_refused++;
            return false;
        }
        bool full = m_queue.size() >= kMaxQueuedFrames || m_queuedBytes + bytes > kMaxQueuedBytes;
        /* after a dropped video frame the next ones cannot be decoded before a key frame */
        bool waitKey = isVideo && !isKey && m_dropVideoUntilKey;
        if (full || waitKey) {
            if (isVideo) m_dropVideoUntilKey = true;
            m_droppedSinceReport++;
            m_refused++;
            return false;
        }
        if (isVideo && isKey) m_dropVideoUntilKey = false;
        m_queuedBytes += bytes;
        m_queue.push_back(std::move(frame));
        dropped = m_droppedSinceReport;
        m_droppedSinceReport = 0;
    }
    m_cond.notify_one();
    if (dropped) {
        ZLOGW("MP4 recorder queue was full: %" PRIu64 " frame(s) dropped, file: %s", dropped, m_path.c_str());
        PushDropEvent(dropped);
    }
    return true;
}

void MP4Recorder2::PushEvent(EEvent event, WriteLocalEvent detail) {
    std::shared_ptr<ObjectB> owner = lock_as<ObjectB>(m_owner);
    if (!owner) return;
    core_add_event(owner->GetHandle(), event, core_new_event_param4(detail));
}

void MP4Recorder2::PushDropEvent(uint64_t count) {
    std::shared_ptr<ObjectB> owner = lock_as<ObjectB>(m_owner);
    if (!owner) return;
    uint32_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    core_add_event(owner->GetHandle(), EEVENT_FRAMES_DROPPED, core_new_event_param1(n));
}

void MP4Recorder2::pathnameTemp(std::string& out, const std::string& folder, const std::string& prefix,
                                const std::string& suffix) {
    char digits[32];
    std::snprintf(digits, sizeof(digits), "%08ld", static_cast<long>(random()));
    out = folder;
    if (!folder.empty() && folder.back() != '/') out += '/';
    out += prefix;
    out += digits;
    out += suffix;
}

/* ------------------------------------------------------------------ */
/* writer thread                                                       */

void MP4Recorder2::WriterLoop() {
    for (;;) {
        FrameData frame;
        bool addAudio = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (m_queue.empty() && !m_exit && !m_addAudioTrack) {
                m_cond.wait_for(lock, std::chrono::seconds(1));
            }
            addAudio = m_addAudioTrack;
            m_addAudioTrack = false;
            if (m_queue.empty() && !addAudio) {
                /* m_exit, and everything queued is written */
                uint64_t dropped = m_droppedSinceReport;
                m_droppedSinceReport = 0;
                lock.unlock();
                if (dropped) PushDropEvent(dropped);
                ZLOGD("m_exit become true, bye");
                break;
            }
            if (!m_queue.empty()) {
                frame = std::move(m_queue.front());
                m_queue.pop_front();
                m_queuedBytes -= frame.data.size() + frame.hevcParams.size();
            }
        }
        if (addAudio && m_file != MP4_INVALID_FILE_HANDLE && m_audioTrack == MP4_INVALID_TRACK_ID) AddAudioTrack();
        if (!frame.data.empty()) WriteFrame(frame);
    }
    Finish();
}

void MP4Recorder2::WriteFrame(FrameData& frame) {
    if (m_file == MP4_INVALID_FILE_HANDLE) {
        ZLOGW("Invalid mp4 file handle, packet: %p, size: %lu, pts: %llu, isVideo: %u",
              static_cast<void*>(frame.data.data()), static_cast<unsigned long>(frame.data.size()),
              static_cast<unsigned long long>(frame.pts), frame.isVideo ? 1u : 0u);
        return;
    }
    ZLOGT("Pop a frame, going to write it, packet: %p, size: %lu, pts: %llu, isVideo: %u",
          static_cast<void*>(frame.data.data()), static_cast<unsigned long>(frame.data.size()),
          static_cast<unsigned long long>(frame.pts), frame.isVideo ? 1u : 0u);
    if (frame.isVideo) {
        if (frame.isHevc) {
            WriteHevc(frame);
        } else {
            WriteH264(frame);
        }
    } else {
        WriteAudio(frame);
    }
}

void MP4Recorder2::WriteHevc(FrameData& frame) {
    (void)frame;
    if (!m_hevcLogged) {
        ZLOGW("H.265 frames are not recorded, file: %s", m_path.c_str());
        m_hevcLogged = true;
    }
}

/* ---- H.264 ---- */

void MP4Recorder2::NaluAnaly(const NaluPacket& nalu) {
    if (!nalu.data || nalu.length < 5 || nalu.startCodeLength < 3 ||
        nalu.length <= static_cast<size_t>(nalu.startCodeLength)) {
        return;
    }
    const uint8_t* unit = nalu.data + nalu.startCodeLength;
    size_t unitLength = nalu.length - static_cast<size_t>(nalu.startCodeLength);
    int type = unit[0] & 0x1F;
    switch (type) {
    case 7: {  /* SPS */
        if (m_file == MP4_INVALID_FILE_HANDLE || unitLength > UINT16_MAX) return;
        if (m_videoTrack == MP4_INVALID_TRACK_ID) {
            if (unitLength < 4) return;
            h264_sps_info_t info;
            h264_parse_sps(unit + 1, static_cast<int>(unitLength - 1), &info);
            ZLOGD("h264_parse_sps, width: %u, height: %u", info.width, info.height);
            uint16_t width = info.width ? info.width : static_cast<uint16_t>(m_frameWidth);
            uint16_t height = info.height ? info.height : static_cast<uint16_t>(m_frameHeight);
            if (width == 0 || height == 0) {
                ZLOGW("MP4AddH264VideoTrack error: %u (unreadable SPS)", 0u);
                return;
            }
            m_videoTrack = MP4AddH264VideoTrack(m_file, kVideoTimeScale, MP4_INVALID_DURATION, width, height,
                                                unit[1], unit[2], unit[3], 3);
            if (m_videoTrack == MP4_INVALID_TRACK_ID) {
                ZLOGW("MP4AddH264VideoTrack error: %u", m_videoTrack);
                return;
            }
            MP4SetVideoProfileLevel(m_file, 0xF7);
            ZLOGD("MP4AddH264VideoTrack OK: %u", m_videoTrack);
            m_videoWidth = width;
            m_videoHeight = height;
            if (m_audioTrack == MP4_INVALID_TRACK_ID) AddAudioTrack();
        }
        if (!m_spsAdded) {
            MP4AddH264SequenceParameterSet(m_file, m_videoTrack, unit, static_cast<uint16_t>(unitLength));
            m_sps.assign(unit, unit + unitLength);
            m_spsAdded = true;
            return;
        }
        if (!m_paramsInBand && unitLength == m_sps.size() && std::memcmp(unit, m_sps.data(), unitLength) == 0)
            return;
        /* A different SPS (a new picture size): the decoder needs it in the
         * stream, and from then on every parameter set, since a new SPS voids
         * the picture parameter sets that refer to it. */
        m_paramsInBand = true;
        if (!m_sizeChangeLogged) {
            h264_sps_info_t info;
            h264_parse_sps(unit + 1, static_cast<int>(unitLength - 1), &info);
            ZLOGI("Video parameters changed (%dx%d -> %ux%u): new parameter sets stay in the samples", m_videoWidth,
                  m_videoHeight, info.width, info.height);
            m_sizeChangeLogged = true;
        }
        break;
    }
    case 8:  /* PPS */
        if (m_videoTrack == MP4_INVALID_TRACK_ID || unitLength > UINT16_MAX) return;
        if (!m_ppsAdded) {
            MP4AddH264PictureParameterSet(m_file, m_videoTrack, unit, static_cast<uint16_t>(unitLength));
            m_pps.assign(unit, unit + unitLength);
            m_ppsAdded = true;
            return;
        }
        if (!m_paramsInBand && unitLength == m_pps.size() && std::memcmp(unit, m_pps.data(), unitLength) == 0)
            return;
        break;
    case 6:  /* SEI */
    case 9:  /* access-unit delimiter */
        return;
    default:
        break;
    }
    if (m_videoTrack == MP4_INVALID_TRACK_ID || unitLength > UINT32_MAX) return;
    uint32_t n = static_cast<uint32_t>(unitLength);
    const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    m_sample.insert(m_sample.end(), prefix, prefix + 4);
    m_sample.insert(m_sample.end(), unit, unit + unitLength);
    if (type == 5) m_sampleSync = true;
}

void MP4Recorder2::WriteH264(FrameData& frame) {
    bool first = !m_prevVideo.valid;
    if (first && !frame.isKey) {
        ZLOGW("First video frame but not the key");
        return;
    }
    /* Samples are timed by decoding time; pts - dts is the composition
     * offset. A stream may well start at dts 0 with a later pts (B-frames).
     * Equal decoding times are kept: the earlier sample lasts 0 ticks. */
    const uint64_t time = frame.dts;
    if (frame.pts < time) {
        ZLOGW("Video frame refused: pts %llu before dts %llu", static_cast<unsigned long long>(frame.pts),
              static_cast<unsigned long long>(time));
        return;
    }
    if (!first && time < m_prevVideo.time) {
        ZLOGW("Video duration error: %lld", static_cast<long long>(time) - static_cast<long long>(m_prevVideo.time));
        return;
    }

    m_sample.clear();
    m_sampleSync = false;
    m_frameWidth = frame.width;
    m_frameHeight = frame.height;
    std::vector<NaluPacket> units = mp4rec::SplitAnnexB(frame.data.data(), frame.data.size());
    for (const NaluPacket& u : units) NaluAnaly(u);
    if (m_sample.empty()) {
        if (units.empty()) ZLOGW("Video frame without start code refused, size: %zu", frame.data.size());
        return;  /* parameter sets only, or no track yet */
    }
    if (first && !m_sampleSync) {
        ZLOGW("First video frame but not the key");
        return;
    }

    if (first) {
        if (m_videoSamples == 0) {
            ZLOGD("The first video frame");
            m_firstVideoTime = time;
            m_minVideoPts = frame.pts;
        }
    } else {
        uint64_t cumulative = (time - m_firstVideoTime) * (kVideoTimeScale / 1000);
        uint64_t duration = cumulative - m_videoDurationTicks;
        ZLOGT("Before video MP4WriteSample file: %p, video track: %u, durationInTimescale: %llu, duration1:%llu,"
              "videoDurationTimescale: %llu, videoLength: %llu",
              m_file, m_videoTrack, static_cast<unsigned long long>(cumulative),
              static_cast<unsigned long long>(duration), static_cast<unsigned long long>(m_videoDurationTicks),
              static_cast<unsigned long long>(m_prevVideo.sample.size()));
        if (!WriteHeldVideo(duration)) return;
        m_videoDurationTicks = cumulative;
    }
    m_prevVideo.valid = true;
    m_prevVideo.sample.swap(m_sample);
    m_prevVideo.sync = m_sampleSync;
    m_prevVideo.time = time;
    m_prevVideo.pts = frame.pts;
    if (frame.pts < m_minVideoPts) m_minVideoPts = frame.pts;
}

bool MP4Recorder2::WriteHeldVideo(uint64_t duration) {
    uint64_t offset = (m_prevVideo.pts - m_prevVideo.time) * (kVideoTimeScale / 1000);
    if (!MP4WriteSample(m_file, m_videoTrack, m_prevVideo.sample.data(),
                        static_cast<uint32_t>(m_prevVideo.sample.size()), duration, offset, m_prevVideo.sync)) {
        WriteFailed("video");
        return false;
    }
    m_videoSamples++;
    m_videoSamplesPublic.store(m_videoSamples);
    m_lastVideoDuration = duration;
    m_lastVideoPts = m_prevVideo.pts;
    m_prevVideo.valid = false;
    return true;
}

/* ---- AAC ---- */

bool MP4Recorder2::AddAudioTrack() {
    std::vector<uint8_t> config;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        config = m_audioConfig;
    }
    if (config.empty()) config = m_adtsConfig;
    if (config.empty()) {
        ZLOGW("AudioSpecificConfig is empty");
        return false;  /* retried with the first ADTS frame */
    }
    m_audioTrack = MP4AddAudioTrack(m_file, kAudioTimeScale, MP4_INVALID_DURATION, MP4_MPEG4_AUDIO_TYPE);
    if (m_audioTrack == MP4_INVALID_TRACK_ID) {
        ZLOGW("MP4AddAudioTrack error: %u", m_audioTrack);
        return false;
    }
    MP4SetAudioProfileLevel(m_file, 2);
    char text[6 * 64 + 1];
    size_t used = 0;
    for (size_t i = 0; i < config.size() && used + 7 < sizeof(text); ++i) {
        used += static_cast<size_t>(std::snprintf(text + used, sizeof(text) - used, "0x%X, ", config[i]));
    }
    text[used] = 0;
    ZLOGD("%s", text);
    if (MP4SetTrackESConfiguration(m_file, m_audioTrack, config.data(), static_cast<uint32_t>(config.size()))) {
        ZLOGD("AddAudioTrack OK");
        m_trackConfig = config;
    } else {
        ZLOGW("MP4SetTrackESConfiguration failed");
    }
    int rate = mp4rec::SampleRateOfConfig(config.data(), config.size());
    m_defaultAudioDuration = rate > 0 ? (1024ull * kAudioTimeScale + rate / 2) / static_cast<uint64_t>(rate) : 184;
    return true;
}

void MP4Recorder2::MatchAdtsConfig(const std::vector<uint8_t>& fromHeader) {
    /* Sample rate and channels are what a decoder cannot find in raw AAC
     * frames. A configuration with the header's core rate and channels is
     * kept (it may signal SBR or PS explicitly); one that disagrees came
     * from settings that do not describe the stream, and the header is
     * what the frames were encoded with. */
    const int rate = mp4rec::SampleRateOfConfig(m_trackConfig.data(), m_trackConfig.size());
    const int channels = mp4rec::ChannelConfigOfConfig(m_trackConfig.data(), m_trackConfig.size());
    const int headerRate = mp4rec::SampleRateOfConfig(fromHeader.data(), fromHeader.size());
    const int headerChannels = mp4rec::ChannelConfigOfConfig(fromHeader.data(), fromHeader.size());
    if (rate == headerRate && (headerChannels == 0 || channels == headerChannels)) return;
    if (m_audioSamples > 0 || m_prevAudio.valid) {
        ZLOGW("ADTS header (%d Hz, channels %d) disagrees with the recorded audio (%d Hz, channels %d), file: %s",
              headerRate, headerChannels, rate, channels, m_path.c_str());
        return;
    }
    ZLOGW("AudioSpecificConfig (%d Hz, channels %d) disagrees with the ADTS header (%d Hz, channels %d); the "
          "header's is recorded, file: %s",
          rate, channels, headerRate, headerChannels, m_path.c_str());
    if (!MP4SetTrackESConfiguration(m_file, m_audioTrack, fromHeader.data(), static_cast<uint32_t>(fromHeader.size()))) {
        ZLOGW("MP4SetTrackESConfiguration failed");
        return;
    }
    m_trackConfig = fromHeader;
    m_defaultAudioDuration = (1024ull * kAudioTimeScale + headerRate / 2) / static_cast<uint64_t>(headerRate);
}

void MP4Recorder2::WriteAudio(FrameData& frame) {
    const uint8_t* payload = frame.data.data();
    size_t payloadLength = frame.data.size();
    mp4rec::AdtsHeader adts;
    mp4rec::AdtsResult r = mp4rec::ParseAdtsHeader(payload, payloadLength, &adts);
    if (r == mp4rec::ADTS_OK) {
        if (m_adtsConfig.empty()) m_adtsConfig = mp4rec::AudioSpecificConfigFromAdts(adts);
        payload += adts.headerLength;
        payloadLength = adts.frameLength - adts.headerLength;
    } else if (r != mp4rec::ADTS_NOT_ADTS) {
        ZLOGW("AAC frame refused: bad ADTS header (%d), size: %zu", static_cast<int>(r), frame.data.size());
        return;
    }
    if (payloadLength == 0) {
        ZLOGW("AAC audio's frame length must greater than 7");
        return;
    }
    if (m_audioTrack == MP4_INVALID_TRACK_ID && !AddAudioTrack()) {
        ZLOGW("Audio track should be valid");
        return;
    }
    if (r == mp4rec::ADTS_OK && !m_adtsChecked) {
        m_adtsChecked = true;
        MatchAdtsConfig(mp4rec::AudioSpecificConfigFromAdts(adts));
    }

    bool first = !m_prevAudio.valid && m_audioFrames == 0;
    if (first) {
        ZLOGD("The first audio frame");
        m_firstAudioPts = frame.pts;
    } else {
        if (frame.pts < m_prevAudio.time) {
            ZLOGW("Audio duration error: %lld",
                  static_cast<long long>(frame.pts) - static_cast<long long>(m_prevAudio.time));
            return;
        }
        uint64_t cumulative = (frame.pts - m_firstAudioPts) * (kAudioTimeScale / 1000);
        if (!WriteHeldAudio(cumulative - m_audioDurationTicks)) return;
        m_audioDurationTicks = cumulative;
    }
    m_audioFrames++;
    if (first) ZLOGD("Now the audio frame number: %llu", static_cast<unsigned long long>(m_audioFrames));
    m_prevAudio.valid = true;
    m_prevAudio.sample.assign(payload, payload + payloadLength);
    m_prevAudio.time = frame.pts;
    m_prevAudio.pts = frame.pts;
}

bool MP4Recorder2::WriteHeldAudio(uint64_t duration) {
    if (!MP4WriteSample(m_file, m_audioTrack, m_prevAudio.sample.data(),
                        static_cast<uint32_t>(m_prevAudio.sample.size()), duration, 0, true)) {
        WriteFailed("audio");
        return false;
    }
    m_audioSamples++;
    m_audioSamplesPublic.store(m_audioSamples);
    m_lastAudioDuration = duration;
    m_lastAudioPts = m_prevAudio.pts;
    m_prevAudio.valid = false;
    return true;
}

/* ---- failure and the end ---- */

void MP4Recorder2::WriteFailed(const char* what) {
    ZLOGE("MP4WriteSample (%s) failed, the recording stops, file: %s", what, m_path.c_str());
    MP4Close(m_file, 0);
    m_file = MP4_INVALID_FILE_HANDLE;
    m_open.store(false);
    m_prevVideo.valid = false;
    m_prevAudio.valid = false;
    m_writeFailed = true;
    PushEvent(EEVENT_RECORD_FAILURE, WRITE_LOCAL_WRITE_FAILED);
}

void MP4Recorder2::Finish() {
    bool onlyAudio;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        onlyAudio = m_onlyAudio;
    }
    if (m_file != MP4_INVALID_FILE_HANDLE) {
        /* the last frame of each track gets the duration of the one before it */
        if (m_prevVideo.valid) WriteHeldVideo(m_lastVideoDuration ? m_lastVideoDuration : kDefaultVideoDuration);
        if (m_file != MP4_INVALID_FILE_HANDLE && m_prevAudio.valid)
            WriteHeldAudio(m_lastAudioDuration ? m_lastAudioDuration : m_defaultAudioDuration);
    }
    if (m_file != MP4_INVALID_FILE_HANDLE) {
        SetEdits();
        ZLOGD("before MP4Close the file");
        bool ok = MP4CloseChecked(m_file, 0);
        m_file = MP4_INVALID_FILE_HANDLE;
        m_open.store(false);
        if (!ok) {
            ZLOGE("MP4Close failed, the recording is incomplete, file: %s", m_path.c_str());
            m_writeFailed = true;
            PushEvent(EEVENT_RECORD_FAILURE, WRITE_LOCAL_WRITE_FAILED);
        }
    }
    /* one reason is enough; without a file the owner learnt of it when it asked IsOpen() */
    if (m_writeFailed || !m_created) return;
    bool tooShort = onlyAudio ? m_audioSamples == 0 : m_videoSamples <= kMinVideoSamples;
    if (tooShort) {
        ZLOGD("Video frame: %llu", static_cast<unsigned long long>(m_videoSamples));
        PushEvent(EEVENT_RECORD_FAILURE, WRITE_LOCAL_TOO_SHORT);
    }
}

void MP4Recorder2::SetEdits() {
    /* Both tracks start at time 0 of their own media; the one that began
     * later in the stream gets an empty edit of the difference, and video
     * starts at its first presented frame. */
    bool video = m_videoTrack != MP4_INVALID_TRACK_ID && m_videoSamples > 0;
    bool audio = m_audioTrack != MP4_INVALID_TRACK_ID && m_audioSamples > 0;
    if (!video && !audio) return;
    uint64_t origin = UINT64_MAX;
    if (video) origin = m_minVideoPts;
    if (audio && m_firstAudioPts < origin) origin = m_firstAudioPts;
    const uint64_t movieTicksPerMs = kMovieTimeScale / 1000;
    if (video) {
        uint64_t delay = m_minVideoPts - origin;
        uint64_t mediaStart = (m_minVideoPts - m_firstVideoTime) * (kVideoTimeScale / 1000);
        uint64_t mediaDuration = MP4GetTrackDuration(m_file, m_videoTrack);
        if (delay || mediaStart) {
            if (delay) MP4AddTrackEdit(m_file, m_videoTrack, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP,
                                       delay * movieTicksPerMs, false);
            /* presentation lasts as long as the samples, counted from the first presented one */
            MP4AddTrackEdit(m_file, m_videoTrack, MP4_INVALID_EDIT_ID, mediaStart,
                            mediaDuration * kMovieTimeScale / kVideoTimeScale, false);
        }
    }
    if (audio) {
        uint64_t delay = m_firstAudioPts - origin;
        if (delay) {
            uint64_t mediaDuration = MP4GetTrackDuration(m_file, m_audioTrack);
            MP4AddTrackEdit(m_file, m_audioTrack, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP,
                            delay * movieTicksPerMs, false);
            MP4AddTrackEdit(m_file, m_audioTrack, MP4_INVALID_EDIT_ID, 0,
                            mediaDuration * kMovieTimeScale / kAudioTimeScale, false);
        }
    }
}
