/*
 * Runs an asynchronous video encoder session on a software codec behind the platform's compression
 * calls. An encode call converts the picture to I420 at the session size on the caller's thread
 * and queues it; the session's output thread encodes it, turns the access unit into a
 * length-prefixed sample buffer and hands that to the callback. m_mutex guards the settings, the
 * queue and the life flags, while the codec belongs to the output thread once pictures are queued.
 * The first encode call prepares the session if nobody has yet, and invalidation ends the thread.
 */
#include "VideoToolbox/VideoToolbox.h"

#include "encoder/I420Layout.h"
#include "encoder/SoftVideoCodec.h"
#include "zrvk_log.h"

#include <libyuv.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// set_property compares keys by their text, not by address, so a key spelled the same from
// elsewhere matches too.
const CFStringRef kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";
const CFStringRef kVTCompressionPropertyKey_RealTime = "RealTime";
const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
const CFStringRef kVTCompressionPropertyKey_AverageBitRate = "AverageBitRate";
const CFStringRef kVTCompressionPropertyKey_DataRateLimits = "DataRateLimits";
const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";
const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";
const CFStringRef kVTProfileLevel_H264_Baseline_AutoLevel = "H264_Baseline_AutoLevel";
const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame = "ForceKeyFrame";
const CFStringRef kVTProfileLevel_HEVC_Main_AutoLevel = "HEVC_Main_AutoLevel";

VTPropertyValue VTPropertyValue::Boolean(bool b) {
    VTPropertyValue v;
    v.m_kind = Kind::Boolean;
    v.m_bool = b;
    return v;
}
VTPropertyValue VTPropertyValue::Number(double n) {
    VTPropertyValue v;
    v.m_kind = Kind::Number;
    v.m_number = n;
    return v;
}
VTPropertyValue VTPropertyValue::String(CFStringRef s) {
    VTPropertyValue v;
    v.m_kind = Kind::String;
    // A null pointer is replaced by an empty string before it is stored.
    v.m_string = s ? s : "";
    return v;
}
VTPropertyValue VTPropertyValue::Array(std::vector<double> a) {
    VTPropertyValue v;
    v.m_kind = Kind::Array;
    v.m_array = std::move(a);
    return v;
}

/* The session's state and output thread. The thread holds a reference, so
 * a session released from inside its own callback stays alive until that
 * callback has returned and the thread has ended. */
class SessionCore {
public:
    SessionCore(int width, int height, CMVideoCodecType codec, VTCompressionOutputCallback callback,
                         void* refcon);
    ~SessionCore();
    void start(const std::shared_ptr<SessionCore>& self);

    OSStatus set_property(const std::string& key, const VTPropertyValue& value);
    OSStatus prepare();
    OSStatus encode(const CVImageBufferRef& image, CMTime pts, CMTime duration, bool forceKey, void* frameRefcon,
                    VTEncodeInfoFlags* flags);
    OSStatus complete();
    void invalidate();

private:
    // One entry of the output thread's queue. Pictures, drops, rate changes and completions share
    // a single queue, so each is handled after everything queued before it.
    struct Job {
        enum Type { Picture, Dropped, Rate, Complete } type = Picture;
        std::vector<uint8_t> picture;  /* I420 of the session size */
        CMTime pts = kCMTimeInvalid;
        CMTime duration = kCMTimeInvalid;
        void* refcon = nullptr;
        int drops = 0;
        uint64_t ticket = 0;           /* Complete: the number to report done */
        bool forceKey = false;         /* Picture: make it a key frame */
    };
    struct Pending {                   /* a picture inside the codec, awaiting its output */
        CMTime pts, duration;
        void* refcon;
    };

    // The _locked methods expect the caller to hold m_mutex. It is not recursive, so they must not
    // call anything that takes it, report included.
    OSStatus open_codec_locked();
    SoftVideoConfig config_locked() const;
    bool convert(const CVImageBufferRef& image, std::vector<uint8_t>* out) const;
    void run();
    void encode_picture(Job& job);
    void drain_codec();
    void emit(const SoftVideoFrame& frame);
    void report(void* frameRefcon, OSStatus status, VTEncodeInfoFlags flags, const CMSampleBufferRef& sample);

