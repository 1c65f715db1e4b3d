// The decrypting demuxers end to end: clear media made by Debian's ffmpeg
// (H.265 in FLV by our FLV writer) is encrypted by the fixture tool, whose
// key stream is libcrypto's, then read back by the project's FFmpeg with the
// keys. Its packets must equal what the stock FFmpeg reads from the clear
// source, and zrvk-media's clear copy must decode, frame for frame, as the
// clear source does in Debian's ffmpeg. Without keys, the demuxers must hand
// out exactly what a stock 4.3 build does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "demux_corpus.h"
#include "flv_reader.h"
#include "nginx_fixture.h"
#include "test_util.h"

namespace {

using corpus::KeySet;
using corpus::Source;
using testutil::shell_quote;

std::string label(Source s, const KeySet& k) { return std::string(corpus::name(s)) + "_" + k.name; }

// An encrypted copy of source `s` for key set `k`, in a folder of its own
// (an HLS playlist keeps its segment names). Returns the path of the copy
// and the key file beside it.
struct Encrypted {
    std::string path, keyFile;
};

bool encrypt(Source s, const KeySet& k, Encrypted& e, std::string* log) {
    corpus::Corpus& c = corpus::shared();
    const std::string clear = c.clear(s, log);
    if (clear.empty()) return false;
    const std::string dir = c.dir().file("enc_" + label(s, k));
    ::mkdir(dir.c_str(), 0700);
    e.keyFile = dir + "/keys.txt";
    e.path = dir + "/stream." + corpus::ext(s);
    if (!corpus::write_key_file(e.keyFile, k)) {
        *log = "cannot write the key file";
        return false;
    }
    const testutil::CommandResult r = corpus::run(shell_quote(corpus::encryptor()) + " --key-file " +
                                                  shell_quote(e.keyFile) + " " + shell_quote(clear) + " " +
                                                  shell_quote(e.path));
    *log = r.err;
    return r.exitCode == 0;
}

// Output of a packet dump; keyFile "" reads without keys.
testutil::CommandResult dump(const std::string& input, const std::string& keyFile, bool pristine = false,
                             int logLevel = -1) {
    std::string cmd = shell_quote(corpus::dumper(pristine));
    if (!keyFile.empty()) cmd += " --key-file " + shell_quote(keyFile);
    if (logLevel >= 0) cmd += " --loglevel " + std::to_string(logLevel);
    return corpus::run(cmd + " " + shell_quote(input));
}

// Packets the dump marks corrupt (AV_PKT_FLAG_CORRUPT, 2).
int corrupt_packets(const std::string& dumpText) {
    int n = 0;
    size_t pos = 0;
    while ((pos = dumpText.find(" flags ", pos)) != std::string::npos) {
        pos += 7;
        if (std::atoi(dumpText.c_str() + pos) & 2) ++n;
    }
    return n;
}

// Where the clear packets come from: the stock FFmpeg reads every clear
// source except H.265 under FLV codec id 12, which only ours knows.
testutil::CommandResult clear_dump(Source s, const std::string& clear) {
    return dump(clear, "", s != Source::FlvHevcAac);
}

// md5 of each packet of one kind of stream ("v"/"a") as Debian's ffprobe reads them.
std::vector<std::string> ffprobe_packet_md5(const std::string& path, const char* kind) {
    const testutil::CommandResult r =
        corpus::run("ffprobe -v error -select_streams " + std::string(kind) +
                    " -show_entries packet=data_hash -show_data_hash md5 -of csv=p=0 " + shell_quote(path));
    std::vector<std::string> out;
    size_t pos = 0;
    while (r.exitCode == 0 && pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        if (nl == std::string::npos) nl = r.out.size();
        if (nl > pos) out.push_back(r.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

struct Case {
    Source source;
    KeySet (*keys)();
};

std::string case_name(const testing::TestParamInfo<Case>& i) { return label(i.param.source, i.param.keys()); }
void PrintTo(const Case& c, std::ostream* os) { *os << label(c.source, c.keys()); }

// Which key sets each container carries: MP4 knows only the per-NAL scheme.
std::vector<Case> corpus_cases() {
    std::vector<Case> out;
    const Source all[] = {Source::FlvH264Aac, Source::FlvH264Mp3, Source::FlvHevcAac, Source::Mp4H264Aac,
                          Source::Mp4HevcAac, Source::TsH264Aac,  Source::TsHevcAac,  Source::HlsH264Aac};
    for (Source s : all) {
        if (s == Source::Mp4H264Aac || s == Source::Mp4HevcAac) {
            out.push_back({s, corpus::parin});
            continue;
        }
        out.push_back({s, corpus::vesk64});
        out.push_back({s, corpus::parin});
        out.push_back({s, corpus::both});
    }
    // Keys without their own nonce: one fixed nonce and counter for every frame.
    out.push_back({Source::FlvH264Aac, corpus::vesk32});
    out.push_back({Source::TsHevcAac, corpus::vesk32});
    return out;
}

class DemuxCorpusTest : public testing::TestWithParam<Case> {};

TEST_P(DemuxCorpusTest, DecryptedPacketsEqualTheClearSource) {
    const Source s = GetParam().source;
    const KeySet k = GetParam().keys();
    std::string log;
    Encrypted e;
    ASSERT_TRUE(encrypt(s, k, e, &log)) << log;
    const std::string clear = corpus::shared().clear(s, &log);

    const testutil::CommandResult ref = clear_dump(s, clear);
    ASSERT_EQ(ref.exitCode, 0) << ref.out << ref.err;
    const testutil::CommandResult ours = dump(e.path, e.keyFile);
    ASSERT_EQ(ours.exitCode, 0) << ours.out << ours.err;
    const testutil::CommandResult locked = dump(e.path, "");
    ASSERT_EQ(locked.exitCode, 0) << locked.out << locked.err;

    // The frame scheme leaves audio other than AAC alone.
    const bool audioEncrypted = !(k.parin.empty() && s == Source::FlvH264Mp3);
    for (const char* kind : {"video", "audio"}) {
        SCOPED_TRACE(kind);
        const auto want = corpus::packet_md5(ref.out, kind);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(corpus::packet_md5(ours.out, kind), want);
        // The fixture really is encrypted: without keys the packets differ.
        if (kind[0] == 'v' || audioEncrypted)
            EXPECT_NE(corpus::packet_md5(locked.out, kind), want);
        else
            EXPECT_EQ(corpus::packet_md5(locked.out, kind), want);
    }
    EXPECT_EQ(corrupt_packets(ours.out), 0);
}

TEST_P(DemuxCorpusTest, RemuxedCopyDecodesAsTheClearSource) {
    const Source s = GetParam().source;
    const KeySet k = GetParam().keys();
    std::string log;
    Encrypted e;
    ASSERT_TRUE(encrypt(s, k, e, &log)) << log;
    corpus::Corpus& c = corpus::shared();
    const std::string clear = c.clear(s, &log);

    const std::string out = e.path.substr(0, e.path.rfind('/')) + "/clear." + corpus::clear_ext(s);
    const testutil::CommandResult r = corpus::run(shell_quote(corpus::media_tool()) + " remux --key-file " +
                                                  shell_quote(e.keyFile) + " " + shell_quote(e.path) + " " +
                                                  shell_quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // H.265 under codec id 12 is unknown to Debian's ffmpeg: its frames are
    // those of the elementary stream our FLV writer was fed.
    const std::string videoRef = s == Source::FlvHevcAac ? c.hevc_elementary() : clear;
    const auto video = corpus::stream_md5(videoRef, "v");
    const auto audio = corpus::stream_md5(clear, "a");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(corpus::stream_md5(out, "v"), video);
    EXPECT_EQ(corpus::stream_md5(out, "a"), audio);
}

// Key texts appear neither in the demuxers' logs at the most verbose level
// nor in zrvk-media's output.
class KeyLogTest : public DemuxCorpusTest {};

TEST_P(KeyLogTest, KeyTextsStayOutOfTheLogs) {
    const Source s = GetParam().source;
    const KeySet k = GetParam().keys();
    std::string log;
    Encrypted e;
    ASSERT_TRUE(encrypt(s, k, e, &log)) << log;
    const testutil::CommandResult d = dump(e.path, e.keyFile, false, 56 /* AV_LOG_TRACE */);
    ASSERT_EQ(d.exitCode, 0) << d.err;
    const std::string out = e.path.substr(0, e.path.rfind('/')) + "/logged." + corpus::clear_ext(s);
    const testutil::CommandResult m = corpus::run(shell_quote(corpus::media_tool()) + " remux --loglevel trace " +
                                                  "--key-file " + shell_quote(e.keyFile) + " " + shell_quote(e.path) +
                                                  " " + shell_quote(out));
    ASSERT_EQ(m.exitCode, 0) << m.err;
    ASSERT_FALSE(d.err.empty());  // the trace level really logged
    for (const std::string& key : {k.vesk, k.parin}) {
        if (key.empty()) continue;
        for (const std::string& text : {d.out + d.err, m.out + m.err}) {
            EXPECT_EQ(text.find(key.substr(0, 32)), std::string::npos);
            EXPECT_EQ(text.find(key.substr(key.size() - 16)), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, DemuxCorpusTest, testing::ValuesIn(corpus_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Corpus, KeyLogTest,
                         testing::Values(Case{Source::FlvHevcAac, corpus::both}, Case{Source::Mp4H264Aac, corpus::parin},
                                         Case{Source::TsH264Aac, corpus::both}, Case{Source::HlsH264Aac, corpus::both}),
                         case_name);

// Without keys our demuxers hand out what the stock 4.3 build does: the
// same streams, extradata, timestamps, flags, data and side data, packet for
// packet; for the clear sources and for encrypted ones.
class StockBehaviourTest : public testing::TestWithParam<Source> {};

TEST_P(StockBehaviourTest, WithoutKeysEqualsStockFfmpeg) {
    const Source s = GetParam();
    std::string log;
    const std::string clear = corpus::shared().clear(s, &log);
    ASSERT_FALSE(clear.empty()) << log;
    Encrypted e;
    ASSERT_TRUE(encrypt(s, s == Source::Mp4H264Aac || s == Source::Mp4HevcAac ? corpus::parin() : corpus::both(), e,
                        &log))
        << log;
    for (const std::string& input : {clear, e.path}) {
        SCOPED_TRACE(input);
        const testutil::CommandResult stock = dump(input, "", true);
        const testutil::CommandResult ours = dump(input, "");
        ASSERT_EQ(stock.exitCode, 0) << stock.err;
        ASSERT_EQ(ours.exitCode, 0) << ours.err;
        EXPECT_GT(ours.out.size(), 1000u);
        EXPECT_EQ(ours.out, stock.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, StockBehaviourTest,
                         testing::Values(Source::FlvH264Aac, Source::FlvH264Mp3, Source::Mp4H264Aac,
                                         Source::Mp4HevcAac, Source::TsH264Aac, Source::TsHevcAac,
                                         Source::HlsH264Aac),
                         [](const testing::TestParamInfo<Source>& i) { return std::string(corpus::name(i.param)); });

// A key text of fewer than 32 characters is refused when the demuxer opens
// (HLS: before it opens a segment), naming the option but never the text.
struct ShortKeyCase {
    Source source;
    const char* option;
};

class ShortKeyTest : public testing::TestWithParam<ShortKeyCase> {};

TEST_P(ShortKeyTest, IsRefusedNamingTheOption) {
    const ShortKeyCase p = GetParam();
    std::string log;
    const std::string clear = corpus::shared().clear(p.source, &log);
    ASSERT_FALSE(clear.empty()) << log;
    const std::string text = "short-key-of-31-characters-long";  // 31
    ASSERT_EQ(text.size(), 31u);
    const std::string keyFile = corpus::shared().dir().file(std::string("short_") + p.option + ".txt");
    ASSERT_TRUE(testutil::write_text(keyFile, std::string(p.option) + "=" + text + "\n"));

    const testutil::CommandResult d = dump(clear, keyFile, false, 32 /* AV_LOG_INFO */);
    EXPECT_NE(d.exitCode, 0);
    EXPECT_NE(d.out.find("open failed"), std::string::npos) << d.out;
    EXPECT_NE(d.err.find(std::string(p.option) + " must be at least 32 characters long"), std::string::npos) << d.err;
    EXPECT_EQ((d.out + d.err).find(text), std::string::npos);

    const testutil::CommandResult m =
        corpus::run(shell_quote(corpus::media_tool()) + " remux --key-file " + shell_quote(keyFile) + " " +
                    shell_quote(clear) + " " + shell_quote(corpus::shared().dir().file("short_out.ts")));
    EXPECT_NE(m.exitCode, 0);
    EXPECT_EQ((m.out + m.err).find(text), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Demuxers, ShortKeyTest,
                         testing::Values(ShortKeyCase{Source::FlvH264Aac, "decryption_key_vesk"},
                                         ShortKeyCase{Source::FlvH264Aac, "decryption_key_parin"},
                                         ShortKeyCase{Source::Mp4H264Aac, "decryption_key_parin"},
                                         ShortKeyCase{Source::TsH264Aac, "decryption_key_vesk"},
                                         ShortKeyCase{Source::TsH264Aac, "decryption_key_parin"},
                                         ShortKeyCase{Source::HlsH264Aac, "decryption_key_vesk"},
                                         ShortKeyCase{Source::HlsH264Aac, "decryption_key_parin"}),
                         [](const testing::TestParamInfo<ShortKeyCase>& i) {
                             return std::string(corpus::name(i.param.source)) + "_" +
                                    (i.param.option[15] == 'v' ? "vesk" : "parin");
                         });

// H.265 under FLV codec id 12: our FLV writer's file (checked with the
// tests' FLV reader) is read as HEVC with the hvcC of its sequence header as
// extradata and composition times applied, and no packet carries
// new-extradata side data.
TEST(FlvHevc, CodecId12IsReadAsHevc) {
    std::string log;
    const std::string clear = corpus::shared().clear(Source::FlvHevcAac, &log);
    ASSERT_FALSE(clear.empty()) << log;

    flvreader::File f;
    ASSERT_TRUE(flvreader::read_file(clear, f, &log)) << log;
    int videoTags = 0;
    testutil::Bytes hvcc;
    for (const auto& t : f.tags) {
        flvreader::VideoTag v;
        if (t.type != 9 || !flvreader::parse_video(t, v)) continue;
        ASSERT_EQ(v.codecId, 12);
        ++videoTags;
        if (v.packetType == 0 && hvcc.empty()) hvcc.assign(v.payload, v.payload + v.payloadSize);
    }
    ASSERT_GT(videoTags, 10);
    ASSERT_GE(hvcc.size(), 23u);

    const testutil::CommandResult d = dump(clear, "");
    ASSERT_EQ(d.exitCode, 0) << d.err;
    EXPECT_NE(d.out.find("stream 0 video hevc tb 1/1000 extradata " + std::to_string(hvcc.size())), std::string::npos)
        << d.out;
    EXPECT_EQ(d.out.find(" side "), std::string::npos) << d.out;
    EXPECT_EQ(int(corpus::packet_md5(d.out, "video").size()), videoTags - 1);  // all but the sequence header
}

// Live: Debian's ffmpeg pushes the encrypted FLV (both keys) to nginx-rtmp
// in real time, three times over; zrvk-media joins the stream with the keys
// and writes a clear copy. nginx starts a player's video at a key frame; the
// copy's packets, as Debian's ffprobe reads them, must be a run of the clear
// source's. (Decoded frames would depend on where the copy starts and ends:
// B-frames cut off from their references, AAC noise substitution carrying
// state from frame to frame; the file tests compare decoded frames.)
TEST(LiveRtmp, EncryptedPushIsReadClear) {
    testutil::NginxRtmpServer::Options options;
    options.record = false;
    options.extraAppConfig = "wait_key on;";
    testutil::NginxRtmpServer server(options);
    ASSERT_TRUE(server.Start()) << server.last_error();
    std::string log;
    Encrypted e;
    ASSERT_TRUE(encrypt(Source::FlvH264Aac, corpus::both(), e, &log)) << log;
    const std::string clear = corpus::shared().clear(Source::FlvH264Aac, &log);
    const std::string url = server.url("crypt");
    const std::string out = corpus::shared().dir().file("live_clear.flv");

    testutil::CommandResult pusher;
    std::thread t([&] {
        pusher = corpus::run("ffmpeg -hide_banner -nostdin -v error -re -stream_loop 2 -i " + shell_quote(e.path) +
                                 " -c copy -f flv " + shell_quote(url),
                             30000);
    });
    // The reader joins once the push is published: until then nginx answers
    // "No such stream", so try again for a while.
    testutil::CommandResult reader;
    for (int attempt = 0; attempt < 40; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        reader = corpus::run(shell_quote(corpus::media_tool()) + " remux --duration 2 --key-file " +
                                 shell_quote(e.keyFile) + " " + shell_quote(url) + " " + shell_quote(out),
                             30000);
        if (reader.exitCode == 0 || reader.err.find("No such stream") == std::string::npos) break;
    }
    t.join();
    ASSERT_EQ(pusher.exitCode, 0) << pusher.err;
    ASSERT_EQ(reader.exitCode, 0) << reader.err;

    for (const char* kind : {"v", "a"}) {
        SCOPED_TRACE(kind);
        const auto once = ffprobe_packet_md5(clear, kind);
        std::vector<std::string> want;
        for (int i = 0; i < 3; ++i) want.insert(want.end(), once.begin(), once.end());
        const auto got = ffprobe_packet_md5(out, kind);
        ASSERT_GE(got.size(), once.size() / 2);
        EXPECT_NE(std::search(want.begin(), want.end(), got.begin(), got.end()), want.end())
            << "the live copy is not a run of the clear source";
    }
}

// Both schemes walk video by 4-byte length fields. An H.264 stream whose
// avcC declares 2-byte fields keeps its video packets as they are (one
// warning per demuxer) instead of having the wrong bytes "decrypted".
class ShortLengthFieldsTest : public testing::TestWithParam<KeySet (*)()> {};

TEST_P(ShortLengthFieldsTest, VideoIsLeftAloneWithOneWarning) {
    std::string log;
    const std::string clear = corpus::shared().clear(Source::FlvH264Aac, &log);
    ASSERT_FALSE(clear.empty()) << log;
    flvreader::File f;
    ASSERT_TRUE(flvreader::read_file(clear, f, &log)) << log;
    int rewritten = 0;
    for (auto& t : f.tags) {
        flvreader::VideoTag v;
        if (t.type != 9 || !flvreader::parse_video(t, v) || v.codecId != 7) continue;
        const size_t head = size_t(v.payload - t.body.data());
        testutil::Bytes p(v.payload, v.payload + v.payloadSize);
        if (v.packetType == 0) {
            ASSERT_GE(p.size(), 7u);
            p[4] = uint8_t((p[4] & 0xFC) | 1);  // lengthSizeMinusOne 1
        } else if (v.packetType == 1) {
            testutil::Bytes two;
            for (size_t pos = 0; pos + 4 <= p.size();) {
                const size_t n = (size_t(p[pos]) << 24) | (size_t(p[pos + 1]) << 16) | (size_t(p[pos + 2]) << 8) | p[pos + 3];
                ASSERT_LE(pos + 4 + n, p.size());
                ASSERT_LT(n, 65536u);
                two.push_back(uint8_t(n >> 8));
                two.push_back(uint8_t(n));
                two.insert(two.end(), p.begin() + long(pos + 4), p.begin() + long(pos + 4 + n));
                pos += 4 + n;
            }
            p.swap(two);
            ++rewritten;
        }
        t.body.resize(head);
        t.body.insert(t.body.end(), p.begin(), p.end());
    }
    ASSERT_GT(rewritten, 10);
    const KeySet k = GetParam()();
    const std::string path = corpus::shared().dir().file(std::string("two_byte_lengths_") + k.name + ".flv");
    ASSERT_TRUE(testutil::write_file(path, flvreader::file_bytes(f)));
    const std::string keyFile = corpus::shared().dir().file(std::string("two_byte_keys_") + k.name + ".txt");
    ASSERT_TRUE(corpus::write_key_file(keyFile, k));

    const testutil::CommandResult stock = dump(path, "", true);
    const testutil::CommandResult ours = dump(path, keyFile, false, 24 /* AV_LOG_WARNING */);
    ASSERT_EQ(stock.exitCode, 0) << stock.err;
    ASSERT_EQ(ours.exitCode, 0) << ours.err;
    EXPECT_EQ(corpus::packet_md5(ours.out, "video"), corpus::packet_md5(stock.out, "video"));
    const std::string warning = "NAL length fields of 2 bytes, not 4: video packets are left encrypted";
    const size_t at = ours.err.find(warning);
    ASSERT_NE(at, std::string::npos) << ours.err;
    EXPECT_EQ(ours.err.find(warning, at + 1), std::string::npos) << "warned more than once";
}

INSTANTIATE_TEST_SUITE_P(Keys, ShortLengthFieldsTest, testing::Values(corpus::parin, corpus::vesk64),
                         [](const testing::TestParamInfo<KeySet (*)()>& i) { return std::string(i.param().name); });

// zrvk-media takes its keys from the environment when no key file is given
// (set here in the test process, so no command line carries them), and a
// key file with a line it does not know is refused naming the line only.
TEST(MediaToolKeys, FromTheEnvironment) {
    std::string log;
    Encrypted e;
    ASSERT_TRUE(encrypt(Source::TsH264Aac, corpus::both(), e, &log)) << log;
    const std::string clear = corpus::shared().clear(Source::TsH264Aac, &log);
    const std::string out = corpus::shared().dir().file("env_clear.ts");
    ASSERT_EQ(::setenv("ZRVK_DECRYPTION_KEY_VESK", corpus::kVesk64.c_str(), 1), 0);
    ASSERT_EQ(::setenv("ZRVK_DECRYPTION_KEY_PARIN", corpus::kParin.c_str(), 1), 0);
    const testutil::CommandResult r =
        corpus::run(shell_quote(corpus::media_tool()) + " remux " + shell_quote(e.path) + " " + shell_quote(out));
    ::unsetenv("ZRVK_DECRYPTION_KEY_VESK");
    ::unsetenv("ZRVK_DECRYPTION_KEY_PARIN");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("keys decryption_key_vesk, decryption_key_parin from the environment"), std::string::npos)
        << r.err;
    EXPECT_EQ((r.out + r.err).find(corpus::kParin.substr(0, 32)), std::string::npos);
    EXPECT_EQ((r.out + r.err).find(corpus::kVesk64.substr(0, 32)), std::string::npos);
    EXPECT_EQ(corpus::stream_md5(out, "v"), corpus::stream_md5(clear, "v"));
}

TEST(MediaToolKeys, UnknownKeyFileLineIsRefusedWithoutItsText) {
    std::string log;
    const std::string clear = corpus::shared().clear(Source::FlvH264Aac, &log);
    ASSERT_FALSE(clear.empty()) << log;
    const std::string keyFile = corpus::shared().dir().file("misspelt_keys.txt");
    ASSERT_TRUE(testutil::write_text(keyFile, "# keys\ndecryption_key_parni=" + corpus::kParin + "\n"));
    const testutil::CommandResult r =
        corpus::run(shell_quote(corpus::media_tool()) + " remux --key-file " + shell_quote(keyFile) + " " +
                    shell_quote(clear) + " " + shell_quote(corpus::shared().dir().file("misspelt.flv")));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(corpus::kParin.substr(0, 16)), std::string::npos) << r.err;
}

}  // namespace
