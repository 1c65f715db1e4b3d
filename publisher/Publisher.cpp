#include "Publisher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <thread>

#include "encoder/CombineEncoder.h"
#include "encoder/FakeEncoder.h"
#include "encoder/FDK_AACEncoder.h"
#include "encoder/I420Layout.h"
#include "encoder/NV21ToI420Encoder.h"
#include "encoder/OPUSEncoder.h"
#include "encoder/RotateEncoder.h"
#include "encoder/ScaleEncoder.h"
#include "encoder/X264Encoder.h"
#include "encoder/ZX265Encoder.h"
#include "GPWaterMark.h"
#include "libyuv.h"
#include "private_nalu.h"
#include "url_mask.h"
#include "zrvk_core.h"
#include "zrvk_log.h"
#include "zrvk_utils.h"

const UpperCBS g_pubCBS = {Publisher::WrapperCreateOtherSession, Publisher::WrapperDealEventConnected,
                           Publisher::WrapperDealEventStreamConnected, nullptr, nullptr};

namespace {

const size_t kExtraBufferSize = 512;
const char kRtmpPrefix[] = "rtmp://";

/* Frames handed to audio_callback by all sessions, for the first debug lines. */
std::atomic<uint32_t> g_audioCallbackCount{0};

std::string hex_text(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

bool is_rtmp_address(const std::string& address) {
    if (address.size() <= 6) return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != kRtmpPrefix[i]) return false;
    return true;
}

/* Length-prefixed copy (4-byte lengths) of Annex-B units that we built
 * ourselves: four-byte start codes, payloads escaped. */
std::vector<uint8_t> units_to_length_prefixed(const std::vector<uint8_t>& annexb) {
    std::vector<uint8_t> out;
    size_t i = 0;
    const size_t n = annexb.size();
    while (i + 4 <= n) {
        size_t start = i + 4;  // behind 00 00 00 01
        size_t end = start;
        while (end + 4 <= n && !(annexb[end] == 0 && annexb[end + 1] == 0 && annexb[end + 2] == 0 && annexb[end + 3] == 1))
            ++end;
        if (end + 4 > n) end = n;
        const uint32_t len = static_cast<uint32_t>(end - start);
        out.push_back(static_cast<uint8_t>(len >> 24));
        out.push_back(static_cast<uint8_t>(len >> 16));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), annexb.begin() + static_cast<long>(start), annexb.begin() + static_cast<long>(end));
        i = end;
    }
    return out;
}

}  // namespace

/* ------------------------------------------------------------------ */

RtmpSession::~RtmpSession() {
    if (m_writer != nullptr) rtmp_destroy_session(m_writer, m_isSwitch.load());
}

Publisher::Publisher() {
    std::memset(&m_settings, 0, sizeof(m_settings));
    m_settings.inputVideoFormat = -1;
    m_settings.IDRInterval = 60;
    m_settings.inputAudioFormat = -1;
    m_settings.targetAudioFormat = -1;
    m_lastChangeUs = utils::GetNowSteadyTicks() * 1000;
}

Publisher::~Publisher() {
    std::shared_ptr<RtmpSession> rtmp;
    bool isSwitch = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rtmp.swap(m_rtmpSession);
        isSwitch = m_isSwitch;
    }
    if (rtmp) {
        rtmp->SetSwitch(isSwitch);
        rtmp.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_waterMarkMutex);
        m_waterMarks.clear();
    }
    m_mp4Recorder.reset();
    {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        m_recordAudioEncoder.reset();
        m_audioEncoder.reset();
    }
    std::lock_guard<std::mutex> lock(m_videoMutex);
    m_videoEncoder.reset();
}

std::weak_ptr<Object> Publisher::weak_self() {
    return std::weak_ptr<Object>(std::static_pointer_cast<Object>(shared_from_this()));
}

bool Publisher::started_and_open() const {
    const int base = base_handle();
    return core_is_started(base) && !core_is_closed(base);
}

/* ---- creation ---- */

int Publisher::Clone(const publish_settings_t* settings) {
    if (settings == nullptr) return 0;
    HandleManager* hm = HandleManager::GetHM();
    auto base = std::make_shared<BaseClass>(settings->base.name);
    const int baseHandle = hm->Create(base);
    auto session = std::make_shared<Publisher>();
    const int handle = hm->Create(session);
    if (baseHandle == 0 || handle == 0) {
        ZLOGW("pub clone failed!![%d] baseHandle[%d]", handle, baseHandle);
        if (handle != 0) hm->Destroy(handle);
        if (baseHandle != 0) hm->DestroyHandle(0, baseHandle);
        return 0;
    }
    base->SetPairedHandle(handle);
    if (!session->Init(settings, baseHandle)) {
        ZLOGW("pub clone failed!![%d] baseHandle[%d]", handle, baseHandle);
        // The session never ran: it is unregistered without dying, then its base.
        hm->Destroy(handle);
        hm->DestroyHandle(0, baseHandle);
        return 0;
    }
    return handle;
}