    const int m_width, m_height;
    const CMVideoCodecType m_codecType;
    const VTCompressionOutputCallback m_callback;
    void* const m_refcon;
    I420Layout m_layout;

    /* Settings, the job queue and the life flags. */
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    // Profile, tuning, key frame interval and frame rate reach the codec only when it is opened,
    // so a change after preparation waits for the next reopening. The two bit rates are also sent
    // to a running codec, through a Rate job.
    std::string m_profile;
    bool m_realTime = false;
    int m_bitrate = 1000000;
    int m_peak = 0;
    int m_keyint = 50;
    int m_fps = 25;
    bool m_prepared = false;
    bool m_invalid = false;
    std::deque<Job> m_jobs;
    // Pictures in the queue plus those still being converted by their callers. Drops, rate changes
    // and completions do not count towards the limit.
    int m_queuedPictures = 0;
    uint64_t m_ticketsIssued = 0;
    // Highest completion ticket the output thread has finished; complete waits until it reaches
    // its own.
    uint64_t m_ticketsDone = 0;
    std::thread m_thread;
    std::thread::id m_workerId;        /* compared without touching m_thread */
    std::mutex m_joinMutex;            /* one joins; later invalidations wait for it */

    /* Output thread only (and prepare, before any picture is queued). */
    std::unique_ptr<SoftVideoCodec> m_codec;
    bool m_reopen = false;             /* the codec was flushed and must restart */
    // Oldest first. With no B-frames configured, pictures leave the codec in the order they
    // entered, so the front entry belongs to the next output.
    std::deque<Pending> m_pending;
    int64_t m_sequence = 0;
    CMFormatDescriptionRef m_format;
    // The bytes m_format was built from, kept so that an unchanged set does not lead to a new
    // description.
    std::vector<uint8_t> m_lastParameterSets;
};

SessionCore::SessionCore(int width, int height, CMVideoCodecType codec,
                                           VTCompressionOutputCallback callback, void* refcon)
    : m_width(width), m_height(height), m_codecType(codec), m_callback(callback), m_refcon(refcon) {
    m_layout.set(width, height);
}

void SessionCore::start(const std::shared_ptr<SessionCore>& self) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lambda's copy of self is the thread's reference to the core, which is why this cannot
    // happen in the constructor. The lock is held until m_workerId is set; run takes the same
    // mutex first, so no callback can run while the id is still unset.
    m_thread = std::thread([self] { self->run(); });
    m_workerId = m_thread.get_id();
}

SessionCore::~SessionCore() {
    // Still joinable here when the session was invalidated from its own callback, because
    // invalidate then returns without joining. A thread cannot join itself, and destroying a
    // joinable std::thread terminates the program, hence the detach.
    if (m_thread.joinable()) {
        if (m_workerId == std::this_thread::get_id()) {
            m_thread.detach();  // the thread's own last reference: it ends right after
        } else {
            m_thread.join();
        }
    }
}

/* The handle applications hold: its last reference invalidates the session. */
class VTCompressionSession {
public:
    explicit VTCompressionSession(std::shared_ptr<SessionCore> c) : core(std::move(c)) {}
    // The output thread refers to the core and not to this handle, so the handle's count can reach
    // zero while the thread runs. Without this call the thread would wait for jobs forever and
    // keep the core alive.
    ~VTCompressionSession() { core->invalidate(); }
    std::shared_ptr<SessionCore> core;
};

SoftVideoConfig SessionCore::config_locked() const {
    SoftVideoConfig c;
    c.width = m_width;
    c.height = m_height;
    c.fps = m_fps;
    c.bitrate = m_bitrate;
    c.peakBitrate = m_peak;
    c.keyint = m_keyint;
    // Outside real-time mode the codec may hold pictures back before it outputs them; m_pending
    // and drain_codec cover that case.
    c.tune = m_realTime ? "zerolatency" : "";
    c.bframes = 0;
    c.profile = m_profile;
    return c;
}

