// Block buffers of several segments (a pointer covers one segment, a copy
// crosses them), format descriptions by parameter-set index, sample
// attachments made on request, and times.
#include "CoreMedia/CoreMedia.h"

#include <gtest/gtest.h>

#include <cstring>

// Exercises block buffers, format descriptions, samples and times on small hand-made values, in
// three tests that share no state. The first joins three segments into nine bytes and reads them
// by pointer and by copy. The second builds an HEVC description, reads it back by index and then
// hangs it on a sample without data. The last does time arithmetic, including what invalid times
// turn into.
TEST(CoreMedia, SegmentedBlockBufferPointersAndCopies) {
    // The values run from 1 to 9 across the segments, so the byte at offset n is n + 1 and a
    // misplaced read shows at once.
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5}, c[] = {6, 7, 8, 9};
    CMBlockBufferRef block;
    ASSERT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(nullptr, a, 3, nullptr, nullptr, 0, 3, 0, &block));
    ASSERT_EQ(noErr, CMBlockBufferAppendMemoryBlock(block, b, 2));
    ASSERT_EQ(noErr, CMBlockBufferAppendMemoryBlock(block, c, 4));
    EXPECT_EQ(9u, CMBlockBufferGetDataLength(block));

    struct Case {
        size_t offset;
        OSStatus status;
        // Bytes readable from the offset to the end of its own segment, not to the end of the
        // buffer.
        size_t atOffset;
        uint8_t first;
    };
    // The segments cover offsets 0-2, 3-4 and 5-8. Offset 2 is the last byte of the first, leaving
    // 1; offset 6 is the second byte of the third, leaving 3; offset 9 is one past the end and
    // fails with 0.
    const Case cases[] = {{0, noErr, 3, 1}, {2, noErr, 1, 3}, {3, noErr, 2, 4}, {6, noErr, 3, 7},
                          {9, kCMBlockBufferBadOffsetParameterErr, 0, 0}};
    for (const auto& k : cases) {
        size_t atOffset = 99, total = 99;
        char* p = nullptr;
        EXPECT_EQ(k.status, CMBlockBufferGetDataPointer(block, k.offset, &atOffset, &total, &p)) << k.offset;
        EXPECT_EQ(k.atOffset, atOffset) << k.offset;
        if (k.status == noErr) {
            EXPECT_EQ(9u, total);
            EXPECT_EQ(k.first, static_cast<uint8_t>(*p));
        }
    }
    uint8_t out[9] = {};
    ASSERT_EQ(noErr, CMBlockBufferCopyDataBytes(block, 0, 9, out));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i + 1, out[i]);
    uint8_t mid[4] = {};
    // Offsets 2 to 5 take the end of the first segment, the whole second and the start of the
    // third.
    ASSERT_EQ(noErr, CMBlockBufferCopyDataBytes(block, 2, 4, mid));
    EXPECT_EQ(0, memcmp(mid, "\x03\x04\x05\x06", 4));
    // 6 + 4 is 10, one more than the length.
    EXPECT_NE(noErr, CMBlockBufferCopyDataBytes(block, 6, 4, mid));
    // SIZE_MAX + 2 wraps round to 1, so a bounds check on the plain sum would let this through.
    EXPECT_NE(noErr, CMBlockBufferCopyDataBytes(block, SIZE_MAX, 2, mid));
    EXPECT_NE(noErr, CMBlockBufferGetDataPointer(nullptr, 0, nullptr, nullptr, nullptr));
    // Offset 2 plus length 2 ends at 4, beyond the 3-byte block.
    EXPECT_NE(noErr, CMBlockBufferCreateWithMemoryBlock(nullptr, a, 3, nullptr, nullptr, 2, 2, 0, &block));
}

TEST(CoreMedia, ParameterSetsByIndexAndAttachmentsOnRequest) {
    const uint8_t vps[] = {0x40, 0x01}, sps[] = {0x42, 0x01, 0x01}, pps[] = {0x44, 0x01};
    const uint8_t* sets[] = {vps, sps, pps};
    const size_t sizes[] = {2, 3, 2};
    CMFormatDescriptionRef hevc;
    ASSERT_EQ(noErr, CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, 3, sets, sizes, 4, nullptr, &hevc));
    size_t count = 0, size = 0;
    int header = 0;
    const uint8_t* p = nullptr;
    // Index 1 is sps, told from its neighbours by its size of 3 and first byte 0x42; count and
    // header length describe the whole description.
    ASSERT_EQ(noErr, CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(hevc, 1, &p, &size, &count, &header));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(4, header);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0x42, p[0]);
    EXPECT_NE(noErr, CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(hevc, 3, &p, &size, nullptr, nullptr));
    // Index 0 exists, so the refusal comes from asking an HEVC description through the H.264 call.
    EXPECT_NE(noErr, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(hevc, 0, &p, &size, nullptr, nullptr));
    CMFormatDescriptionRef refused;
    EXPECT_NE(noErr, CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 1, sets, sizes, 4, &refused));
    EXPECT_FALSE(refused);

    CMSampleBufferRef sample;
    // The fields are duration, presentation time and decoding time; only the middle one is set,
    // 3/30 s, which is the 0.1 checked at the end.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(3, 30), kCMTimeInvalid};
    ASSERT_EQ(noErr, CMSampleBufferCreate(nullptr, nullptr, true, nullptr, nullptr, hevc, 1, 1, &timing, 0, nullptr,
                                          &sample));
    // The order matters: false must find nothing before true has created the array, and afterwards
    // returns that same array.
    EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(sample, false));
    auto* made = CMSampleBufferGetSampleAttachmentsArray(sample, true);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(1u, made->size());
    EXPECT_TRUE(made->front().empty());
    EXPECT_EQ(made, CMSampleBufferGetSampleAttachmentsArray(sample, false));
    EXPECT_FALSE(CMSampleBufferDataIsReady(nullptr));
    EXPECT_DOUBLE_EQ(0.1, CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample)));
}

TEST(CoreMedia, TimesConvertAndAdd) {
    EXPECT_EQ(1500, CMTimeConvertValue(CMTimeMake(3, 2), 1000));
    // 1024/44100 s is about 23.2 ms and comes out as the whole number 23.
    EXPECT_EQ(23, CMTimeConvertValue(CMTimeMake(1024, 44100), 1000));
    EXPECT_EQ(0, CMTimeConvertValue(kCMTimeInvalid, 1000));
    // The timescales differ, so the sum needs a common one: 24000/48000 + 1024/48000 is
    // 25024/48000 s.
    const CMTime sum = CMTimeAdd(CMTimeMake(1, 2), CMTimeMake(1024, 48000));
    EXPECT_NEAR(0.5 + 1024.0 / 48000, CMTimeGetSeconds(sum), 1e-9);
    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeAdd(kCMTimeInvalid, kCMTimeZero)));
    EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMake(1, 0)));
}
