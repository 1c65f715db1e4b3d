// The pass-through chain on real encoder output: for each ffmpeg-made input
// form, what leaves the chain decodes to the same frames as the source
// (framemd5) and carries the key flags ffprobe reports for the source.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bitstream/hevc_utils.h"
#include "chain_harness.h"
#include "encoder/CombineEncoder.h"
#include "encoder/FakeEncoder.h"
#include "media_demux.h"
#include "test_util.h"

using testutil::Bytes;
using testutil::Codec;

namespace {

// Units of an avcC or hvcC record, without start codes or lengths.
std::vector<Bytes> record_units(const Bytes& rec, bool hevc) {
    std::vector<Bytes> units;
    // Read position shared with the lambda below. Each branch sets it to the end of the fixed
    // header before the first call, and every call carries on where the last one stopped.
    size_t pos;
    // Reads up to n units, each behind a 2-byte big-endian length. For bytes 00 04 67 64 00 1F the
    // length is 4, the unit is 67 64 00 1F, and pos moves on by 6. A length that runs past the
    // record ends the call without adding a partial unit.
    auto take = [&](size_t n) {
        for (size_t i = 0; i < n && pos + 2 <= rec.size(); ++i) {
            size_t len = (size_t(rec[pos]) << 8) | rec[pos + 1];
            if (pos + 2 + len > rec.size()) return;
            units.emplace_back(rec.begin() + long(pos + 2), rec.begin() + long(pos + 2 + len));
            pos += 2 + len;
        }
    };
    if (hevc) {
        // A record too short for its fixed header gives an empty list, which the unit count check
        // in run_case then reports.
        if (rec.size() < 23) return units;
        size_t arrays = rec[22];
        pos = 23;
        for (size_t a = 0; a < arrays && pos + 3 <= rec.size(); ++a) {
            // The array's type byte at pos is skipped, because find_unit reads the type from each
            // unit's own header. Bytes A1 00 01 give n = 1.
            size_t n = (size_t(rec[pos + 1]) << 8) | rec[pos + 2];
            pos += 3;
            take(n);
        }
    } else {
        if (rec.size() < 7) return units;
        pos = 6;
        // The low five bits hold the number of sequence parameter sets, so 0xE1 gives 1. The
        // picture parameter set count follows them as a whole byte; anything after those sets is
        // left unread.
        take(rec[5] & 0x1F);
        if (pos < rec.size()) {
            size_t n = rec[pos++];
            take(n);
        }
    }
    return units;
}

// The result points into the given vector, so it is valid only while that vector is unchanged. It
// is null when no unit has the type.
const Bytes* find_unit(const std::vector<Bytes>& units, Codec codec, int type) {
    for (const Bytes& u : units) {
        if (!u.empty() && testutil::nal_type(codec, u.data()) == type) return &u;
    }
    return nullptr;
}

// Drops the leading zero of a 4-byte start code opening the access unit.
Bytes with_3byte_start(const Bytes& au) {
    // Only the opening start code changes: 00 00 00 01 67 becomes 00 00 01 67. Later start codes
    // in the access unit stay as they are.
    if (au.size() > 4 && au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) return Bytes(au.begin() + 1, au.end());
    return au;
}

enum class Source { Mp4Record, Mp4SplitSets, AnnexB3Byte, AnnexB, LengthPrefixedInBand };

struct Case {
    const char* name;
    Codec codec;
    Source source;
    testutil::VideoFixture video;
};

// A failed ASSERT leaves only this function, so the caller's loop still runs the remaining cases.
// The index keeps file names apart, since all cases share one directory.
void run_case(const Case& c, const testutil::TempDir& dir, int index) {
    const bool hevc = c.codec == Codec::H265;
    const bool mp4 = c.source == Source::Mp4Record || c.source == Source::Mp4SplitSets;
    const std::string src = dir.file("src" + std::to_string(index) + (mp4 ? ".mp4" : hevc ? ".h265" : ".h264"));
    const std::string out = dir.file("out" + std::to_string(index) + (hevc ? ".h265" : ".h264"));
    std::string log;
    ASSERT_TRUE(hevc ? testutil::make_h265_fixture(src, c.video, &log) : testutil::make_h264_fixture(src, c.video, &log))
        << log;

    // The access units the host would hand over, and the parameter sets.
    std::vector<Bytes> frames;
    Bytes record;
    std::vector<Bytes> psUnits;
    if (mp4) {
        testutil::DemuxedVideo v;
        std::string why;
        ASSERT_TRUE(testutil::demux_video(src, v, &why)) << why;
        for (auto& p : v.packets) frames.push_back(std::move(p.data));
        record = v.extradata;
        psUnits = record_units(record, hevc);
    } else {
        frames = testutil::split_access_units(testutil::read_file(src), c.codec);
        // The sets are copied out of the first access unit before the frames are rewritten below,
        // while start codes still separate the units. Types 32 to 34 are the H.265 VPS, SPS and
        // PPS; 7 and 8 are the H.264 SPS and PPS.
        for (const auto& n : testutil::split_nal_units(frames.front())) {
            int t = testutil::nal_type(c.codec, n.data);
            if ((hevc && t >= 32 && t <= 34) || (!hevc && (t == 7 || t == 8))) psUnits.emplace_back(n.data, n.data + n.size);
        }
        if (c.source == Source::AnnexB3Byte) {
            for (Bytes& f : frames) f = with_3byte_start(f);
        } else if (c.source == Source::LengthPrefixedInBand) {
            for (Bytes& f : frames) f = testutil::annexb_to_length_prefixed(f);
        }
    }
    ASSERT_FALSE(frames.empty());
    ASSERT_GE(psUnits.size(), hevc ? 3u : 2u);

    // The output callback reaches the session through weak pointers, so this owner has to live
    // until the last add().
    auto session = std::make_shared<TestSession>();
    auto chain = std::make_shared<CombineEncoder>();
    chain->push_back(std::make_shared<FakeEncoder>(true));
    chain->set_output_cb(&TestSession::output, session);
    media_settings_t s = settings_for(hevc ? PUB_VIDEO_H265 : PUB_VIDEO_H264);
    ASSERT_TRUE(chain->initialize(&s));
    if (c.source == Source::Mp4Record) {
        chain->update_avcc_extra_data(record.data(), int(record.size()));
    } else {
        // All sources except Mp4Record pass bare units, even when the frames also carry the sets
        // in-band. H.264 has no VPS, so its pointer is null and its length 0.
        Bytes sps = *find_unit(psUnits, c.codec, hevc ? 33 : 7);
        Bytes pps = *find_unit(psUnits, c.codec, hevc ? 34 : 8);
        Bytes vps = hevc ? *find_unit(psUnits, c.codec, 32) : Bytes();
        chain->update_ios_avcc_extra_data(sps.data(), int(sps.size()), pps.data(), int(pps.size()),
                                          vps.empty() ? nullptr : vps.data(), int(vps.size()));
    }

    // Both stamps are the same and rise by 40 per frame, also with B-frames. The checks below
    // compare pictures and key flags, not times.
    uint64_t pts = 0;
    for (Bytes& f : frames) {
        ASSERT_TRUE(chain->add(f.data(), int(f.size()), pts, pts));
        pts += 40;
    }
    // One output per input, counted without a finish() call, so each frame must have left the
    // chain by the time its add() returns.
    ASSERT_EQ(session->frames.size(), frames.size());
    Bytes joined;
    std::vector<bool> keys;
    for (const RecordedFrame& f : session->frames) {
        ASSERT_EQ(f.kind, RecordedFrame::Video);
        ASSERT_EQ(f.hevc, hevc);
        ASSERT_GE(annexb_startcode_len(f.data.data(), f.data.size()), 3);
        joined.insert(joined.end(), f.data.begin(), f.data.end());
        keys.push_back(f.key);
    }
    ASSERT_TRUE(testutil::write_file(out, joined));

    std::vector<std::string> expected = testutil::framemd5(src, "", &log);
    // Without this count, two failed decodes could both give empty lists and compare equal.
    ASSERT_EQ(expected.size(), size_t(c.video.frames)) << log;
    std::vector<std::string> got = testutil::framemd5(out, hevc ? "-f hevc" : "-f h264", &log);
    EXPECT_EQ(got, expected) << log;
    // Comparing whole vectors checks the number of flags as well as each position.
    EXPECT_EQ(keys, testutil::ffprobe_key_flags(src));
}

TEST(ChainRoundTrip, DecodesLikeTheSourceWithItsKeyFlags) {
    if (!testutil::have_tool("ffmpeg") || !testutil::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    auto fx = [](int gop, const char* params = "", const char* bsf = "") {
        testutil::VideoFixture v;
        v.frames = 12;
        v.gop = gop;
        v.encoderParams = params;
        v.bsf = bsf;
        return v;
    };
    const std::vector<Case> cases = {
        {"H.264 avcC, SEI before the IDR", Codec::H264, Source::Mp4Record, fx(5)},
        {"H.264 avcC, four slices, B-frames", Codec::H264, Source::Mp4Record, fx(4, "slices=4:bframes=2")},
        {"H.264 split parameter sets", Codec::H264, Source::Mp4SplitSets, fx(5)},
        {"H.264 Annex B, 3-byte start codes", Codec::H264, Source::AnnexB3Byte, fx(5)},
        {"H.264 Annex B with access-unit delimiters", Codec::H264, Source::AnnexB, fx(5, "", "h264_metadata=aud=insert")},
        {"H.264 length-prefixed with in-band parameter sets", Codec::H264, Source::LengthPrefixedInBand, fx(4)},
        {"H.265 hvcC", Codec::H265, Source::Mp4Record, fx(5)},
        {"H.265 hvcC, open GOP", Codec::H265, Source::Mp4Record, fx(6, "open-gop=1:keyint=6:min-keyint=6")},
        {"H.265 split parameter sets", Codec::H265, Source::Mp4SplitSets, fx(5)},
        {"H.265 Annex B, 3-byte start codes", Codec::H265, Source::AnnexB3Byte, fx(5)},
        {"H.265 length-prefixed with in-band parameter sets", Codec::H265, Source::LengthPrefixedInBand,
         fx(4, "repeat-headers=1")},
    };
    testutil::TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        // Adds the case name to every failure reported inside run_case.
        SCOPED_TRACE(c.name);
        run_case(c, dir, i++);
    }
}

}  // namespace