OSStatus SessionCore::open_codec_locked() {
    // The codec object is created once and opened again after a flush, each time with the settings
    // of that moment.
    if (!m_codec) {
        m_codec = SoftVideoCodec::create(m_codecType == kCMVideoCodecType_HEVC ? SoftVideoCodec::Kind::H265
                                                                               : SoftVideoCodec::Kind::H264);
    }
    // On failure m_reopen keeps its value, so a failed restart is tried again with the next
    // picture.
    if (!m_codec->open(config_locked())) return kVTCouldNotFindVideoEncoderErr;
    m_reopen = false;
    return noErr;
}

OSStatus SessionCore::set_property(const std::string& key, const VTPropertyValue& v) {
    using K = VTPropertyValue::Kind;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_invalid) return kVTInvalidSessionErr;
    // NaN would pass the range tests below, since every comparison with it is false, so finiteness
    // is checked here together with the kind.
    const bool number = v.kind() == K::Number && std::isfinite(v.number());
    if (key == kVTCompressionPropertyKey_ProfileLevel) {
        if (v.kind() != K::String) return kVTParameterErr;
        if (m_codecType == kCMVideoCodecType_H264 && v.string() == kVTProfileLevel_H264_Baseline_AutoLevel) {
            m_profile = "baseline";
        } else if (m_codecType == kCMVideoCodecType_HEVC && v.string() == kVTProfileLevel_HEVC_Main_AutoLevel) {
            m_profile = "main";
        } else {
            return kVTPropertyNotSupportedErr;
        }
        return noErr;
    }
    if (key == kVTCompressionPropertyKey_RealTime) {
        if (v.kind() != K::Boolean) return kVTParameterErr;
        m_realTime = v.boolean();
        return noErr;
    }
    if (key == kVTCompressionPropertyKey_AllowFrameReordering) {
        // Taken, but pictures are never reordered here.
        return v.kind() == K::Boolean ? OSStatus(noErr) : OSStatus(kVTParameterErr);
    }
    bool rateChanged = false;
    if (key == kVTCompressionPropertyKey_AverageBitRate) {
        if (!number || v.number() < 1000 || v.number() > INT_MAX) return kVTParameterErr;
        m_bitrate = static_cast<int>(v.number());
        rateChanged = true;
    } else if (key == kVTCompressionPropertyKey_DataRateLimits) {
        const auto& a = v.array();
        // Values come as pairs of bytes and seconds. An odd count is refused, and pairs after the
        // first are accepted but not used.
        if (v.kind() != K::Array || a.size() < 2 || a.size() % 2 != 0) return kVTParameterErr;
        if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || a[0] <= 0 || a[1] <= 0) return kVTParameterErr;
        // Bytes per window become bits per second: 250000 bytes in 1 second give 2000000, and
        // 375000 bytes in 1.5 seconds give the same.
        const double peak = a[0] * 8 / a[1];
        if (peak > INT_MAX) return kVTParameterErr;
        m_peak = static_cast<int>(peak);
        rateChanged = true;
    } else if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
        if (!number || v.number() < 1 || v.number() > INT_MAX) return kVTParameterErr;
        m_keyint = static_cast<int>(v.number());
    } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
        if (!number || v.number() < 1 || v.number() > 240) return kVTParameterErr;
        // Rounded to a whole rate, so 29.97 becomes 30. The range test comes first and applies to
        // the unrounded value: 240.4 is refused.
        m_fps = static_cast<int>(std::lround(v.number()));
    } else {
        return kVTPropertyNotSupportedErr;
    }
    // Before preparation the stored values are enough, because opening the codec reads them.
    // Afterwards only the output thread may touch the codec, so the change goes through the queue.
    // The job carries no numbers: it applies whatever the settings hold when it is reached, so two
    // quick changes both end at the newer value.
    if (rateChanged && m_prepared) {
        Job job;
        job.type = Job::Rate;
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
    }
    return noErr;
}

