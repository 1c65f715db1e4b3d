/* Rotates each packed I420 picture clockwise by the rotation of the media
 * settings. Its source is the output size, exchanged for 90 and 270, so that
 * the rotated picture has the output size. */
#ifndef ZRVK_ROTATE_ENCODER_H
#define ZRVK_ROTATE_ENCODER_H

#include <cstdint>
#include <vector>

#include "encoder/I420Layout.h"
#include "encoder/IEncoder.h"

class RotateEncoder : public VideoEncoder {
public:
    RotateEncoder() = default;
    ~RotateEncoder() override = default;

    /* False for a rotation other than 0, 90, 180 or 270 or an unusable size. */
    bool initialize(const media_settings_t* settings) override;
    /* One I420 picture of exactly the source size; false for any other
     * length, without an output callback, or after finish(). */
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override;
    void finish() override;
    /* New output size; 0, or -1 for a bad size or when never set up. */
    int update_resolution(int width, int height) override;

    /* libyuv rotation mode by rotation / 90 (clockwise degrees). */
    static const int m_rotate_table[4];

private:
    bool set_source(int outputWidth, int outputHeight);

    int m_rotation = -1;
    I420Layout m_source;
    I420Layout m_rotated;
    std::vector<uint8_t> m_buffer;
    uint32_t m_rejected = 0;
};

#endif