bool Publisher::Init(const publish_settings_t* settings, int baseHandle) {
    if (settings == nullptr) return false;
    if (core_init_base2(baseHandle, &settings->base, &g_pubCBS, GetHandle()) != 0) {
        ZLOGE("core_init_base2 failed baseHandle[%d]", baseHandle);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_baseHandle = baseHandle;
        if (settings->rtmpPushAddr != nullptr) m_pushAddr = settings->rtmpPushAddr;
    }
    if (settings->mp4FilePath != nullptr && settings->mp4FilePath[0] != '\0') {
        m_mp4Recorder = std::make_shared<MP4Recorder2>(settings->mp4FilePath, weak_self());
        if (!m_mp4Recorder->IsOpen()) {
            ZLOGE("New MP4Recorder2 failed");
            m_mp4Recorder.reset();
            return false;
        }
        if (settings->recorderOption) m_mp4Recorder->setRecorderOption(true);
    } else if (settings->isOnlyToFile) {
        ZLOGE("Only write to file but file's name is empty");
        return false;
    }
    m_isOnlyToFile = settings->isOnlyToFile;
    m_encodedCB = settings->encodedCB;
    m_encodedContext = settings->encodedContext;
    PubBase::InstallRelayCallbacks();

    ZLOGD("settings of publisher: baseHandle[%d] encodedCB[%p] encodedContext[%p]", baseHandle,
          reinterpret_cast<void*>(m_encodedCB), m_encodedContext);
    ZLOGD("mp4Recorder: %p", static_cast<void*>(m_mp4Recorder.get()));
    ZLOGD("isOnlyToFile: %u, rtmpPushAddr: %s", m_isOnlyToFile ? 1u : 0u,
          mask_stream_url(settings->rtmpPushAddr).c_str());
    return true;
}

void Publisher::SetCloseInfo(int reason, bool isSwitch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeReason = reason;
    m_isSwitch = isSwitch;
}

/* ---- dying ---- */

void Publisher::Die() {
    // From here on no frame enters a chain; the media locks wait for a frame
    // that is inside one, so nothing runs in a finished stage afterwards.
    m_closing.store(true);
    {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        if (m_audioEncoder) m_audioEncoder->finish();
        if (m_recordAudioEncoder) m_recordAudioEncoder->finish();
    }
    {
        std::lock_guard<std::mutex> lock(m_videoMutex);
        if (m_videoEncoder) m_videoEncoder->finish();
        std::vector<uint8_t>().swap(m_planarBuffer);
    }
    // The recording ends with the frames the chains gave out: the file is
    // complete when the free returns, the recorder's last events still find
    // the session, and its writer thread is gone before the last reference
    // to the session can be dropped there.
    if (m_mp4Recorder) m_mp4Recorder->Stop();
    const int base = GetBaseHandle();
    if (core_get_protocol(base) != ETRANS_PROTO_RTMP) SendCloseNotify();
    core_die(base);
    NotifyStreamStatus(nullptr);

    // The RTMP session ends here, on the thread that frees the session, and
    // not in the destructor: the last reference to the session may be
    // dropped on the RTMP transport's own thread, which must not join itself.
    std::shared_ptr<RtmpSession> rtmp;
    bool isSwitch = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rtmp.swap(m_rtmpSession);
        isSwitch = m_isSwitch;
    }
    if (rtmp) rtmp->SetSwitch(isSwitch);
}

/* ---- configuration ---- */

int Publisher::create_encoder(media_settings_t* settings) {
    if (settings == nullptr) return PUB_ERR_BAD_PARAM;
    if (m_closing.load()) return PUB_ERR_STATE;  // a call that raced with the free
    ApplyCloudControl(settings);

    bool autoAdjust = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_adjustBitrate = static_cast<uint32_t>(settings->bitrate);
        m_bitrate = static_cast<uint32_t>(settings->bitrate);
        m_peekBitrate = static_cast<uint32_t>(settings->peekBitrate);
        m_targetAudioFormat = settings->targetAudioFormat;
        m_fps = static_cast<uint32_t>(settings->fps);
        m_width = static_cast<uint32_t>(settings->outputWidth);
        m_height = static_cast<uint32_t>(settings->outputHeight);
        autoAdjust = m_autoAdjust;
    }
    // Encoded input means the application's encoder, which is asked to
    // change its bitrate; decided anew by every call, since a session may
    // be switched between encoded and raw input.
    const bool hardware =
        settings->inputVideoFormat == PUB_VIDEO_H264 || settings->inputVideoFormat == PUB_VIDEO_H265;
    if (hardware) ZLOGD("autoAdjust inputVideoFormat[%d] is hard-coded\n", settings->inputVideoFormat);
    m_hardwareMode.store(hardware);
    ZLOGD("bitrate[%d] peekBitrate[%d] IDRInterval[%d] inputVideoFormat[%d] targetAudioFormat[%d] fps[%d] "
          "isAutoAdjust[%u] m_width[%u] m_height[%u]",
          settings->bitrate, settings->peekBitrate, settings->IDRInterval, settings->inputVideoFormat,
          settings->targetAudioFormat, settings->fps, autoAdjust ? 1u : 0u,
          static_cast<unsigned>(settings->outputWidth), static_cast<unsigned>(settings->outputHeight));

    m_settings = *settings;
    const bool audioOnly = settings->inputVideoFormat == PUB_VIDEO_NONE;
    m_audioOnly.store(audioOnly);
    m_hevc.store(!audioOnly && settings->outputVideoFormat == PUB_VIDEO_H265 ? 1u : 0u);
    m_inputVideoFormat.store(settings->inputVideoFormat);

    const int video = create_video_encoder(settings);
    const int audio = create_audio_encoder(settings);
    if (video != PUB_OK || audio != PUB_OK) return PUB_ERR_BAD_PARAM;
    std::lock_guard<std::mutex> lock(m_videoMutex);
    m_inputWidth = settings->inputWidth;
    m_inputHeight = settings->inputHeight;
    return PUB_OK;
}

