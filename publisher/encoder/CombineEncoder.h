// A chain of encoder stages: each stage's output becomes the next stage's
// input, and the last stage's output goes to the chain's own callback.
#ifndef ZRVK_COMBINE_ENCODER_H
#define ZRVK_COMBINE_ENCODER_H

#include <cstddef>
#include <memory>
#include <vector>

#include "encoder/IEncoder.h"

class CombineEncoder : public IEncoder {
public:
    CombineEncoder() = default;
    ~CombineEncoder() override;

    // Appends a stage: the previous last stage now feeds it (through a weak
    // reference, so a destroyed stage ends the flow instead of dangling), and
    // it takes over the chain's output callback. Null stages are ignored.
    void push_back(std::shared_ptr<IEncoder> stage);
    // Calls set_bitrate(pts, bitrate) on every stage.
    void SetBitrate(int bitrate, uint64_t pts) const;
    size_t size() const { return m_encoders.size(); }

    // Every stage in order; true only when all succeed (also for no stage).
    bool initialize(const media_settings_t* settings) override;
    // To the first stage; false for an empty chain.
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override;
    void finish() override;
    // The first positive answer of the stages, in order; -1 for none.
    int get_extra(uint8_t* buffer, int size) override;
    void set_output_cb(EncoderOutputCallback cb, std::weak_ptr<Object> context) override;
    // Forwarded to every stage; the chain answers 0.
    int update_avcc_extra_data(void* record, int length) override;
    int update_ios_avcc_extra_data(void* sps, int sps_len, void* pps, int pps_len, void* vps, int vps_len) override;
    int update_resolution(int width, int height) override;

private:
    // Output callback of every stage but the last: the context is the next stage.
    static bool forward(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& next);

    std::vector<std::shared_ptr<IEncoder>> m_encoders;
};

#endif
