/* Local MP4 recording of a publishing session.
 *
 * The session queues every sent video frame (Annex-B H.264, or an H.265
 * frame descriptor) and every AAC frame (ADTS or raw) with WriteData; one
 * writer thread per recorder takes them from a bounded queue and writes them
 * through our MP4 container layer (mp4v2.h): one H.264 video track and one
 * AAC audio track. H.265 frames are accepted and not recorded.
 *
 * Samples get their duration from the next frame of the same track; at the
 * stop the last frame of each track is written with the duration of the
 * frame before it. Tracks that start at different times are aligned with an
 * edit list, so audio and video stay in sync in the file.
 *
 * Events go to the owner (the session) through the companion framework:
 * 9 (local recording failure) with WriteLocalEvent detail, 10 (frames
 * dropped) when the queue was full. No event is raised once the owner is
 * gone. */
#ifndef ZRVK_MP4_RECORDER2_H
#define ZRVK_MP4_RECORDER2_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mp4v2.h"
#include "zrvk_common_types.h"
#include "zrvk_object.h"

/* Detail of event 9 (EEVENT_RECORD_FAILURE). */
enum WriteLocalEvent {
    WRITE_LOCAL_WRITE_FAILED = 1,   /* a write to the file failed; the file is abandoned */
    WRITE_LOCAL_TOO_SHORT = 2       /* the recording ended with too little in it */
};

/* One queued frame (owned copies). */
struct FrameData {
    std::vector<uint8_t> data;      /* Annex-B video (H.265: the access unit) or one AAC frame */
    uint64_t pts = 0;               /* ms */
    uint64_t dts = 0;               /* ms */
    bool isVideo = false;
    bool isKey = false;
    bool isHevc = false;
    int32_t offset = 0;             /* parameter-set length passed by the session */
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> hevcParams; /* H.265 parameter data; empty for H.264 and audio */
};

/* A view of one NAL unit inside an Annex-B frame. */
struct NaluPacket {
    const uint8_t* data = nullptr;  /* at its start code */
    size_t length = 0;              /* including the start code */
    int type = 0;                   /* H.264 nal_unit_type (low 5 bits of the header) */
    int startCodeLength = 0;        /* 3 or 4 */
};

class MP4Recorder2 {
public:
    /* Queue bounds: WriteData refuses frames beyond them. */
    static constexpr size_t kMaxQueuedFrames = 1024;
    static constexpr size_t kMaxQueuedBytes = 64u << 20;
    /* A recording with video that ends with this many or fewer video samples
     * raises event 9 with WRITE_LOCAL_TOO_SHORT. */
    static constexpr uint64_t kMinVideoSamples = 30;

    /* Creates the file and starts the writer thread. IsOpen() tells whether
     * the file could be created; without a file every frame is refused. */
    MP4Recorder2(const std::string& path, std::weak_ptr<Object> owner);
    /* Stop(). */
    ~MP4Recorder2();
    MP4Recorder2(const MP4Recorder2&) = delete;
    MP4Recorder2& operator=(const MP4Recorder2&) = delete;

    bool IsOpen() const;

    /* Writes what is queued and the last frame of each track, closes the
     * file and joins the writer thread. Idempotent; later frames are refused.
     * The owner may call it while it still exists (e.g. when it dies) so that
     * the final events (a failed close, a too-short recording) reach it. */
    void Stop();

    /* Queues one frame (copied). Audio: (data, length, false, false, pts, 0,
     * false, 0, 0, 0). Video: (Annex-B frame or hevc_frame_desc_t*, length,
     * true, key, pts, dts, H.265 flag, parameter-set length, width, height).
     * Returns false when the frame is refused: no file (or a failed write),
     * bad arguments, or a full queue (then video inter frames are refused
     * until the next key frame, and event 10 reports the count). */
    bool WriteData(const void* data, size_t length, bool isVideo, bool isKey, uint64_t pts, uint64_t dts,
                   bool isHevc, int32_t offset, int32_t width, int32_t height);

    /* AudioSpecificConfig of the audio encoder; call before audio frames flow.
     * Without one the recorder derives it from the first ADTS header. */
    void SetAudioSpecificConfig(const uint8_t* config, size_t length);

    /* The stream has no video: the audio track is added at once and audio is
     * recorded on its own. Call after SetAudioSpecificConfig. */
    void setRecordOnlyAudio();

    /* recorderOption of publish_settings_t; kept, no effect on the recording. */
    void setRecorderOption(bool option);
    bool recorderOption() const;

    /* Event to the owner, when it still exists (core_add_event). */
    void PushEvent(EEvent event, WriteLocalEvent detail);

    /* folder + "/" (when needed) + prefix + 8-digit random() + suffix. */
    static void pathnameTemp(std::string& out, const std::string& folder, const std::string& prefix,
                             const std::string& suffix);
    void Optimize() {}
    void InputHevcData() {}