OSStatus SessionCore::prepare() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_invalid) return kVTInvalidSessionErr;
    if (m_prepared) return noErr;
    // No picture is queued before the first preparation, so the output
    // thread does not touch the codec yet.
    OSStatus status = open_codec_locked();
    // Set only on success, so a failed opening is tried again by the next prepare or encode call.
    if (status == noErr) m_prepared = true;
    return status;
}

// Fills out with the picture as I420 at the session size. Equal sizes need a single copy or
// de-interleave; otherwise planar input is scaled straight from its planes, and NV12 is first
// split at its own size, then scaled. It reads only members that stay fixed after construction, so
// callers run it without m_mutex.
bool SessionCore::convert(const CVImageBufferRef& image, std::vector<uint8_t>* out) const {
    const int sw = static_cast<int>(CVPixelBufferGetWidth(image));
    const int sh = static_cast<int>(CVPixelBufferGetHeight(image));
    const OSType format = CVPixelBufferGetPixelFormatType(image);
    out->assign(m_layout.total, 0);
    uint8_t* base = out->data();
    const int cw = m_layout.chromaWidth;
    // Declared out here because y, u and v may point into it until the scaling at the end.
    std::vector<uint8_t> scratch;
    const uint8_t *y, *u, *v;
    int ys, us, vs;
    if (format == kCVPixelFormatType_420YpCbCr8Planar) {
        y = image->plane(0), u = image->plane(1), v = image->plane(2);
        ys = static_cast<int>(image->stride(0)), us = static_cast<int>(image->stride(1)),
        vs = static_cast<int>(image->stride(2));
        if (sw == m_width && sh == m_height) {
            return libyuv::I420Copy(y, ys, u, us, v, vs, m_layout.y(base), m_width, m_layout.u(base), cw,
                                    m_layout.v(base), cw, m_width, m_height) == 0;
        }
    } else {
        // NV12: Cb first in the interleaved plane.
        uint8_t* dst = base;
        I420Layout src;
        if (sw != m_width || sh != m_height) {
            src.set(sw, sh);
            scratch.assign(src.total, 0);
            dst = scratch.data();
        } else {
            src = m_layout;
        }
        if (libyuv::NV12ToI420(image->plane(0), static_cast<int>(image->stride(0)), image->plane(1),
                               static_cast<int>(image->stride(1)), src.y(dst), sw, src.u(dst), src.chromaWidth,
                               src.v(dst), src.chromaWidth, sw, sh) != 0) {
            return false;
        }
        // dst still points at the output only when the sizes match, and then the split planes are
        // already the result.
        if (dst == base) return true;
        y = src.y(dst), u = src.u(dst), v = src.v(dst);
        ys = sw, us = src.chromaWidth, vs = src.chromaWidth;
    }
    return libyuv::I420Scale(y, ys, u, us, v, vs, sw, sh, m_layout.y(base), m_width, m_layout.u(base), cw,
                             m_layout.v(base), cw, m_width, m_height, libyuv::kFilterBox) == 0;
}

