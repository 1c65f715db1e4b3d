/* First stage of the raw NV21 path: converts each NV21 picture (Y plane, then
 * interleaved V/U pairs) of the input size into packed I420. */
#ifndef ZRVK_NV21_TO_I420_ENCODER_H
#define ZRVK_NV21_TO_I420_ENCODER_H

#include <cstdint>
#include <vector>

#include "encoder/I420Layout.h"
#include "encoder/IEncoder.h"

class NV21ToI420Encoder : public VideoEncoder {
public:
    NV21ToI420Encoder() = default;
    ~NV21ToI420Encoder() override = default;

    /* Takes the input size; false when it is not a usable picture size. */
    bool initialize(const media_settings_t* settings) override;
    /* One NV21 picture of exactly the input size; false for any other length,
     * without an output callback, or after finish(). */
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override;
    void finish() override;

    /* Bytes one input picture must have (0 before initialize). */
    int input_size() const { return static_cast<int>(m_layout.total); }

private:
    I420Layout m_layout;
    std::vector<uint8_t> m_buffer;
    uint32_t m_rejected = 0;    /* pictures refused, for rate-limited logging */
};

#endif
