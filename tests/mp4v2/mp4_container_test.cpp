// Our MP4 container layer, driven directly: files written from ffmpeg-made
// H.264, H.265 and AAC streams must read back in ffprobe/ffmpeg exactly as
// the source (codecs, sizes, frame counts, key frames, decoded pictures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_test_common.h"
#include "mp4v2.h"
#include "record/mp4_record_parse.h"
#include "test_util.h"

using mp4test::Bytes;
using testutil::Codec;

namespace {

// The source streams and the directory they lie in. The tests write their MP4 files to the same
// directory, so output names must differ from each other and from the inputs.
struct Fixtures {
    testutil::TempDir dir{"mp4c"};
    std::string h264, h265, aac;
};

// Made once for the whole program: the fixtures are only read.
Fixtures& F() {
    // A static local is initialised once, at the first call, even with several threads. The object
    // is held by a plain pointer and not deleted, so its directory can't vanish while a test still
    // uses it.
    static Fixtures* f = [] {
        auto* x = new Fixtures();
        x->h264 = x->dir.file("in.h264");
        x->h265 = x->dir.file("in.h265");
        x->aac = x->dir.file("in.aac");
        testutil::VideoFixture v;
        v.width = 320;
        v.height = 240;
        // 50 frames with a group of 12 put key frames at 0, 12, 24, 36 and 48. At 25 fps that is
        // the two seconds that the container test expects as duration.
        v.frames = 50;
        v.gop = 12;
        v.extraArgs = "-bf 0";  // decoding order is presentation order: no composition offsets
        std::string log;
        EXPECT_TRUE(testutil::make_h264_fixture(x->h264, v, &log)) << log;
        testutil::VideoFixture h = v;
        // 30 frames still give key frames at 0, 12 and 24; the HEVC test takes parameter sets from
        // the first two.
        h.frames = 30;
        // parameter sets repeated at every key frame, several prefix SEI units
        h.encoderParams = "repeat-headers=1:info=1:max-cll=1000,400:bframes=0";
        EXPECT_TRUE(testutil::make_h265_fixture(x->h265, h, &log)) << log;
        testutil::AudioFixture a;
        a.seconds = 2.0;
        EXPECT_TRUE(testutil::make_aac_fixture(x->aac, a, &log)) << log;
        return x;
    }();
    return *f;
}

// Turns a NAL unit into its MP4 form: a four-byte big-endian length in place of the start code. A
// unit of 300 bytes begins with 00 00 01 2C. The tracks must be declared with the same length
// size.
Bytes LengthPrefixed(const testutil::NalUnit& n) {
    Bytes out = {uint8_t(n.size >> 24), uint8_t(n.size >> 16), uint8_t(n.size >> 8), uint8_t(n.size)};
    out.insert(out.end(), n.data, n.data + n.size);
    return out;
}

// H.264 track from an Annex-B stream at 25 fps; returns the number of samples.
int WriteH264(MP4FileHandle file, const std::string& path) {
    Bytes stream = testutil::read_file(path);
    std::vector<Bytes> aus = testutil::split_access_units(stream, Codec::H264);
    MP4TrackId track = MP4_INVALID_TRACK_ID;
    int samples = 0;
    for (const Bytes& au : aus) {
        Bytes sample;
        bool sync = false;
        for (const testutil::NalUnit& n : testutil::split_nal_units(au)) {
            int type = testutil::nal_type(Codec::H264, n.data);
            if (type == 7) {
                if (track == MP4_INVALID_TRACK_ID) {
                    // Bytes 1 to 3 of the SPS are profile, compatibility flags and level. The last
                    // argument is the length size minus one: 3 stands for the four bytes that
                    // LengthPrefixed() writes.
                    track = MP4AddH264VideoTrack(file, 90000, MP4_INVALID_DURATION, 320, 240, n.data[1], n.data[2],
                                                 n.data[3], 3);
                    EXPECT_NE(track, MP4_INVALID_TRACK_ID);
                }
                MP4AddH264SequenceParameterSet(file, track, n.data, uint16_t(n.size));
            } else if (type == 8) {
                MP4AddH264PictureParameterSet(file, track, n.data, uint16_t(n.size));
            } else if (type != 6 && type != 9) {
                Bytes u = LengthPrefixed(n);
                sample.insert(sample.end(), u.begin(), u.end());
                // An IDR slice (type 5) makes the whole access unit a sync sample.
                sync = sync || type == 5;
            }
        }
        // 90000 ticks per second at 25 fps make 3600 ticks per frame.
        EXPECT_TRUE(MP4WriteSample(file, track, sample.data(), uint32_t(sample.size()), 3600, 0, sync));
        samples++;
    }
    return samples;
}

// AAC track at the stream's sample rate from an ADTS file; returns the number of frames.
int WriteAac(MP4FileHandle file, const std::string& path) {
    Bytes stream = testutil::read_file(path);
    MP4TrackId track = MP4_INVALID_TRACK_ID;
    int frames = 0;
    for (size_t pos = 0; pos < stream.size();) {
        mp4rec::AdtsHeader h;
        EXPECT_EQ(mp4rec::ParseAdtsHeader(&stream[pos], stream.size() - pos, &h), mp4rec::ADTS_OK);
        if (track == MP4_INVALID_TRACK_ID) {
            // The time scale equals the sample rate, so an AAC frame lasts exactly 1024 ticks.
            track = MP4AddAudioTrack(file, uint32_t(h.sampleRate), 1024, MP4_MPEG4_AUDIO_TYPE);
            std::vector<uint8_t> asc = mp4rec::AudioSpecificConfigFromAdts(h);
            EXPECT_TRUE(MP4SetTrackESConfiguration(file, track, asc.data(), uint32_t(asc.size())));
            MP4SetAudioProfileLevel(file, 2);
        }
        // No duration of its own: the sample takes the fixed 1024 given when the track was added.
        EXPECT_TRUE(MP4WriteSample(file, track, &stream[pos + h.headerLength],
                                   uint32_t(h.frameLength - h.headerLength), MP4_INVALID_DURATION, 0, true));
        // frameLength includes the header, so this lands on the next sync word.
        pos += h.frameLength;
        frames++;
    }
    return frames;
}

// Compares the picture checksums and the key frame flags of the file with those of its source.
// sourceArgs tells ffmpeg how to read a raw stream. The failing ASSERT for an empty source list
// leaves only this helper; without it, two empty lists would count as equal.
void ExpectDecodesLikeSource(const std::string& out, const std::string& source, const std::string& sourceArgs) {
    EXPECT_EQ(mp4test::DecodeErrors(out), "");
    std::vector<std::string> want = mp4test::VideoMd5(source, sourceArgs);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(mp4test::VideoMd5(out), want);
    EXPECT_EQ(testutil::ffprobe_key_flags(out), testutil::ffprobe_key_flags(source, sourceArgs));
}

}  // namespace