OSStatus SessionCore::encode(const CVImageBufferRef& image, CMTime pts, CMTime duration, bool forceKey, void* frameRefcon,
                                      VTEncodeInfoFlags* flags) {
    if (flags) *flags = 0;
    // A null image reads as format 0 here, so asking before the null test below is harmless.
    const OSType format = CVPixelBufferGetPixelFormatType(image);
    if (!image || (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
                   format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
                   format != kCVPixelFormatType_420YpCbCr8Planar)) {
        return kVTPixelTransferNotSupportedErr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_invalid) return kVTInvalidSessionErr;
    }
    // prepare takes m_mutex itself, so the lock of the check above has to be released first. The
    // session can be invalidated in between, which is why m_invalid is tested again under each
    // later lock.
    OSStatus status = prepare();
    if (status != noErr) return status;
    Job job;
    job.pts = pts;
    job.duration = duration;
    job.refcon = frameRefcon;
    job.forceKey = forceKey;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_invalid) return kVTInvalidSessionErr;
        // The limit keeps a slow codec from piling up converted pictures in memory. Three refusals
        // in a row become one entry with drops 3, which still gives three callbacks; the caller
        // gets noErr and learns of the drop from the flag.
        if (m_queuedPictures >= kVTSessionQueueLimit) {
            // Full: reported in order as a dropped picture; one entry counts them all.
            if (!m_jobs.empty() && m_jobs.back().type == Job::Dropped) {
                ++m_jobs.back().drops;
            } else {
                Job drop;
                drop.type = Job::Dropped;
                drop.drops = 1;
                m_jobs.push_back(std::move(drop));
            }
            m_wake.notify_one();
            if (flags) *flags = kVTEncodeInfo_FrameDropped;
            return noErr;
        }
        // Reserving first keeps several threads that convert at the same time from passing the
        // limit together. Every way out from here must either queue the job or give the slot back.
        ++m_queuedPictures;  // reserved before the conversion, outside the lock
    }
    if (!convert(image, &job.picture)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_queuedPictures;
        return kVTPixelTransferNotSupportedErr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The session may have ended during the unlocked conversion. A job pushed now would never be
    // taken, because the output thread leaves its loop once m_invalid is set.
    if (m_invalid) {
        --m_queuedPictures;
        return kVTInvalidSessionErr;
    }
    // The job owns its converted copy, so the caller may reuse the pixel buffer as soon as this
    // call returns.
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
    if (flags) *flags = kVTEncodeInfo_Asynchronous;
    return noErr;
}

OSStatus SessionCore::complete() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_invalid) return kVTInvalidSessionErr;
    if (m_workerId == std::this_thread::get_id()) return kVTParameterErr;  // would wait for itself
    Job job;
    job.type = Job::Complete;
    job.ticket = ++m_ticketsIssued;
    const uint64_t ticket = job.ticket;
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
    // Tickets are issued and queued under one lock, so they finish in order: with callers waiting
    // on 1 and 2, reaching 2 satisfies both. m_invalid is part of the condition because
    // invalidation discards the Complete job and the ticket would never be reported done.
    m_done.wait(lock, [&] { return m_invalid || m_ticketsDone >= ticket; });
    return m_invalid ? OSStatus(kVTInvalidSessionErr) : OSStatus(noErr);
}

void SessionCore::invalidate() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_invalid = true;
        // Queued pictures are discarded here and get no callback.
        m_jobs.clear();
        m_queuedPictures = 0;
        m_wake.notify_all();
        m_done.notify_all();
        if (m_workerId == std::this_thread::get_id()) return;  // inside a callback: the thread ends after it
    }
    // m_mutex is released by now, and it has to be: the output thread needs it to wake and leave
    // its loop, so joining while holding it would deadlock. A second caller waits here for the
    // first join and then finds the thread no longer joinable.
    std::lock_guard<std::mutex> join(m_joinMutex);
    if (m_thread.joinable()) m_thread.join();  // the callback running now is the last one
}