int Publisher::create_video_encoder(const media_settings_t* settings) {
    std::lock_guard<std::mutex> lock(m_videoMutex);
    m_videoEncoder.reset();
    m_haveVideoDts = false;
    const int format = settings->inputVideoFormat;
    if (format == PUB_VIDEO_NONE) {
        m_noVideo.store(true);
        ZLOGD("will not create the video encoder because of the input video format");
        return PUB_OK;
    }
    m_noVideo.store(false);

    auto chain = std::make_shared<CombineEncoder>();
    const bool raw = format == PUB_VIDEO_RAW_NV21 || format == PUB_VIDEO_RAW_I420;
    if (format == PUB_VIDEO_H264 || format == PUB_VIDEO_H265) {
        chain->push_back(std::make_shared<FakeEncoder>(true));
    } else if (raw) {
        if (format == PUB_VIDEO_RAW_NV21) chain->push_back(std::make_shared<NV21ToI420Encoder>());
        chain->push_back(std::make_shared<ScaleEncoder>());
        if (settings->rotation != 0) chain->push_back(std::make_shared<RotateEncoder>());
        // Raw pictures leave the chain encoded: H.265 for output format 16, else H.264.
        if (settings->outputVideoFormat == PUB_VIDEO_H265) {
            ZLOGD("Publisher:settings->outputVideoFormat=%d", settings->outputVideoFormat);
            chain->push_back(std::make_shared<ZX265Encoder>(weak_self()));
        } else {
            chain->push_back(std::make_shared<X264Encoder>());
        }
    } else {
        ZLOGW("not support the input video format[%d]", format);
        return PUB_ERR_BAD_PARAM;
    }
    chain->set_output_cb(s_video_callback, weak_self());
    if (!chain->initialize(settings)) {
        ZLOGW("video chain of input format[%d] failed to initialize", format);
        chain->finish();
        return PUB_ERR_BAD_PARAM;
    }
    m_videoEncoder = chain;
    return PUB_OK;
}

int Publisher::create_audio_encoder(const media_settings_t* settings) {
    std::lock_guard<std::mutex> lock(m_audioMutex);
    m_audioEncoder.reset();
    m_recordAudioEncoder.reset();
    m_haveAudioPts = false;
    m_haveOpusPts = false;

    const int input = settings->inputAudioFormat;
    const int target = settings->targetAudioFormat;
    const int aot = settings->isHEAAC ? FDK_AACEncoder::kAotHeAac : FDK_AACEncoder::kAotAacLc;
    std::shared_ptr<IEncoder> audio;
    std::shared_ptr<IEncoder> record;
    if (input == PUB_AUDIO_AAC) {
        audio = std::make_shared<FakeEncoder>(false);
    } else if (input == PUB_AUDIO_PCM) {
        if (target == PUB_AUDIO_AAC) {
            ZLOGW(settings->isHEAAC ? "create FDK_AACEncoder AOT_SBR" : "create FDK_AACEncoder AAC_LC");
            audio = std::make_shared<FDK_AACEncoder>(aot);
        } else if (target == PUB_AUDIO_OPUS) {
            if (!m_isOnlyToFile) audio = std::make_shared<OPUSEncoder>();
            if (m_mp4Recorder) {
                ZLOGW(settings->isHEAAC ? "create FDK_AACEncoder AOT_SBR for MP4" : "create FDK_AACEncoder AAC_LC for MP4");
                record = std::make_shared<FDK_AACEncoder>(aot);
            }
        } else {
            ZLOGW("Unsupported audio convert (0x%X) to (0x%X).", static_cast<unsigned>(input),
                  static_cast<unsigned>(target));
            return PUB_ERR_BAD_PARAM;
        }
    } else {
        ZLOGW("not support the input audio format[%d]", input);
        return PUB_ERR_BAD_PARAM;
    }

    bool ok = true;
    for (auto* encoder : {&audio, &record}) {
        if (!*encoder) continue;
        (*encoder)->set_output_cb(s_audio_callback, weak_self());
        if ((*encoder)->initialize(settings)) continue;
        // Like a failed video chain, a failed encoder is not installed: its
        // frames are refused (-4) instead of vanishing inside it.
        ZLOGW("audio encoder of input format[%d] target[%d] failed to initialize%s", input, target,
              encoder == &record ? " (recording)" : "");
        (*encoder)->finish();
        encoder->reset();
        ok = false;
    }
    m_audioEncoder = audio;
    m_recordAudioEncoder = record;
    return ok ? PUB_OK : PUB_ERR_BAD_PARAM;
}

int Publisher::UpdateExtraData(const uint8_t* record, int length) {
    const int format = m_inputVideoFormat.load();
    if (format != PUB_VIDEO_H264 && format != PUB_VIDEO_H265) return PUB_OK;
    if (record == nullptr || length < 1) return PUB_ERR_BAD_PARAM;
    std::vector<uint8_t> copy(record, record + length);  // the stage takes a mutable record
    std::lock_guard<std::mutex> lock(m_videoMutex);
    if (m_videoEncoder && !m_closing.load()) m_videoEncoder->update_avcc_extra_data(copy.data(), length);
    return PUB_OK;
}

int Publisher::UpdateiOSExtraData(const uint8_t* sps, int spsLength, const uint8_t* pps, int ppsLength,
                                  const uint8_t* vps, int vpsLength) {
    const int format = m_inputVideoFormat.load();
    if (format != PUB_VIDEO_H264 && format != PUB_VIDEO_H265) return PUB_OK;
    auto copy = [](const uint8_t* p, int n) {
        return (p != nullptr && n > 0) ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    };
    std::vector<uint8_t> s = copy(sps, spsLength), p = copy(pps, ppsLength), v = copy(vps, vpsLength);
    std::lock_guard<std::mutex> lock(m_videoMutex);
    if (m_videoEncoder && !m_closing.load())
        m_videoEncoder->update_ios_avcc_extra_data(s.data(), static_cast<int>(s.size()), p.data(),
                                                   static_cast<int>(p.size()), v.data(), static_cast<int>(v.size()));
    return PUB_OK;
}