    /* Counters, for the owner's statistics and tests. */
    uint64_t VideoSamplesWritten() const { return m_videoSamplesPublic.load(); }
    uint64_t AudioSamplesWritten() const { return m_audioSamplesPublic.load(); }
    uint64_t FramesRefused() const { return m_refused.load(); }

    /* Builds the sample of one H.264 NAL unit (called for every unit of a
     * frame by the writer thread): parameter sets go to the decoder
     * configuration (creating the track at the first SPS), SEI and AUD are
     * dropped, every other unit is appended behind a 4-byte length. */
    void NaluAnaly(const NaluPacket& nalu);

private:
    /* A frame kept until the next one of its track gives its duration. */
    struct HeldFrame {
        bool valid = false;
        std::vector<uint8_t> sample;  /* what goes into the file */
        bool sync = false;
        uint64_t time = 0;            /* decoding time, ms */
        uint64_t pts = 0;             /* ms */
    };

    void WriterLoop();
    void WriteFrame(FrameData& frame);
    void WriteH264(FrameData& frame);
    void WriteHevc(FrameData& frame);
    void WriteAudio(FrameData& frame);
    bool WriteHeldVideo(uint64_t durationTicks);
    bool WriteHeldAudio(uint64_t durationTicks);
    bool AddAudioTrack();
    void MatchAdtsConfig(const std::vector<uint8_t>& fromHeader);
    void Finish();
    void SetEdits();
    void WriteFailed(const char* what);
    void PushDropEvent(uint64_t count);

    std::string m_path;

    /* the file: writer thread only (and the constructor) */
    MP4FileHandle m_file = MP4_INVALID_FILE_HANDLE;
    std::atomic<bool> m_open{false};     /* a file exists and no write failed */
    bool m_writeFailed = false;
    bool m_created = false;              /* the file was created: there is a recording to judge */

    /* queue */
    std::mutex m_mutex;                  /* guards the members of this group */
    std::condition_variable m_cond;
    std::deque<FrameData> m_queue;
    size_t m_queuedBytes = 0;
    bool m_exit = false;
    bool m_addAudioTrack = false;        /* setRecordOnlyAudio asked for the track */
    bool m_dropVideoUntilKey = false;
    uint64_t m_droppedSinceReport = 0;

    std::thread m_thread;
    std::weak_ptr<Object> m_owner;

    /* video, writer thread */
    MP4TrackId m_videoTrack = MP4_INVALID_TRACK_ID;
    uint64_t m_videoSamples = 0;
    uint64_t m_firstVideoTime = 0;       /* decoding time of the first sample, ms */
    uint64_t m_minVideoPts = 0;          /* earliest presentation time, ms */
    HeldFrame m_prevVideo;
    uint64_t m_videoDurationTicks = 0;   /* cumulative, 90 kHz */
    uint64_t m_lastVideoDuration = 0;
    std::vector<uint8_t> m_sample;       /* being built by NaluAnaly */
    bool m_sampleSync = false;
    bool m_spsAdded = false;
    bool m_ppsAdded = false;
    std::vector<uint8_t> m_sps, m_pps;   /* the decoder configuration's sets */
    uint64_t m_lastVideoPts = 0;
    int32_t m_videoWidth = 0, m_videoHeight = 0;
    int32_t m_frameWidth = 0, m_frameHeight = 0;  /* as the session passed them */
    bool m_paramsInBand = false;         /* the parameter sets changed: all go into the samples */
    bool m_sizeChangeLogged = false;
    bool m_hevcLogged = false;

    /* audio, writer thread */
    MP4TrackId m_audioTrack = MP4_INVALID_TRACK_ID;
    uint64_t m_audioFrames = 0;
    uint64_t m_audioSamples = 0;
    uint64_t m_firstAudioPts = 0;
    HeldFrame m_prevAudio;
    uint64_t m_audioDurationTicks = 0;   /* cumulative, 8 kHz */
    uint64_t m_lastAudioDuration = 0;
    uint64_t m_defaultAudioDuration = 184;  /* one AAC frame, from the sample rate */
    uint64_t m_lastAudioPts = 0;
    std::vector<uint8_t> m_adtsConfig;   /* derived from the first ADTS header */
    std::vector<uint8_t> m_trackConfig;  /* what the audio track carries */
    bool m_adtsChecked = false;          /* the track's configuration was held against an ADTS header */
    std::mutex m_configMutex;            /* guards m_audioConfig and m_onlyAudio */
    std::vector<uint8_t> m_audioConfig;
    bool m_onlyAudio = false;

    std::atomic<bool> m_recorderOption{false};
    std::atomic<uint64_t> m_videoSamplesPublic{0};
    std::atomic<uint64_t> m_audioSamplesPublic{0};
    std::atomic<uint64_t> m_refused{0};
};

#endif
