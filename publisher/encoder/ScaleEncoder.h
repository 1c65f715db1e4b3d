/* Scales each packed I420 picture of the input size to the size that the
 * rotation stage after it turns into the output size: the output size for a
 * rotation of 0 or 180, the output size with width and height exchanged for
 * 90 or 270. At equal sizes the picture is handed on as it came. */
#ifndef ZRVK_SCALE_ENCODER_H
#define ZRVK_SCALE_ENCODER_H

#include <cstdint>
#include <vector>

#include "encoder/I420Layout.h"
#include "encoder/IEncoder.h"

class ScaleEncoder : public VideoEncoder {
public:
    ScaleEncoder() = default;
    ~ScaleEncoder() override = default;

    /* False for a rotation other than 0, 90, 180 or 270 or an unusable size. */
    bool initialize(const media_settings_t* settings) override;
    /* One I420 picture of exactly the input size; false for any other length,
     * without an output callback, or after finish(). */
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override;
    void finish() override;
    /* New output size (before rotation is taken into account); 0, or -1 for
     * a bad size or when the stage was never set up. */
    int update_resolution(int width, int height) override;

    int target_width() const { return m_target.width; }
    int target_height() const { return m_target.height; }

private:
    bool set_target(int outputWidth, int outputHeight);
    bool same_size() const { return m_input.width == m_target.width && m_input.height == m_target.height; }

    int m_rotation = -1;
    I420Layout m_input;
    I420Layout m_target;
    std::vector<uint8_t> m_buffer;  /* empty when the sizes are equal */
    bool m_ready = false;           /* set up and not finished */
    uint32_t m_rejected = 0;
};

#endif