int Publisher::UpdateResolution(int width, int height) {
    std::lock_guard<std::mutex> videoLock(m_videoMutex);
    ZLOGD("Publisher UpdateResolution:width=%d,height=%d", width, height);
    if (width <= 0 || height <= 0) return PUB_OK;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (static_cast<uint32_t>(width) == m_width && static_cast<uint32_t>(height) == m_height) return PUB_OK;
        m_width = static_cast<uint32_t>(width);
        m_height = static_cast<uint32_t>(height);
    }
    if (m_videoEncoder && !m_closing.load()) m_videoEncoder->update_resolution(width, height);
    return PUB_OK;
}

/* ---- frame input ---- */

bool Publisher::apply_pause(uint64_t& pts, uint64_t& dts) {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    if (m_paused) return false;
    const uint64_t total = m_pausedTotalMs;
    pts = pts > total ? pts - total : 0;
    dts = dts > total ? dts - total : 0;
    return true;
}

int Publisher::SendFrame(int kind, uint8_t* data, int length, uint64_t pts, uint64_t dts) {
    if (kind != 0 && kind != 1) return PUB_ERR_BAD_PARAM;
    if (kind == 1 && m_inputVideoFormat.load() == PUB_VIDEO_NONE) return PUB_OK;
    if (data == nullptr || length < 1) return PUB_ERR_BAD_PARAM;
    if (!apply_pause(pts, dts)) return PUB_OK;
    if (kind == 1) {
        std::lock_guard<std::mutex> lock(m_videoMutex);
        if (m_closing.load() || !m_videoEncoder || !started_and_open()) return PUB_ERR_NO_AUDIO_ENCODER;
        return send_video_locked(data, length, pts, dts);
    }
    return send_audio(data, length, pts, dts);
}

int Publisher::send_video_locked(uint8_t* data, int length, uint64_t pts, uint64_t dts) {
    if (m_inputVideoFormat.load() == PUB_VIDEO_RAW_NV21) addWaterMarkToFrame(data, static_cast<size_t>(length));
    return m_videoEncoder->add(data, length, pts, dts) ? PUB_OK : PUB_ERR_FAILURE;
}

int Publisher::send_audio(uint8_t* data, int length, uint64_t pts, uint64_t dts) {
    std::lock_guard<std::mutex> lock(m_audioMutex);
    if (m_closing.load() || !started_and_open()) return PUB_ERR_NO_AUDIO_ENCODER;
    if (!m_audioEncoder && !(m_isOnlyToFile && m_recordAudioEncoder)) return PUB_ERR_NO_AUDIO_ENCODER;

    if (m_startRequested.exchange(false)) {
        std::vector<uint8_t> config;
        {
            std::lock_guard<std::mutex> sessionLock(m_mutex);
            config = m_audioConfig;
        }
        ZLOGD("audio extra data[%s] size[%u]", hex_text(config).c_str(), static_cast<unsigned>(config.size()));
        m_delivering.store(true);
        if (!config.empty())
            EncodedFrameCB(EFRAME_AUDIO_CONFIG, config.data(), static_cast<int>(config.size()), 0);
    }
    bool ok = true;
    if (m_audioEncoder) ok = m_audioEncoder->add(data, length, pts, dts);
    if (m_recordAudioEncoder) ok = m_recordAudioEncoder->add(data, length, pts, dts) && ok;
    return ok ? PUB_OK : PUB_ERR_FAILURE;
}

int Publisher::SendFrame(int kind, const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                         int strideV, uint64_t pts, uint64_t dts) {
    if (kind != 1) return PUB_ERR_BAD_PARAM;
    const int format = m_inputVideoFormat.load();
    if (format == PUB_VIDEO_NONE) return PUB_OK;
    I420Layout layout;
    {
        std::lock_guard<std::mutex> lock(m_videoMutex);
        if (m_inputWidth < 1 || m_inputHeight < 1) {
            ZLOGD("Publisher::SendFrame Bad Param 3");
            return PUB_ERR_BAD_PARAM;
        }
        if (!layout.set(m_inputWidth, m_inputHeight)) {
            ZLOGD("Publisher::SendFrame Bad Param 3");
            return PUB_ERR_BAD_PARAM;
        }
    }
    if (format != PUB_VIDEO_RAW_I420 || y == nullptr || u == nullptr || v == nullptr || strideY < layout.width ||
        strideU < layout.chromaWidth || strideV < layout.chromaWidth) {
        ZLOGD("Publisher::SendFrame Bad Param 1");
        return PUB_ERR_BAD_PARAM;
    }
    if (!apply_pause(pts, dts)) return PUB_OK;

    std::lock_guard<std::mutex> lock(m_videoMutex);
    if (m_closing.load() || !m_videoEncoder || !started_and_open()) return PUB_ERR_NO_AUDIO_ENCODER;
    // The size may have changed since it was read; the copy follows the current one.
    if (!layout.set(m_inputWidth, m_inputHeight) || strideY < layout.width || strideU < layout.chromaWidth ||
        strideV < layout.chromaWidth) {
        ZLOGD("Publisher::SendFrame Bad Param 1");
        return PUB_ERR_BAD_PARAM;
    }
    if (m_planarBuffer.size() != layout.total) m_planarBuffer.assign(layout.total, 0);
    uint8_t* base = m_planarBuffer.data();
    libyuv::I420Copy(y, strideY, u, strideU, v, strideV, layout.y(base), layout.width, layout.u(base),
                     layout.chromaWidth, layout.v(base), layout.chromaWidth, layout.width, layout.height);
    return send_video_locked(base, static_cast<int>(layout.total), pts, dts);
}

/* ---- encoder output ---- */