void SessionCore::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_invalid || !m_jobs.empty(); });
            // Invalidation wins over work still waiting; the codec is not flushed on this path.
            if (m_invalid) break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // The slot is freed when the picture is taken, not when it is encoded, so one picture
            // can be in the codec call while the queue is full again.
            if (job.type == Job::Picture) --m_queuedPictures;
        }
        switch (job.type) {
            case Job::Picture:
                encode_picture(job);
                break;
            case Job::Dropped:
                for (int i = 0; i < job.drops; ++i) report(nullptr, noErr, kVTEncodeInfo_FrameDropped, nullptr);
                break;
            case Job::Rate: {
                int bitrate, peak;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Copied out so that the codec call runs without the lock and does not hold up
                    // callers.
                    bitrate = m_bitrate, peak = m_peak;
                }
                if (m_codec && m_codec->is_open() && !m_codec->set_bitrate(bitrate, peak)) {
                    ZLOGE("VideoToolbox: bitrate [%d] peak [%d] refused", bitrate, peak);
                }
                break;
            }
            case Job::Complete: {
                // Must run without m_mutex, since the outputs it produces go through report, which
                // locks it. The ticket is marked done only after those callbacks have returned, so
                // complete returns with every earlier picture reported.
                drain_codec();
                std::lock_guard<std::mutex> lock(m_mutex);
                if (job.ticket > m_ticketsDone) m_ticketsDone = job.ticket;
                m_done.notify_all();
                break;
            }
        }
    }
    // Released on the output thread, the codec's last user: prepare refuses to open it once
    // m_invalid is set.
    m_codec.reset();
}

void SessionCore::report(void* frameRefcon, OSStatus status, VTEncodeInfoFlags flags,
                                  const CMSampleBufferRef& sample) {
    {
        // The lock covers only the check. The callback runs without it, so it may call back into
        // the session to encode, set properties or invalidate; complete is the exception and is
        // refused on this thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_invalid) return;
    }
    // Invalidation waits for this thread, so the owner is still alive here.
    if (m_callback) m_callback(m_refcon, frameRefcon, status, flags, sample);
}

