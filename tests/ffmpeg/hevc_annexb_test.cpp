// The HEVC length-prefixed to start-code filter of our FFmpeg build: the
// stream's parameter sets go in front of a key frame only when the packet
// lacks its own, a length running past the packet keeps what came before
// it, and x265 streams made by Debian's ffmpeg (with and without in-band
// headers) decode to the same frames after the filter and after a remux to
// MPEG-TS (whose muxer inserts the filter itself).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "test_util.h"

using testutil::Bytes;

namespace {

// NAL units with the right header types (the filter never parses bodies).
const Bytes kVps = {0x40, 0x01, 0x0c, 0x01};
const Bytes kSps = {0x42, 0x01, 0x01, 0x02, 0x03};
const Bytes kPps = {0x44, 0x01, 0xc1};
const Bytes kIdr = {0x26, 0x01, 0xaf, 0x10, 0x20};    // IDR_W_RADL (19)
const Bytes kCra = {0x2a, 0x01, 0xaf, 0x30};          // CRA (21)
const Bytes kTrail = {0x02, 0x01, 0xd0, 0x11};        // TRAIL_R (1)
const Bytes kSei = {0x4e, 0x01, 0x05, 0x01, 0x80};    // prefix SEI (39)
const Bytes kEmpty = {};

Bytes start_coded(const Bytes& unit) { return testutil::concat({testutil::bytes({0, 0, 0, 1}), unit}); }

// hvcC record holding one VPS, SPS and PPS, lengths of `lengthSize` bytes.
Bytes hvcc(int lengthSize) {
    Bytes r(21, 0);
    r[0] = 1;
    r.push_back(static_cast<uint8_t>(0xfc | (lengthSize - 1)));
    r.push_back(3);
    for (const Bytes* u : {&kVps, &kSps, &kPps}) {
        r.push_back(static_cast<uint8_t>((*u)[0] >> 1));
        r.push_back(0);
        r.push_back(1);
        r.push_back(0);
        r.push_back(static_cast<uint8_t>(u->size()));
        r.insert(r.end(), u->begin(), u->end());
    }
    return r;
}

Bytes length_prefixed(const std::vector<Bytes>& units, int lengthSize) {
    Bytes out;
    for (const Bytes& u : units) {
        for (int i = lengthSize - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Warnings of the filter, captured from the library's log.
std::mutex gLogMutex;
std::string gLog;
void capture_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line(avcl, level, fmt, vl, line, sizeof line, &prefix);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog += line;
}

struct Bsf {
    AVBSFContext* ctx = nullptr;
    ~Bsf() { av_bsf_free(&ctx); }

    bool open(const Bytes& extradata) { return open_with(extradata.data(), static_cast<int>(extradata.size())); }
    bool open_with(const uint8_t* extradata, int size) {
        const AVBitStreamFilter* f = av_bsf_get_by_name("hevc_mp4toannexb");
        if (!f || av_bsf_alloc(f, &ctx) < 0) return false;
        ctx->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
        ctx->par_in->codec_id = AV_CODEC_ID_HEVC;
        if (size > 0) {
            ctx->par_in->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
            memcpy(ctx->par_in->extradata, extradata, size);
            ctx->par_in->extradata_size = size;
        }
        return av_bsf_init(ctx) == 0;
    }
    bool open_par(const AVCodecParameters* par, AVRational tb) {
        const AVBitStreamFilter* f = av_bsf_get_by_name("hevc_mp4toannexb");
        if (!f || av_bsf_alloc(f, &ctx) < 0) return false;
        avcodec_parameters_copy(ctx->par_in, par);
        ctx->time_base_in = tb;
        return av_bsf_init(ctx) == 0;
    }
    Bytes extradata_out() const {
        return Bytes(ctx->par_out->extradata, ctx->par_out->extradata + ctx->par_out->extradata_size);
    }

    // One packet in, one out; returns the filter's result.
    int filter(AVPacket* in, AVPacket* out) {
        int ret = av_bsf_send_packet(ctx, in);
        if (ret < 0) return ret;
        return av_bsf_receive_packet(ctx, out);
    }
};

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
    void set(const Bytes& data) {
        av_new_packet(p, static_cast<int>(data.size()));
        if (!data.empty()) memcpy(p->data, data.data(), data.size());
    }
    Bytes data() const { return Bytes(p->data, p->data + p->size); }
};

// ---- the rule on packets made by hand ------------------------------------

struct RuleCase {
    const char* name;
    std::vector<Bytes> units;
    int copyBefore;  // index of the unit the parameter sets go in front of; -1 none
};

std::vector<RuleCase> rule_cases() {
    return {
        {"VpsSpsPpsIdr", {kVps, kSps, kPps, kIdr}, -1},
        {"SpsPpsIdr", {kSps, kPps, kIdr}, 2},
        {"VpsPpsIdr", {kVps, kPps, kIdr}, 2},
        {"VpsSpsIdr", {kVps, kSps, kIdr}, 2},
        {"IdrFirst", {kIdr, kVps, kSps, kPps}, 0},
        {"SeiIdr", {kSei, kIdr}, 1},
        {"ParamsSeiCra", {kVps, kSps, kPps, kSei, kCra}, -1},
        {"OneCopyForTwoIrap", {kIdr, kCra}, 0},
        {"ParamsBetweenTwoIrap", {kIdr, kVps, kSps, kPps, kCra}, 0},
        {"NonIrap", {kTrail}, -1},
        {"ParamsOnNonIrap", {kVps, kSps, kPps, kTrail}, -1},
        {"EmptyUnitThenIdr", {kEmpty, kIdr}, 1},
    };
}

class HevcAnnexbRule : public ::testing::TestWithParam<std::tuple<RuleCase, int>> {};

TEST_P(HevcAnnexbRule, WritesParameterSetsOnlyWherePacketLacksThem) {
    const RuleCase& c = std::get<0>(GetParam());
    const int lengthSize = std::get<1>(GetParam());
    Bsf bsf;
    ASSERT_TRUE(bsf.open(hvcc(lengthSize)));
    const Bytes params = testutil::concat({start_coded(kVps), start_coded(kSps), start_coded(kPps)});
    ASSERT_EQ(testutil::hex(bsf.extradata_out()), testutil::hex(params));

    Bytes expected;
    for (size_t i = 0; i < c.units.size(); ++i) {
        if (static_cast<int>(i) == c.copyBefore) expected = testutil::concat({expected, params});
        expected = testutil::concat({expected, start_coded(c.units[i])});
    }
    Packet in, out;
    in.set(length_prefixed(c.units, lengthSize));
    in.p->pts = 900;
    in.p->dts = 600;
    in.p->flags = AV_PKT_FLAG_KEY;
    ASSERT_EQ(bsf.filter(in.p, out.p), 0);
    EXPECT_EQ(testutil::hex(out.data()), testutil::hex(expected));
    EXPECT_EQ(out.p->pts, 900);
    EXPECT_EQ(out.p->dts, 600);
}

INSTANTIATE_TEST_SUITE_P(Cases, HevcAnnexbRule, ::testing::Combine(::testing::ValuesIn(rule_cases()), ::testing::Values(4, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<RuleCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_Length" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A second length claiming more than is left: the first unit comes out with
// the input's timestamps, flags and side data, the rest is dropped, and the
// filter says so; the packet still counts as filtered.
TEST(HevcAnnexbFilter, OverrunningLengthKeepsUnitsWrittenAndProperties) {
    Bsf bsf;
    ASSERT_TRUE(bsf.open(hvcc(4)));
    Bytes data = length_prefixed({kVps, kSps, kPps, kIdr}, 4);
    data = testutil::concat({data, testutil::bytes({0, 0, 0x03, 0xe8, 0x02, 0x01, 0x55})});  // 1000 claimed, 3 left

    Packet in, out;
    in.set(data);
    in.p->pts = 3000;
    in.p->dts = 2000;
    in.p->duration = 40;
    in.p->flags = AV_PKT_FLAG_KEY;
    uint8_t* side = av_packet_new_side_data(in.p, AV_PKT_DATA_SKIP_SAMPLES, 10);
    ASSERT_NE(side, nullptr);
    memset(side, 0x5a, 10);

    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
    }
    av_log_set_callback(capture_log);
    const int ret = bsf.filter(in.p, out.p);
    av_log_set_callback(av_log_default_callback);

    ASSERT_EQ(ret, 0);
    const Bytes expected =
        testutil::concat({start_coded(kVps), start_coded(kSps), start_coded(kPps), start_coded(kIdr)});
    EXPECT_EQ(testutil::hex(out.data()), testutil::hex(expected));
    EXPECT_EQ(out.p->pts, 3000);
    EXPECT_EQ(out.p->dts, 2000);
    EXPECT_EQ(out.p->duration, 40);
    EXPECT_EQ(out.p->flags & AV_PKT_FLAG_KEY, AV_PKT_FLAG_KEY);
    int sideSize = 0;
    const uint8_t* outSide = av_packet_get_side_data(out.p, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
    ASSERT_NE(outSide, nullptr);
    EXPECT_EQ(sideSize, 10);
    EXPECT_EQ(outSide[9], 0x5a);
    std::lock_guard<std::mutex> lock(gLogMutex);
    EXPECT_NE(gLog.find("hevc nalu size error 1000 3 \n"), std::string::npos) << gLog;
}

// Malformed packets the filter refuses (the library's tests, kept): a length
// field cut short, and a first length that runs past the packet (nothing
// written yet: an empty packet with the input's timestamps).
TEST(HevcAnnexbFilter, CutLengthFieldIsInvalidAndFirstOverrunGivesEmptyPacket) {
    {
        Bsf bsf;
        ASSERT_TRUE(bsf.open(hvcc(4)));
        Packet in, out;
        in.set(testutil::concat({length_prefixed({kIdr}, 4), testutil::bytes({0, 0})}));
        EXPECT_EQ(bsf.filter(in.p, out.p), AVERROR_INVALIDDATA);
    }
    {
        Bsf bsf;
        ASSERT_TRUE(bsf.open(hvcc(4)));
        Packet in, out;
        in.set(testutil::bytes({0, 0, 0, 9, 0x26, 0x01}));
        in.p->pts = 77;
        av_log_set_level(AV_LOG_QUIET);
        EXPECT_EQ(bsf.filter(in.p, out.p), 0);
        av_log_set_level(AV_LOG_INFO);
        EXPECT_EQ(out.p->size, 0);
        EXPECT_EQ(out.p->pts, 77);
    }
}

// An hvcC record whose arrays or units run past its bytes is refused when
// the filter starts (the reader would otherwise allocate what the counts
// claim, gigabytes for a few bytes, or copy bytes never written).
TEST(HevcAnnexbFilter, RecordRunningPastItsBytesIsRefused) {
    Bytes cut = hvcc(4);
    cut.pop_back();
    Bytes hostile(21, 0x1a);
    hostile.push_back(0xa2);  // length size 3, then 162 arrays
    hostile.push_back(0xa2);
    for (int i = 0; i < 8; ++i) hostile.push_back(0xa2);  // 41634 units of 41634 bytes each
    Bytes noArrays(21, 0);
    noArrays.push_back(0xff);
    noArrays.push_back(1);  // one array declared, none there
    const struct {
        const char* name;
        Bytes record;
    } cases[] = {{"CutLastUnit", cut}, {"HugeCounts", hostile}, {"MissingArray", noArrays}};
    av_log_set_level(AV_LOG_QUIET);
    for (const auto& c : cases) {
        const AVBitStreamFilter* f = av_bsf_get_by_name("hevc_mp4toannexb");
        AVBSFContext* ctx = nullptr;
        ASSERT_EQ(av_bsf_alloc(f, &ctx), 0);
        ctx->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
        ctx->par_in->codec_id = AV_CODEC_ID_HEVC;
        ctx->par_in->extradata = static_cast<uint8_t*>(av_mallocz(c.record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ctx->par_in->extradata, c.record.data(), c.record.size());
        ctx->par_in->extradata_size = static_cast<int>(c.record.size());
        EXPECT_EQ(av_bsf_init(ctx), AVERROR_INVALIDDATA) << c.name;
        av_bsf_free(&ctx);
    }
    av_log_set_level(AV_LOG_INFO);
}

// Without an hvcC record (Annex-B extradata, or none) packets pass unchanged.
TEST(HevcAnnexbFilter, UnparsedExtradataPassesPacketsThrough) {
    const Bytes annexbExtradata = testutil::concat({start_coded(kVps), start_coded(kSps), start_coded(kPps)});
    for (const Bytes& extradata : {annexbExtradata, Bytes{}}) {
        Bsf bsf;
        ASSERT_TRUE(bsf.open(extradata));
        Packet in, out;
        const Bytes data = testutil::concat({start_coded(kIdr), testutil::bytes({0, 0, 0, 0x30})});
        in.set(data);
        ASSERT_EQ(bsf.filter(in.p, out.p), 0);
        EXPECT_EQ(testutil::hex(out.data()), testutil::hex(data));
    }
}

// ---- x265 streams from Debian's ffmpeg -----------------------------------

int count_type(const Bytes& annexb, int type) {
    int n = 0;
    for (const testutil::NalUnit& u : testutil::split_nal_units(annexb)) {
        if (u.size && testutil::nal_type(testutil::Codec::H265, u.data) == type) ++n;
    }
    return n;
}

struct X265Case {
    const char* name;
    bool repeatHeaders;
};

class HevcAnnexbX265 : public ::testing::TestWithParam<X265Case> {
protected:
    void SetUp() override {
        testutil::VideoFixture v;
        v.frames = 20;
        v.gop = 5;
        v.encoderParams = std::string("repeat-headers=") + (GetParam().repeatHeaders ? "1" : "0") + ":keyint=5:min-keyint=5:scenecut=0";
        src_ = dir_.file("src.mp4");
        std::string log;
        ASSERT_TRUE(testutil::make_h265_fixture(src_, v, &log)) << log;
    }
    testutil::TempDir dir_{"zrvk-hevc-bsf"};
    std::string src_;
};

// Every key frame carries exactly one VPS, SPS and PPS after the filter:
// the copy of the record where x265 left them out, its own where it put
// them in. The start-code stream decodes (Debian's ffmpeg) to the same
// frames as the source.
TEST_P(HevcAnnexbX265, OneParameterSetCopyPerKeyFrameAndSameFrames) {
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, src_.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(vi, 0);
    Bsf bsf;
    ASSERT_TRUE(bsf.open_par(fmt->streams[vi]->codecpar, fmt->streams[vi]->time_base));

    Bytes stream;
    int keys = 0, inBandKeys = 0;
    Packet pkt, out;
    while (av_read_frame(fmt, pkt.p) >= 0) {
        if (pkt.p->stream_index != vi) {
            av_packet_unref(pkt.p);
            continue;
        }
        const bool key = pkt.p->flags & AV_PKT_FLAG_KEY;
        ASSERT_EQ(bsf.filter(pkt.p, out.p), 0);
        const Bytes o = out.data();
        const int vps = count_type(o, 32), sps = count_type(o, 33), pps = count_type(o, 34);
        if (key) {
            ++keys;
            EXPECT_EQ(vps, 1) << "key frame " << keys;
            EXPECT_EQ(sps, 1) << "key frame " << keys;
            EXPECT_EQ(pps, 1) << "key frame " << keys;
            // x265's own sets, when present, are the ones that remain (in front).
            if (GetParam().repeatHeaders && o.size() >= 5 && testutil::nal_type(testutil::Codec::H265, &o[4]) == 32)
                ++inBandKeys;
        } else {
            EXPECT_EQ(vps + sps + pps, 0);
        }
        stream = testutil::concat({stream, o});
        av_packet_unref(out.p);
    }
    avformat_close_input(&fmt);
    EXPECT_EQ(keys, 4);
    if (GetParam().repeatHeaders) {
        EXPECT_EQ(inBandKeys, keys);
    }

    const std::string raw = dir_.file("out.hevc");
    ASSERT_TRUE(testutil::write_file(raw, stream));
    const std::vector<std::string> want = testutil::video_framemd5(src_);
    ASSERT_EQ(want.size(), 20u);
    EXPECT_EQ(testutil::framemd5(raw, "-f hevc"), want);
}

// Remuxed to MPEG-TS by our library (the TS muxer adds the filter), then
// read back by Debian's ffmpeg: one parameter-set copy per key frame, the
// same frames.
TEST_P(HevcAnnexbX265, RemuxToTsHasOneCopyPerKeyFrame) {
    AVFormatContext* in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, src_.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    const int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(vi, 0);
    const std::string ts = dir_.file("out.ts");
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mpegts", ts.c_str()), 0);
    AVStream* os = avformat_new_stream(out, nullptr);
    ASSERT_NE(os, nullptr);
    ASSERT_GE(avcodec_parameters_copy(os->codecpar, in->streams[vi]->codecpar), 0);
    os->codecpar->codec_tag = 0;
    os->time_base = in->streams[vi]->time_base;
    ASSERT_GE(avio_open(&out->pb, ts.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    Packet pkt;
    while (av_read_frame(in, pkt.p) >= 0) {
        if (pkt.p->stream_index == vi) {
            pkt.p->stream_index = 0;
            av_packet_rescale_ts(pkt.p, in->streams[vi]->time_base, os->time_base);
            ASSERT_GE(av_interleaved_write_frame(out, pkt.p), 0);
        }
        av_packet_unref(pkt.p);
    }
    ASSERT_GE(av_write_trailer(out), 0);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);

    const std::string raw = dir_.file("from_ts.hevc");
    std::string log;
    ASSERT_TRUE(testutil::run_ffmpeg("-i " + testutil::shell_quote(ts) + " -map 0:v -c copy -f hevc " +
                                         testutil::shell_quote(raw),
                                     &log))
        << log;
    const Bytes es = testutil::read_file(raw);
    int keys = 0;
    for (const Bytes& au : testutil::split_access_units(es, testutil::Codec::H265)) {
        const bool irap = [&] {
            for (const testutil::NalUnit& u : testutil::split_nal_units(au)) {
                const int t = testutil::nal_type(testutil::Codec::H265, u.data);
                if (t >= 16 && t <= 23) return true;
            }
            return false;
        }();
        if (irap) ++keys;
        EXPECT_EQ(count_type(au, 32), irap ? 1 : 0);
        EXPECT_EQ(count_type(au, 33), irap ? 1 : 0);
        EXPECT_EQ(count_type(au, 34), irap ? 1 : 0);
    }
    EXPECT_EQ(keys, 4);
    const std::vector<std::string> want = testutil::video_framemd5(src_);
    ASSERT_EQ(want.size(), 20u);
    EXPECT_EQ(testutil::video_framemd5(ts), want);
}

INSTANTIATE_TEST_SUITE_P(Clips, HevcAnnexbX265,
                         ::testing::Values(X265Case{"HeadersInBand", true}, X265Case{"HeadersInRecordOnly", false}),
                         [](const ::testing::TestParamInfo<X265Case>& info) { return std::string(info.param.name); });

}  // namespace