bool Publisher::s_video_callback(void* data, int32_t length, uint64_t pts, uint64_t dts,
                                 const std::weak_ptr<Object>& context) {
    std::shared_ptr<H264_context_t> frame = lock_as<H264_context_t>(context);
    std::shared_ptr<Publisher> session = frame ? lock_as<Publisher>(frame->session) : nullptr;
    if (!session) {
        ZLOGI("Publisher has been deleted");
        return false;
    }
    return session->video_callback(data, length, pts, dts, frame->isKeyFrame, frame->isHEVC, frame->paramSetLength);
}

bool Publisher::s_audio_callback(void* data, int32_t length, uint64_t pts, uint64_t dts,
                                 const std::weak_ptr<Object>& context) {
    (void)dts;
    std::shared_ptr<AudioContext> frame = lock_as<AudioContext>(context);
    std::shared_ptr<Publisher> session = frame ? lock_as<Publisher>(frame->session) : nullptr;
    if (!session) {
        ZLOGI("Publisher has been deleted");
        return false;
    }
    return session->audio_callback(static_cast<const uint8_t*>(data), length, pts, frame->isAAC);
}

bool Publisher::video_callback(const void* data, int length, uint64_t pts, uint64_t dts, bool key, bool hevc,
                               int paramSetLength) {
    if (data == nullptr || length < 0) return false;
    const int kind = key ? EFRAME_VIDEO_KEY : EFRAME_VIDEO_INTER;

    // Decoding time stamps never go back; pts moves with dts.
    if (!m_haveVideoDts) {
        m_haveVideoDts = true;
    } else if (dts < m_lastVideoDts) {
        const uint64_t moved = m_lastVideoDts + 10;
        pts += moved - dts;
        dts = moved;
    }
    m_lastVideoDts = dts;
    m_lastSentVideoDts.store(dts);
    LogVideoBitrate(static_cast<size_t>(length));

    const hevc_frame_desc_t* desc = nullptr;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t size = static_cast<size_t>(length);
    if (hevc) {
        desc = static_cast<const hevc_frame_desc_t*>(data);
        if (desc->annexb == nullptr) return false;
        bytes = desc->annexb;
        size = static_cast<size_t>(desc->annexbLength);
    }

    bool sent = true;
    if (!m_isOnlyToFile) {
        std::vector<uint8_t> pending;
        {
            std::lock_guard<std::mutex> lock(m_userDataMutex);
            pending.swap(m_pendingUserData);
        }
        int ret;
        if (pending.empty()) {
            ret = Send(kind, bytes, size, pts, dts, hevc, paramSetLength, desc);
        } else {
            // The user data goes in front: offsets into the frame move with it,
            // and an H.265 frame gets the units in its length-prefixed form too.
            const size_t userSize = pending.size();
            std::vector<uint8_t> joined(std::move(pending));
            joined.insert(joined.end(), bytes, bytes + size);
            int offset = paramSetLength;
            if (offset >= 0 && userSize <= static_cast<size_t>(std::numeric_limits<int>::max() - offset))
                offset += static_cast<int>(userSize);
            if (desc != nullptr) {
                hevc_frame_desc_t joinedDesc = *desc;
                std::vector<uint8_t> prefixed = units_to_length_prefixed(
                    std::vector<uint8_t>(joined.begin(), joined.begin() + static_cast<long>(userSize)));
                if (desc->lengthPrefixed != nullptr)
                    prefixed.insert(prefixed.end(), desc->lengthPrefixed, desc->lengthPrefixed + desc->lengthPrefixedLength);
                joinedDesc.annexb = joined.data();
                joinedDesc.annexbLength = joined.size();
                joinedDesc.lengthPrefixed = prefixed.data();
                joinedDesc.lengthPrefixedLength = static_cast<uint32_t>(prefixed.size());
                joinedDesc.nalus = nullptr;
                joinedDesc.naluCount = 0;
                ret = Send(kind, joined.data(), joined.size(), pts, dts, hevc, offset, &joinedDesc);
            } else {
                ret = Send(kind, joined.data(), joined.size(), pts, dts, hevc, offset, nullptr);
            }
        }
        sent = ret == PUB_OK;
    }
    bool recorded = true;
    if (m_mp4Recorder) {
        uint32_t width, height;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            width = m_width;
            height = m_height;
        }
        recorded = m_mp4Recorder->WriteData(hevc ? data : bytes, size, true, key, pts, dts, hevc, paramSetLength,
                                            static_cast<int32_t>(width), static_cast<int32_t>(height));
    }
    // A recording that failed (reported by its own event) fails the frame
    // only when the file is the session's one output.
    return sent && (recorded || !m_isOnlyToFile);
}

bool Publisher::audio_callback(const uint8_t* data, int length, uint64_t pts, bool aac) {
    if (data == nullptr || length < 0) return false;
    const uint32_t count = ++g_audioCallbackCount;
    if (count <= 100) ZLOGD("in audio_callback[%u]", count);

    // Audio time stamps never go back. AAC and Opus outputs of one session
    // (recording encoder beside an Opus stream) are kept apart.
    uint64_t& last = aac ? m_lastAudioPts : m_lastOpusPts;
    bool& have = aac ? m_haveAudioPts : m_haveOpusPts;
    if (have && pts < last) pts = last + 10;
    have = true;
    last = pts;
    m_audioFrameCount.fetch_add(1);

    int target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_targetAudioFormat;
    }
    const int kind = target == PUB_AUDIO_AAC ? EFRAME_AAC : EFRAME_OPUS;
    if (aac) {
        bool ok = true;
        if (target == PUB_AUDIO_AAC && !m_isOnlyToFile)
            ok = Send(EFRAME_AAC, data, static_cast<size_t>(length), pts, pts, false, 0, nullptr) == PUB_OK;
        if (m_mp4Recorder) {
            const bool recorded =
                m_mp4Recorder->WriteData(data, static_cast<size_t>(length), false, false, pts, 0, false, 0, 0, 0);
            ok = ok && (recorded || !m_isOnlyToFile);  // as for video
        }
        return ok;
    }
    if (m_isOnlyToFile) return true;
    return Send(kind, data, static_cast<size_t>(length), pts, pts, false, 0, nullptr) == PUB_OK;
}