// The name serves both as file name and as the test's suffix, so it must be unique and made of
// letters, digits and underscores only.
struct ContainerCase {
    const char* name;
    bool video;
    bool audio;
    uint32_t flags;
};

class ContainerH264Aac : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerH264Aac, ReadsBackAsWritten) {
    const ContainerCase& c = GetParam();
    std::string out = F().dir.file(std::string(c.name) + ".mp4");
    MP4FileHandle file = MP4Create(out.c_str(), c.flags);
    ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
    ASSERT_TRUE(MP4SetTimeScale(file, 90000));
    int videoSamples = c.video ? WriteH264(file, F().h264) : 0;
    int audioFrames = c.audio ? WriteAac(file, F().aac) : 0;
    // The file is read back only after the close, which completes it and also reports write
    // errors.
    ASSERT_TRUE(MP4CloseChecked(file, 0));

    EXPECT_EQ(mp4test::CountStreams(out, "v"), c.video ? 1 : 0);
    EXPECT_EQ(mp4test::CountStreams(out, "a"), c.audio ? 1 : 0);
    if (c.video) {
        auto v = mp4test::ProbeStream(out, "v:0", "codec_name,width,height,nb_frames,nb_read_packets,duration");
        EXPECT_EQ(v["codec_name"], "h264");
        EXPECT_EQ(v["width"], "320");
        EXPECT_EQ(v["height"], "240");
        EXPECT_EQ(v["nb_frames"], std::to_string(videoSamples));
        EXPECT_EQ(v["nb_read_packets"], std::to_string(videoSamples));
        EXPECT_EQ(v["duration"], "2.000000");  // 50 frames at 25 fps
        ExpectDecodesLikeSource(out, F().h264, "");
    }
    if (c.audio) {
        auto a = mp4test::ProbeStream(out, "a:0", "codec_name,sample_rate,channels,nb_frames,duration");
        EXPECT_EQ(a["codec_name"], "aac");
        EXPECT_EQ(a["sample_rate"], "44100");
        EXPECT_EQ(a["channels"], "1");
        EXPECT_EQ(a["nb_frames"], std::to_string(audioFrames));
        // Frames times 1024 samples over the rate: 87 frames, for example, would last 2.020 s.
        EXPECT_NEAR(std::stod(a["duration"]), audioFrames * 1024 / 44100.0, 1e-3);
        EXPECT_EQ(mp4test::DecodeErrors(out), "");
    }

