/*
 * Links encoder stages so that the output callback of each one calls add() on the next; one add()
 * on the first stage can carry a frame through to the chain's own callback. Set-up, bitrate,
 * finish and parameter updates bypass these links and go to the stages directly, in order. The
 * vector holds the strong references, while the links between stages are weak.
 */
#include "encoder/CombineEncoder.h"

#include "zrvk_log.h"

CombineEncoder::~CombineEncoder() {
    ZLOGD("Deconstruct [%p]", static_cast<void*>(this));
    m_encoders.clear();
}

void CombineEncoder::push_back(std::shared_ptr<IEncoder> stage) {
    if (!stage) {
        ZLOGW("push back encoder: null stage ignored");
        return;
    }
    ZLOGD("push back encoder [%p]", static_cast<void*>(stage.get()));
    // back() is still the previous last stage here, so it has to be linked to the new stage before
    // that one is appended.
    if (!m_encoders.empty()) {
        m_encoders.back()->set_output_cb(&CombineEncoder::forward, std::weak_ptr<Object>(stage));
    }
    stage->set_output_cb(m_outputCB, m_context);
    m_encoders.push_back(std::move(stage));
}

bool CombineEncoder::forward(void* data, int32_t length, uint64_t pts, uint64_t dts,
                             const std::weak_ptr<Object>& next) {
    auto stage = lock_as<IEncoder>(next);
    return stage ? stage->add(data, length, pts, dts) : false;
}

void CombineEncoder::SetBitrate(int bitrate, uint64_t pts) const {
    for (const auto& e : m_encoders) {
        e->set_bitrate(pts, bitrate);
    }
}

bool CombineEncoder::initialize(const media_settings_t* settings) {
    bool ok = true;
    for (const auto& e : m_encoders) {
        // The call stands before "&& ok" so that one failed stage does not keep the later ones
        // from being initialised.
        ok = e->initialize(settings) && ok;
    }
    return ok;
}

bool CombineEncoder::add(void* data, int length, uint64_t pts, uint64_t dts) {
    if (m_encoders.empty()) {
        return false;
    }
    return m_encoders.front()->add(data, length, pts, dts);
}

void CombineEncoder::finish() {
    for (const auto& e : m_encoders) {
        e->finish();
    }
}

int CombineEncoder::get_extra(uint8_t* buffer, int size) {
    for (const auto& e : m_encoders) {
        int n = e->get_extra(buffer, size);
        if (n > 0) {
            return n;
        }
    }
    return -1;
}

void CombineEncoder::set_output_cb(EncoderOutputCallback cb, std::weak_ptr<Object> context) {
    IEncoder::set_output_cb(cb, std::move(context));
    // Only the last stage gets the new callback; the earlier ones must keep forward() with the
    // next stage as context, or the chain would be cut.
    if (!m_encoders.empty()) {
        m_encoders.back()->set_output_cb(m_outputCB, m_context);
    }
}

int CombineEncoder::update_avcc_extra_data(void* record, int length) {
    for (const auto& e : m_encoders) {
        e->update_avcc_extra_data(record, length);
    }
    return 0;
}

int CombineEncoder::update_ios_avcc_extra_data(void* sps, int sps_len, void* pps, int pps_len, void* vps,
                                               int vps_len) {
    for (const auto& e : m_encoders) {
        e->update_ios_avcc_extra_data(sps, sps_len, pps, pps_len, vps, vps_len);
    }
    return 0;
}

int CombineEncoder::update_resolution(int width, int height) {
    for (const auto& e : m_encoders) {
        e->update_resolution(width, height);
    }
    return 0;
}