/* ---- sending ---- */

std::shared_ptr<RtmpSession> Publisher::GetRTMPSession() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rtmpSession;
}

int Publisher::Send(int kind, const uint8_t* data, size_t length, uint64_t pts, uint64_t dts, bool hevc,
                    int paramSetLength, const void* descriptor) {
    const int base = GetBaseHandle();
    if (!core_is_started(base) || core_is_closed(base)) return PUB_ERR_STATE;
    std::shared_ptr<RtmpSession> rtmp = GetRTMPSession();
    if (core_get_protocol(base) != ETRANS_PROTO_RTMP)
        return SendToRelay(kind, data, length, pts, dts, hevc, paramSetLength);
    if (!rtmp) return PUB_ERR_FAILURE;

    ZLOGT("==== send frame type[%d] length[%llu]", kind, static_cast<unsigned long long>(length));
    LiveWriter* writer = rtmp->get();
    const auto* desc = static_cast<const hevc_frame_desc_t*>(descriptor);
    int ret;
    switch (kind) {
    case EFRAME_VIDEO_KEY:
    case EFRAME_VIDEO_INTER:
    case EFRAME_VIDEO_OTHER: {
        uint32_t width, height;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            width = m_width;
            height = m_height;
        }
        ret = rtmp_write_video(writer, data, length, pts, dts, kind == EFRAME_VIDEO_KEY, hevc, paramSetLength, width,
                               height, desc, false);
        break;
    }
    case EFRAME_AAC:
        ret = rtmp_write_audio(writer, data, length, pts);
        if (ret == PUB_OK && m_audioOnly.load() && !rtmp_is_no_video_notified(writer)) {
            // A session without video announces itself with a placeholder key frame.
            static const uint8_t kFakeKey[5] = {0x00, 0x00, 0x00, 0x01, 0x65};
            ret = rtmp_write_video(writer, kFakeKey, sizeof(kFakeKey), pts, dts, true, false, paramSetLength, 0, 0,
                                   desc, true);
        }
        break;
    case EFRAME_VIDEO_CONFIG: ret = rtmp_set_video_extra(writer, data, length); break;
    case EFRAME_AUDIO_CONFIG: ret = rtmp_set_audio_extra(writer, data, length); break;
    default: return PUB_ERR_BAD_PARAM;
    }
    if (ret != PUB_OK) {
        ZLOGD("rtmp write of type[%d] length[%llu] failed[%d]", kind, static_cast<unsigned long long>(length), ret);
        return ret == PUB_ERR_BAD_PARAM ? PUB_ERR_BAD_PARAM : PUB_ERR_FAILURE;
    }
    return PUB_OK;
}

/* ---- encoded-frame delivery ---- */

void Publisher::StartEncodedCB() { m_startRequested.store(true); }

namespace {

/* The encoded-frame callbacks running on this thread, innermost first: a
 * stop called from inside one must not wait for the callbacks below it on
 * its own stack. */
struct DeliveryFrame {
    const Publisher* session;
    const DeliveryFrame* outer;
};
thread_local const DeliveryFrame* t_delivery = nullptr;

}  // namespace

void Publisher::StopEncodedCB() {
    m_startRequested.store(false);
    m_delivering.store(false);
    int own = 0;
    for (const DeliveryFrame* f = t_delivery; f != nullptr; f = f->outer)
        if (f->session == this) ++own;
    while (m_inCallback.load() > own) std::this_thread::yield();
    ZLOGD("StopEncodedCB succeed");
}

void Publisher::EncodedFrameCB(int kind, const uint8_t* data, int length, uint64_t pts) {
    m_inCallback.fetch_add(1);
    const DeliveryFrame frame{this, t_delivery};
    t_delivery = &frame;
    if (m_delivering.load() && m_encodedCB != nullptr)
        m_encodedCB(GetHandle(), kind, data, length, pts, m_encodedContext);
    t_delivery = frame.outer;
    m_inCallback.fetch_sub(1);
}

void Publisher::SetAudioSpecificConfig(const uint8_t* data, int length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (data == nullptr || length < 1) {
        m_audioConfig.clear();
        return;
    }
    m_audioConfig.assign(data, data + length);
    if (m_mp4Recorder) {
        m_mp4Recorder->SetAudioSpecificConfig(data, static_cast<size_t>(length));
        if (m_audioOnly.load()) m_mp4Recorder->setRecordOnlyAudio();
    }
}

/* ---- connection ---- */

int Publisher::PreConnect() {
    if (m_isOnlyToFile) {
        const int base = GetBaseHandle();
        core_set_started(base, true);
        core_set_closed(base, false);
        core_add_event(base, EEVENT_CONNECTED, nullptr);
        core_add_event(base, EEVENT_STREAM_PUBLISHED, nullptr);
        return PUB_OK;
    }
    return ConnectAndStart();
}