    Bytes bytes = testutil::read_file(out);
    // With 64-bit data the chunk offsets move from stco to co64, and the mdat header grows from 8
    // to 16 bytes because the real size follows in an extra 8-byte field.
    bool wide = c.flags & MP4_CREATE_64BIT_DATA;
    const char* offsets = wide ? "co64" : "stco";
    EXPECT_TRUE(mp4test::FindBox(bytes, {"moov", "trak", "mdia", "minf", "stbl", offsets}).found);
    mp4test::Box mdat = mp4test::FindBox(bytes, {"mdat"});
    ASSERT_TRUE(mdat.found);
    EXPECT_EQ(mdat.header, wide ? 16u : 8u);
    if (c.video) {
        // key frames every 12 frames: a sync-sample table is needed
        EXPECT_TRUE(mp4test::FindBox(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stss"}).found);
    }
}

INSTANTIATE_TEST_SUITE_P(Tracks, ContainerH264Aac,
                         ::testing::Values(ContainerCase{"h264_aac", true, true, 0},
                                           ContainerCase{"audio_only", false, true, 0},
                                           ContainerCase{"video_only", true, false, 0},
                                           ContainerCase{"h264_aac_64bit", true, true, MP4_CREATE_64BIT_DATA}),
                         [](const ::testing::TestParamInfo<ContainerCase>& i) { return std::string(i.param.name); });

// H.265 through MP4AddHevcVideoTrack / MP4AddHevcHvcCSet, the parameter sets
// of two key frames given at once: every array of the hvcC holds all units
// it counts, and the file decodes like the source.
TEST(ContainerHevc, RecordsEveryParameterSetUnit) {
    Bytes stream = testutil::read_file(F().h265);
    std::vector<Bytes> aus = testutil::split_access_units(stream, Codec::H265);
    // Access unit 12 is used below, so at least 13 are needed.
    ASSERT_GE(aus.size(), 13u);

    std::string out = F().dir.file("hevc.mp4");
    MP4FileHandle file = MP4Create(out.c_str(), 0);
    ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
    MP4SetTimeScale(file, 90000);
    MP4TrackId track = MP4AddHevcVideoTrack(file, 90000, MP4_INVALID_DURATION, 320, 240, 0);
    ASSERT_NE(track, MP4_INVALID_TRACK_ID);

    // non-VCL units of the first two key frames (0 and 12), Annex B
    Bytes params;
    // HEVC unit types have six bits, so 64 counters cover every value.
    size_t unitsPerType[64] = {};
    for (size_t k : {size_t(0), size_t(12)}) {
        for (const testutil::NalUnit& n : testutil::split_nal_units(aus[k])) {
            int type = testutil::nal_type(Codec::H265, n.data);
            // Types 32, 33 and 34 are VPS, SPS and PPS. Each gets its start code back, as the set
            // is handed over as one Annex B block.
            if (type >= 32 && type <= 34) {
                static const uint8_t sc[4] = {0, 0, 0, 1};
                params.insert(params.end(), sc, sc + 4);
                params.insert(params.end(), n.data, n.data + n.size);
                unitsPerType[type]++;
            }
        }
    }
    // Two SPS units show that the fixture really repeats its parameter sets; with one, the check
    // of the arrays would prove little.
    ASSERT_EQ(unitsPerType[33], 2u);
    // The length parameter has 16 bits, so the collected sets must stay below 65536 bytes.
    ASSERT_TRUE(MP4AddHevcHvcCSet(file, track, params.data(), uint16_t(params.size())));

    for (const Bytes& au : aus) {
        Bytes sample;
        bool sync = false;
        for (const testutil::NalUnit& n : testutil::split_nal_units(au)) {
            int type = testutil::nal_type(Codec::H265, n.data);
            if (type >= 32 && type <= 34) continue;  // in the hvcC
            Bytes u = LengthPrefixed(n);
            sample.insert(sample.end(), u.begin(), u.end());
            // Types 16 to 23 are the random access pictures of HEVC, which makes the range the
            // counterpart of type 5 in H.264.
            sync = sync || (type >= 16 && type <= 23);
        }
        ASSERT_TRUE(MP4WriteSample(file, track, sample.data(), uint32_t(sample.size()), 3600, 0, sync));
    }
    ASSERT_TRUE(MP4CloseChecked(file, 0));

    auto v = mp4test::ProbeStream(out, "v:0", "codec_name,codec_tag_string,width,height,nb_frames");
    EXPECT_EQ(v["codec_name"], "hevc");
    EXPECT_EQ(v["codec_tag_string"], "hev1");
    EXPECT_EQ(v["width"], "320");
    EXPECT_EQ(v["height"], "240");
    EXPECT_EQ(v["nb_frames"], std::to_string(aus.size()));
    ExpectDecodesLikeSource(out, F().h265, "-f hevc");

    // the hvcC: arrays for VPS, SPS, PPS, each with both units, and the
    // arrays fill the box exactly
    Bytes bytes = testutil::read_file(out);
    mp4test::Box hev1 = mp4test::FindBox(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hev1"}, 0, 0,
                                         {{"stsd", 8}});
    ASSERT_TRUE(hev1.found);
    // From the start of the box: 8 bytes of box header, 42 bytes of sample entry fields before the
    // compressor name, and 1 byte holding the name's length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[hev1.offset + 8 + 42 + 1]), 15), "JVT/HEVC Coding");
    mp4test::Box hvcC = mp4test::FindBox(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hev1", "hvcC"});
    ASSERT_TRUE(hvcC.found);
    // Skips the 8-byte box header and the 22 fixed bytes of the configuration, which leads to the
    // number of arrays.
    size_t pos = hvcC.offset + 8 + 22;
    size_t end = hvcC.offset + hvcC.size;
    int arrays = bytes[pos++];
    EXPECT_EQ(arrays, 3);
    for (int i = 0; i < arrays; ++i) {
        ASSERT_LE(pos + 3, end);
        // Each array starts with three bytes: the unit type in the low six bits, then a 16-bit
        // big-endian count.
        int type = bytes[pos] & 0x3F;
        int count = (bytes[pos + 1] << 8) | bytes[pos + 2];
        pos += 3;
        EXPECT_EQ(size_t(count), unitsPerType[type]) << "type " << type;
        for (int k = 0; k < count; ++k) {
            ASSERT_LE(pos + 2, end);
            // Each unit is a two-byte length and its data, so a length of 00 18 moves on by 2 + 24
            // = 26 bytes.
            pos += 2 + ((bytes[pos] << 8) | bytes[pos + 1]);
        }
    }
    EXPECT_EQ(pos, end);
}

// Tries the HEVC call once on a track of the wrong kind and once on a track id that doesn't exist.
// Both must return false, and the finished file must still have its avcC and no hvcC.
TEST(ContainerHevc, HvcCSetOnAnH264TrackChangesNothing) {
    std::string out = F().dir.file("avc_hvcc.mp4");
    MP4FileHandle file = MP4Create(out.c_str(), 0);
    ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
    MP4TrackId track = MP4AddH264VideoTrack(file, 90000, MP4_INVALID_DURATION, 320, 240, 66, 0xC0, 30, 3);
    static const uint8_t vps[] = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    EXPECT_FALSE(MP4AddHevcHvcCSet(file, track, vps, sizeof(vps)));
    EXPECT_FALSE(MP4AddHevcHvcCSet(file, track + 7, vps, sizeof(vps)));
    MP4Close(file, 0);
    Bytes bytes = testutil::read_file(out);
    EXPECT_TRUE(mp4test::FindBox(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"}).found);
    EXPECT_FALSE(mp4test::FindBox(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "hvcC"}).found);
}

// A full disk: the samples cannot be written, and the close says so.
TEST(ContainerErrors, WriteFailureIsReported) {
    // On Linux /dev/full can be opened, but every write to it fails with "no space left", so
    // creating the file works and the error comes later.
    MP4FileHandle file = MP4Create("/dev/full", 0);
    ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
    MP4TrackId track = MP4AddAudioTrack(file, 8000, 184, MP4_MPEG4_AUDIO_TYPE);
    std::vector<uint8_t> frame(100000, 0x21);
    bool allWritten = true;
    // Up to 800000 bytes, so that the error shows while samples are written and isn't held back in
    // a buffer until the close. After the first failure the && skips the remaining writes.
    for (int i = 0; i < 8; ++i) allWritten = allWritten && MP4WriteSample(file, track, frame.data(), 100000, 184, 0, true);
    EXPECT_FALSE(allWritten);
    EXPECT_FALSE(MP4CloseChecked(file, 0));
}

TEST(ContainerErrors, InvalidHandlesAndTracksFailWithoutEffect) {
    EXPECT_EQ(MP4Create("/nonexistent-dir/x.mp4", 0), MP4_INVALID_FILE_HANDLE);
    EXPECT_EQ(MP4AddAudioTrack(MP4_INVALID_FILE_HANDLE, 8000, 184, 0x40), MP4_INVALID_TRACK_ID);
    // The handle has to be rejected before the data is looked at, as the pointer is null here.
    EXPECT_FALSE(MP4WriteSample(MP4_INVALID_FILE_HANDLE, 1, nullptr, 0, 1, 0, true));
    MP4Close(MP4_INVALID_FILE_HANDLE, 0);

    std::string out = F().dir.file("invalid.mp4");
    MP4FileHandle file = MP4Create(out.c_str(), 0);
    ASSERT_NE(file, MP4_INVALID_FILE_HANDLE);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_FALSE(MP4WriteSample(file, 5, b, 4, 10, 0, true));                       // no such track
    // This track has no default duration, which is what makes the next write, with none of its
    // own, impossible.
    MP4TrackId t = MP4AddAudioTrack(file, 8000, MP4_INVALID_DURATION, 0x40);
    EXPECT_FALSE(MP4WriteSample(file, t, b, 4, MP4_INVALID_DURATION, 0, true));      // no duration at all
    // 1 << 33 is 8589934592, more than the 32 bits that MP4 has for a sample's duration.
    EXPECT_FALSE(MP4WriteSample(file, t, b, 4, uint64_t(1) << 33, 0, true));         // duration too long
    // A length size minus one of 2 would mean three-byte lengths, which the avcC format doesn't
    // allow; 0, 1 and 3 are the valid values.
    EXPECT_EQ(MP4AddH264VideoTrack(file, 90000, 3000, 16, 16, 66, 0, 30, 2), MP4_INVALID_TRACK_ID);
    // The refused calls must not have spoiled the file: it still closes without an error.
    EXPECT_TRUE(MP4CloseChecked(file, 0));
}