void SessionCore::encode_picture(Job& job) {
    if (m_reopen) {
        // Opening reads the settings, which callers may be changing. The lock ends with this
        // block, before any call to report.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (open_codec_locked() != noErr) {
            ZLOGE("VideoToolbox: codec restart failed");
        }
    }
    if (!m_codec || !m_codec->is_open()) {
        report(job.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
        return;
    }
    uint8_t* base = job.picture.data();
    // Queued before the codec call because the codec may return this picture at once, and emit
    // takes its times and refcon from m_pending.
    m_pending.push_back(Pending{job.pts, job.duration, job.refcon});
    SoftVideoFrame frame;
    const int ret = m_codec->encode(m_layout.y(base), m_width, m_layout.u(base), m_layout.chromaWidth,
                                    m_layout.v(base), m_layout.chromaWidth, m_sequence++, job.forceKey, &frame);
    if (ret < 0) {
        // The failed picture is the one just pushed, so it is taken from the back; earlier ones
        // may still be inside the codec.
        Pending p = m_pending.back();
        m_pending.pop_back();
        report(p.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
        return;
    }
    // Any other non-negative result means no output yet: the entry stays in m_pending until a
    // later picture or a flush brings it out.
    if (ret == 1) emit(frame);
}

void SessionCore::drain_codec() {
    // With nothing held back there is nothing to flush, and the codec carries on without a restart
    // and its key frame. The empty test also comes first because complete may be called before any
    // preparation, when this thread must not look at m_codec.
    if (m_pending.empty() || !m_codec || !m_codec->is_open()) return;
    SoftVideoFrame frame;
    int ret;
    while ((ret = m_codec->flush(&frame)) == 1) emit(frame);
    // A flushed codec takes no more pictures: the next one reopens it (with a key frame).
    m_reopen = true;
    // Pictures the flush did not return are reported as failed, so each one accepted gets its
    // callback and the next stream starts with an empty list.
    while (!m_pending.empty()) {
        Pending p = m_pending.front();
        m_pending.pop_front();
        report(p.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
    }
}

namespace {

/* The NAL units of an access unit as assembled by the codecs (every unit
 * behind a four-byte start code). */
std::vector<std::pair<const uint8_t*, size_t>> split_units(const uint8_t* data, size_t size) {
    // The returned pointers refer to data itself, which must outlive them. For example 00 00 00 01
    // 67 AA 00 00 00 01 68 BB gives the units 67 AA and 68 BB; bytes before the first start code
    // are skipped.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    size_t i = 0;
    auto is_start = [&](size_t k) {
        // The test k + 3 < size keeps all four reads inside the buffer.
        return k + 3 < size && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 0 && data[k + 3] == 1;
    };
    while (i < size && !is_start(i)) ++i;
    while (i < size) {
        const size_t begin = i + 4;
        size_t end = begin;
        while (end < size && !is_start(end)) ++end;
        // Two start codes in a row would give an empty unit, which is left out; emit can therefore
        // read the first byte of each unit.
        if (end > begin) units.emplace_back(data + begin, end - begin);
        i = end;
    }
    return units;
}

}  // namespace

void SessionCore::emit(const SoftVideoFrame& frame) {
    if (m_pending.empty()) return;
    Pending p = m_pending.front();
    m_pending.pop_front();
    const bool hevc = m_codecType == kCMVideoCodecType_HEVC;

    // Parameter sets go to the format description, ordered by kind.
    if (frame.paramSetSize > 0 &&
        (m_lastParameterSets.size() != frame.paramSetSize ||
         !std::equal(m_lastParameterSets.begin(), m_lastParameterSets.end(), frame.data))) {
        // Reached only when the sets are new or differ from the last ones. Sizes are compared
        // before the bytes, so std::equal does not read beyond the frame's sets.
        auto sets = split_units(frame.data, frame.paramSetSize);
        // NAL unit types as the standards number them: H.264 has SPS 7 and PPS 8, H.265 has VPS
        // 32, SPS 33 and PPS 34. They are consecutive, so type minus first is the index the format
        // description expects.
        const int first = hevc ? 32 : 7;
        const int count = hevc ? 3 : 2;
        std::vector<const uint8_t*> ptrs(count, nullptr);
        std::vector<size_t> sizes(count, 0);
        for (const auto& s : sets) {
            // H.264 keeps the type in the low five bits of the first byte, so 0x67 gives 7 and
            // slot 0. H.265 keeps it in the six bits above the lowest one, so 0x42 gives 33 and
            // slot 1.
            const int type = hevc ? (s.first[0] >> 1) & 0x3f : s.first[0] & 0x1f;
            // The first unit of each kind wins, other kinds are ignored, and a slot that nothing
            // fills stays null with size 0.
            if (type >= first && type < first + count && !ptrs[type - first]) {
                ptrs[type - first] = s.first;
                sizes[type - first] = s.second;
            }
        }
        CMFormatDescriptionRef format;
        OSStatus st = hevc ? CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, count, ptrs.data(),
                                                                                  sizes.data(), 4, nullptr, &format)
                           : CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, count, ptrs.data(),
                                                                                  sizes.data(), 4, &format);
        // m_lastParameterSets is left alone here, so the same sets are tried again when they next
        // arrive.
        if (st != noErr) {
            ZLOGE("VideoToolbox: incomplete parameter sets in a key frame");
            report(p.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
            return;
        }
        // The description is reached through a pointer to const, so the coded size is written into
        // a copy. Samples already delivered keep the description they were given.
        auto withSize = std::make_shared<CMFormatDescription>(*format);
        withSize->dimensions = CMVideoDimensions{m_codec->coded_width(), m_codec->coded_height()};
        m_format = withSize;
        m_lastParameterSets.assign(frame.data, frame.data + frame.paramSetSize);
    }
    // Without a description a receiver could not decode the sample, so output before the first
    // parameter sets counts as a failure.
    if (!m_format) {
        report(p.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
        return;
    }

    std::vector<uint8_t> body;
    body.reserve(frame.size);
    for (const auto& u : split_units(frame.data + frame.paramSetSize, frame.size - frame.paramSetSize)) {
        const uint32_t n = static_cast<uint32_t>(u.second);
        // Each start code is replaced by the unit's length in four big-endian bytes, matching the
        // header length of 4 given to the format description: 300 bytes become 00 00 01 2C.
        const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        body.insert(body.end(), len, len + 4);
        body.insert(body.end(), u.first, u.first + u.second);
    }
    CMBlockBufferRef block;
    CMBlockBufferCreateWithMemoryBlock(nullptr, body.data(), body.size(), nullptr, nullptr, 0, body.size(), 0, &block);
    // Decode and presentation times are equal because pictures are not reordered.
    CMSampleTimingInfo timing{p.duration, p.pts, p.pts};
    CMSampleBufferRef sample;
    if (!block || CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, m_format, 1, 1, &timing, 0, nullptr,
                                       &sample) != noErr) {
        report(p.refcon, kVTAllocationFailedErr, 0, nullptr);
        return;
    }
    // A key frame gets no attachments at all, so for a reader their absence means a sync sample.
    if (!frame.key) {
        sample->set_attachment(kCMSampleAttachmentKey_NotSync, true);
        sample->set_attachment(kCMSampleAttachmentKey_DependsOnOthers, true);
    }
    report(p.refcon, noErr, 0, sample);
}

OSStatus VTCompressionSessionCreate(const void*, int32_t width, int32_t height, CMVideoCodecType codecType,
                                    const void*, const void*, const void*, VTCompressionOutputCallback callback,
                                    void* refcon, VTCompressionSessionRef* out) {
    if (!out) return kVTParameterErr;
    out->reset();
    // open_codec_locked treats everything that is not HEVC as H.264, so other codecs have to be
    // refused here.
    if (codecType != kCMVideoCodecType_H264 && codecType != kCMVideoCodecType_HEVC) {
        return kVTCouldNotFindVideoEncoderErr;
    }
    if (width < 2 || height < 2 || width > I420Layout::kMaxSide || height > I420Layout::kMaxSide || !callback) {
        return kVTParameterErr;
    }
    auto core = std::make_shared<SessionCore>(width, height, codecType, callback, refcon);
    // The core needs its own shared pointer to start the thread, so it is started only after
    // make_shared has returned. No callback can come yet, since nothing is queued.
    core->start(core);
    *out = std::make_shared<VTCompressionSession>(core);
    return noErr;
}

OSStatus VTSessionSetProperty(const VTCompressionSessionRef& s, CFStringRef key, const VTPropertyValue& value) {
    if (!s) return kVTInvalidSessionErr;
    if (!key) return kVTParameterErr;
    return s->core->set_property(key, value);
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(const VTCompressionSessionRef& s) {
    return s ? s->core->prepare() : kVTInvalidSessionErr;
}

OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& s, const CVImageBufferRef& image, CMTime pts,
                                         CMTime duration, const void* frameProperties, void* frameRefcon,
                                         VTEncodeInfoFlags* flags) {
    // Cleared before the first return, so a refused call does not leave an old value with the
    // caller.
    if (flags) *flags = 0;
    if (!s) return kVTInvalidSessionErr;
    bool forceKey = false;
    if (frameProperties) {
        // The untyped pointer must refer to a VTEncodeFrameProperties, because the cast cannot
        // check it. A missing key means no forced key frame, while a value of the wrong kind
        // refuses the picture.
        const auto& props = *static_cast<const VTEncodeFrameProperties*>(frameProperties);
        auto it = props.find(kVTEncodeFrameOptionKey_ForceKeyFrame);
        if (it != props.end()) {
            if (it->second.kind() != VTPropertyValue::Kind::Boolean) return kVTParameterErr;
            forceKey = it->second.boolean();
        }
    }
    return s->core->encode(image, pts, duration, forceKey, frameRefcon, flags);
}

// The time is not used: whatever it says, the call waits for all pictures queued before it.
OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& s, CMTime) {
    return s ? s->core->complete() : kVTInvalidSessionErr;
}

void VTCompressionSessionInvalidate(const VTCompressionSessionRef& s) {
    // Calling this more than once, or before the handle is released, is fine: a later call finds
    // an empty queue and an ended thread.
    if (s) s->core->invalidate();
}