int Publisher::ConnectAndStart() {
    const int base = GetBaseHandle();
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    if (core_is_started(base)) {
        ZLOGW("it has been already connected[%s]", sid);
        return PUB_ERR_STATE;
    }
    if (core_is_connecting(base)) {
        ZLOGW("it is connecting[%s]", sid);
        return PUB_ERR_STATE;
    }
    std::string address;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        address = m_pushAddr;
    }
    if (is_rtmp_address(address)) {
        // Until the session publishes (or its first attempt fails) a second
        // connect would only replace the session being set up. Set before
        // the attempt starts: an early failure clears it from the transport.
        core_set_connecting(base, true);
        const int ret = CreateRTMPSession(address.c_str(), nullptr);
        if (ret != PUB_OK) {
            core_set_connecting(base, false);
            ZLOGW("FAILED start RTMP session by push addr[%s]", mask_stream_url(address).c_str());
            core_add_event(base, EEVENT_CONNECT_FAILED, nullptr);
        }
        return ret;
    }
    return core_do_connect(base);
}

int Publisher::CreateRTMPSession(const char* address, const struct sockaddr_storage* preset) {
    ZLOGD("start to create connection of rtmp[%s]", mask_stream_url(address).c_str());
    if (address == nullptr) return PUB_ERR_FAILURE;
    if (m_closing.load()) return PUB_ERR_STATE;
    const int base = GetBaseHandle();
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    int fps;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fps = static_cast<int>(m_fps);
    }
    const int retryMax = core_get_retry_max(base);
    const int retryTime = core_get_retry_maxTime(base);
    LiveWriter* writer = rtmp_create_session(address, preset, sid, fps, retryMax,
                                             retryTime > 0 ? static_cast<uint32_t>(retryTime) : 0u, m_noVideo.load(),
                                             s_RTMPEventCallback, weak_self());
    if (writer == nullptr) return PUB_ERR_FAILURE;
    auto session = std::make_shared<RtmpSession>(writer);
    std::shared_ptr<RtmpSession> previous;
    bool closing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Die may have taken the session pointer since the check above; a
        // writer stored now would live on after it.
        closing = m_closing.load();
        if (!closing) {
            previous.swap(m_rtmpSession);
            m_rtmpSession = session;
        }
    }
    if (closing) {
        session->SetSwitch(true);
        return PUB_ERR_STATE;
    }
    core_set_protocol(base, ETRANS_PROTO_RTMP);
    // A replaced session ends now (its threads with it); the stream goes on
    // over the new one, so the old connection sends no end of stream.
    if (previous) previous->SetSwitch(true);
    return PUB_OK;
}

void Publisher::OnStreamConnected() {
    uint8_t buffer[kExtraBufferSize];
    const bool hevc = m_hevc.load() != 0;
    {
        std::lock_guard<std::mutex> lock(m_videoMutex);
        if (m_videoEncoder && !m_closing.load()) {
            const int n = m_videoEncoder->get_extra(buffer, static_cast<int>(sizeof(buffer)));
            if (n > 0 && static_cast<size_t>(n) <= sizeof(buffer))
                Send(EFRAME_VIDEO_CONFIG, buffer, static_cast<size_t>(n), 0, 0, hevc, 0, nullptr);
        }
    }
    std::lock_guard<std::mutex> lock(m_audioMutex);
    if (m_audioEncoder && !m_closing.load()) {
        const int n = m_audioEncoder->get_extra(buffer, static_cast<int>(sizeof(buffer)));
        if (n > 0 && static_cast<size_t>(n) <= sizeof(buffer))
            Send(EFRAME_AUDIO_CONFIG, buffer, static_cast<size_t>(n), 0, 0, false, 0, nullptr);
    }
}

/* ---- statistics ---- */

int Publisher::GetStats(stat_info_t* stats) const {
    if (stats == nullptr) return PUB_ERR_BAD_PARAM;
    std::shared_ptr<RtmpSession> rtmp = GetRTMPSession();
    if (rtmp) return rtmp_get_stats(rtmp->get(), stats) ? PUB_OK : PUB_ERR_FAILURE;
    return GetRelaySendStats(stats);
}

int Publisher::GetBriefStats(StatisticsBriefInfo* brief) const {
    if (brief == nullptr) return PUB_ERR_BAD_PARAM;
    stat_info_t stat;
    std::memset(&stat, 0, sizeof(stat));
    const int ret = GetStats(&stat);
    if (ret != PUB_OK) return ret;
    CalcBriefStats(stat, brief);
    return PUB_OK;
}

uint32_t Publisher::GetAdjustBitrate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adjustBitrate;
}

/* ---- upper callbacks ---- */

int Publisher::WrapperCreateOtherSession(int handle, const char* address, const struct sockaddr_storage* addr) {
    ZLOGD("in the wrapper of create other session[%d]", handle);
    std::shared_ptr<Publisher> session = HandleManager::GetHM()->GetAs<Publisher>(handle);
    if (!session) return PUB_ERR_FAILURE;
    return session->CreateRTMPSession(address, addr);
}

void Publisher::WrapperDealEventConnected(int handle, const relay_settings_t* settings) {
    (void)settings;
    ZLOGD("in the wrapper of event connected[%d]", handle);
    std::shared_ptr<Publisher> session = HandleManager::GetHM()->GetAs<Publisher>(handle);
    if (session) session->OnStreamConnected();
}

void Publisher::WrapperDealEventStreamConnected(int handle, EEvent event) {
    ZLOGD("in the wrapper of event stream connected[%d] e[%d]", handle, static_cast<int>(event));
    std::shared_ptr<Publisher> session = HandleManager::GetHM()->GetAs<Publisher>(handle);
    if (session) session->DealRelayEvStreamConnected(event);
}

/* ---- pause, resume, user data ---- */

int Publisher::send_private_unit(const std::vector<uint8_t>& unit) {
    // File-only sessions send nothing; private units exist for receivers.
    if (m_isOnlyToFile) return PUB_OK;
    const uint64_t ts = m_lastSentVideoDts.load() + 1;
    return Send(EFRAME_VIDEO_INTER, unit.data(), unit.size(), ts, ts, m_hevc.load() != 0, 0, nullptr);
}

int Publisher::Pause() {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    if (m_paused) return PUB_OK;
    m_pauseStartMs = utils::GetNowSteadyTicks();
    m_paused = true;
    std::vector<uint8_t> unit(PRIVATE_NALU_PAUSE_SIZE_H265);
    unit.resize(private_nalu_pause(unit.data(), unit.size(), m_hevc.load() != 0));
    ZLOGD("Publisher::Pause buf_size=%llu", static_cast<unsigned long long>(unit.size()));
    const int ret = send_private_unit(unit);
    if (ret != PUB_OK) ZLOGD("pause unit not sent[%d]", ret);
    return PUB_OK;
}

int Publisher::Resume() {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    if (!m_paused) return PUB_OK;
    const uint64_t now = utils::GetNowSteadyTicks();
    m_pausedTotalMs += now > m_pauseStartMs ? now - m_pauseStartMs : 0;
    ZLOGW("Publisher(%u) has resumed, elapsed time: %llus", static_cast<unsigned>(GetHandle()),
          static_cast<unsigned long long>(m_pausedTotalMs / 1000));
    m_paused = false;
    return PUB_OK;
}

int Publisher::SendUserdata(const uint8_t* data, int length, bool immediate) {
    const unsigned handle = static_cast<unsigned>(GetHandle());
    ZLOGD("Publisher(%u) SendUserData, data[%p] length[%d] immediate[%d]", handle, static_cast<const void*>(data),
          length, immediate ? 1 : 0);
    if (data == nullptr || length < 1 || length > kMaxUserDataLength) return PUB_ERR_BAD_PARAM;

    const bool hevc = m_hevc.load() != 0;
    std::vector<uint8_t> unit(private_nalu_user_data_size(static_cast<size_t>(length), hevc));
    unit.resize(private_nalu_user_data(unit.data(), unit.size(), data, static_cast<size_t>(length), hevc));
    if (unit.empty()) return PUB_ERR_BAD_PARAM;

    if (immediate) {
        ZLOGD("Puslisher(%u) sending user data, length[%llu], 0x%x, 0x%x, 0x%x, 0x%x, 0x%x", handle,
              static_cast<unsigned long long>(unit.size()), unit[0], unit[1], unit[2], unit[3], unit[4]);
        return send_private_unit(unit);
    }
    // Deferred data rides on the next video frame; without video output it
    // would wait for ever, so it is refused.
    if (m_audioOnly.load() || m_isOnlyToFile) {
        ZLOGW("Publisher(%u) deferred user data refused: no video frame will carry it", handle);
        return PUB_ERR_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(m_userDataMutex);
    if (m_pendingUserData.size() + unit.size() > kMaxPendingUserData) {
        ZLOGW("Publisher(%u) deferred user data refused: %zu bytes already wait", handle, m_pendingUserData.size());
        return PUB_ERR_BAD_PARAM;
    }
    m_pendingUserData.insert(m_pendingUserData.end(), unit.begin(), unit.end());
    return PUB_OK;
}

/* ---- watermarks ---- */

int Publisher::addWaterMark(const uint8_t* wnv, int wnvLength, const uint8_t* wa, int waLength, int x, int y,
                            int width, int height) {
    int frameWidth, frameHeight;
    {
        std::lock_guard<std::mutex> lock(m_videoMutex);
        frameWidth = m_inputWidth;
        frameHeight = m_inputHeight;
    }
    std::lock_guard<std::mutex> lock(m_waterMarkMutex);
    if (m_waterMarks.size() >= kMaxWaterMarks) return PUB_ERR_WATERMARK_FULL;

    // The picture is stored rotated against the frame: x is the row, y counts from the right.
    const int64_t column = static_cast<int64_t>(frameWidth) - y - width;
    const int64_t row = x;
    bool ok = wnv != nullptr && wa != nullptr && width >= 1 && height >= 1 && frameWidth >= 1 && frameHeight >= 1 &&
              column >= 0 && row >= 0 && column + width <= frameWidth && row + height <= frameHeight &&
              wnvLength >= GPWaterMark::pictureSize(width, height) && waLength >= GPWaterMark::maskSize(width, height);
    std::unique_ptr<GPWaterMark> mark;
    if (ok) {
        mark = std::make_unique<GPWaterMark>(wnv, wnvLength, wa, waLength, static_cast<int>(column),
                                             static_cast<int>(row), width, height, frameWidth, frameHeight);
        ok = mark->valid();
    }
    if (!ok) {
        ZLOGW("watermark refused: x[%d] y[%d] width[%d] height[%d] frame[%dx%d] wnvLength[%d] waLength[%d]", x, y,
              width, height, frameWidth, frameHeight, wnvLength, waLength);
        return PUB_ERR_BAD_PARAM;
    }
    m_waterMarks.push_back(std::move(mark));
    return PUB_OK;
}

int Publisher::removeAllWaterMark() {
    std::lock_guard<std::mutex> lock(m_waterMarkMutex);
    m_waterMarks.clear();
    return PUB_OK;
}

int Publisher::setWaterMarkState(bool open) {
    m_waterMarkOn.store(open);
    return PUB_OK;
}

void Publisher::addWaterMarkToFrame(uint8_t* frame, size_t length) {
    if (!m_waterMarkOn.load() || frame == nullptr) return;
    // Only the plain two-plane layout: even sizes, a chroma row as wide as a luma row.
    const int w = m_inputWidth, h = m_inputHeight;
    if (w < 2 || h < 2 || (w & 1) || (h & 1)) return;
    if (length < static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2) return;
    std::lock_guard<std::mutex> lock(m_waterMarkMutex);
    for (const auto& mark : m_waterMarks) mark->filterWaterMark(frame, length);
}
