// CombineEncoder wiring and FakeEncoder behaviour on hand-made frames:
// typed contexts, parameter-set handling, refusal of broken frames, audio.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain_harness.h"
#include "encoder/CombineEncoder.h"
#include "encoder/FakeEncoder.h"
#include "test_util.h"

using testutil::Bytes;

namespace {

// Appends its tag to the data and hands it on with its own context.
class TagStage : public IEncoder {
public:
    // The defaults give a stage that initialises successfully and has no extra data. An extra of
    // -1 means no answer, so the chain's search moves on to the next stage.
    explicit TagStage(uint8_t tag, bool initOk = true, int extra = -1) : m_tag(tag), m_initOk(initOk), m_extra(extra) {}
    bool initialize(const media_settings_t*) override {
        ++initCalls;
        return m_initOk;
    }
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override {
        // The input is copied before the tag is appended, so the caller's buffer keeps its length
        // and content. The copy lives only until add returns, so a receiver that wants the bytes
        // later has to copy them itself.
        Bytes b(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        b.push_back(m_tag);
        // The receiver's result becomes the result of add, so a refusal at the end of the chain
        // travels back through each TagStage to the first caller. Both timestamps grow by one per
        // stage, but Sink ignores them.
        return output(b.data(), int32_t(b.size()), pts + 1, dts + 1, m_context);
    }
    void finish() override { ++finishCalls; }
    int get_extra(uint8_t*, int) override { return m_extra; }
    void set_bitrate(uint64_t pts, int bitrate) override {
        lastPts = pts;
        lastBitrate = bitrate;
    }
    int update_avcc_extra_data(void*, int length) override {
        lastRecordLength = length;
        // The 7 differs from the 0 that the test expects from the chain, which shows that the
        // chain does not pass on its stages' return values. The other two update methods do the
        // same.
        return 7;
    }
    int update_ios_avcc_extra_data(void*, int sps, void*, int, void*, int) override {
        lastSpsLength = sps;
        return 7;
    }
    int update_resolution(int w, int h) override {
        lastW = w;
        lastH = h;
        return 7;
    }
    // These fields keep only the latest value or the number of calls. They start at 0 and the
    // tests expect non-zero values, so a stage that the chain skipped fails the checks.
    int initCalls = 0, finishCalls = 0, lastBitrate = 0, lastRecordLength = 0, lastSpsLength = 0, lastW = 0, lastH = 0;
    uint64_t lastPts = 0;

private:
    uint8_t m_tag;
    bool m_initOk;
    int m_extra;
};

// Receives the raw chain output (no per-frame record).
struct Sink : Object {
    std::vector<Bytes> got;
    // The callback is static, so the sink arrives through the weak context. lock_as gives null for
    // an expired context as well as for an object of another type, and both end in a refusal.
    static bool cb(void* data, int32_t length, uint64_t, uint64_t, const std::weak_ptr<Object>& ctx) {
        auto self = lock_as<Sink>(ctx);
        if (!self) return false;
        self->got.emplace_back(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        return true;
    }
};

TEST(CombineEncoder, StagesRunInOrderIntoTheChainCallback) {
    auto sink = std::make_shared<Sink>();
    auto chain = std::make_shared<CombineEncoder>();
    auto a = std::make_shared<TagStage>('a');
    auto b = std::make_shared<TagStage>('b', true, 12);
    auto c = std::make_shared<TagStage>('c', true, 5);
    chain->push_back(a);
    // At this point a is the last stage and gets the callback itself. Each later push_back has to
    // link the previous last stage to the new one and move the callback along, otherwise the sink
    // would receive "xa" instead of "xabc".
    chain->set_output_cb(&Sink::cb, sink);  // before the last stage arrives
    chain->push_back(b);
    chain->push_back(c);
    chain->push_back(nullptr);  // ignored
    EXPECT_EQ(chain->size(), 3u);

    media_settings_t s = settings_for(PUB_VIDEO_H264);
    EXPECT_TRUE(chain->initialize(&s));
    uint8_t x = 'x';
    EXPECT_TRUE(chain->add(&x, 1, 10, 20));
    ASSERT_EQ(sink->got.size(), 1u);
    EXPECT_EQ(std::string(sink->got[0].begin(), sink->got[0].end()), "xabc");

    // Re-targeting the chain re-targets its last stage.
    auto other = std::make_shared<Sink>();
    chain->set_output_cb(&Sink::cb, other);
    EXPECT_TRUE(chain->add(&x, 1, 0, 0));
    EXPECT_EQ(sink->got.size(), 1u);
    EXPECT_EQ(other->got.size(), 1u);

    // Stage a answers -1, b answers 12 and c answers 5. The search goes in chain order and stops
    // at b, so neither the largest nor the last value counts.
    EXPECT_EQ(chain->get_extra(nullptr, 0), 12);  // first positive answer
    // SetBitrate takes the bitrate first and the timestamp second, while the stages' set_bitrate
    // takes them the other way round. The two different numbers reveal a mix-up.
    chain->SetBitrate(800000, 1234);
    for (auto& st : {a, b, c}) {
        EXPECT_EQ(st->lastBitrate, 800000);
        EXPECT_EQ(st->lastPts, 1234u);
    }
    uint8_t rec[3] = {1, 2, 3};
    // The chain answers 0 although each stage returned 7. That the calls reached all three stages
    // is checked through the recorded values below.
    EXPECT_EQ(chain->update_avcc_extra_data(rec, 3), 0);
    EXPECT_EQ(chain->update_ios_avcc_extra_data(rec, 3, rec, 1, nullptr, 0), 0);
    EXPECT_EQ(chain->update_resolution(640, 360), 0);
    chain->finish();
    for (auto& st : {a, b, c}) {
        EXPECT_EQ(st->lastRecordLength, 3);
        EXPECT_EQ(st->lastSpsLength, 3);
        EXPECT_EQ(st->lastW, 640);
        EXPECT_EQ(st->lastH, 360);
        EXPECT_EQ(st->finishCalls, 1);
    }

    // A stage outliving its chain finds its successor gone: false, no crash.
    chain.reset();
    // The local pointers also own the stages, so resetting the chain alone would leave b alive and
    // a could still deliver to it. Only after this line has the context held by a expired.
    b.reset();
    c.reset();
    EXPECT_FALSE(a->add(&x, 1, 0, 0));
}

TEST(CombineEncoder, InitializeIsTheAndOfAllStages) {
    auto chain = std::make_shared<CombineEncoder>();
    auto a = std::make_shared<TagStage>('a');
    auto bad = std::make_shared<TagStage>('b', false);
    auto c = std::make_shared<TagStage>('c');
    chain->push_back(a);
    chain->push_back(bad);
    chain->push_back(c);
    media_settings_t s = settings_for(PUB_VIDEO_H264);
    // The result is false because of the middle stage alone. The call counts below show that the
    // chain does not stop at the first failure, so a failed initialize can leave other stages
    // initialised.
    EXPECT_FALSE(chain->initialize(&s));
    EXPECT_EQ(a->initCalls, 1);
    EXPECT_EQ(c->initCalls, 1);  // later stages are still initialised
    // All three stages answer -1, and without a positive answer the chain reports -1 too.
    EXPECT_EQ(chain->get_extra(nullptr, 0), -1);
}

TEST(CombineEncoder, EmptyChainIsHarmless) {
    CombineEncoder chain;
    auto sink = std::make_shared<Sink>();
    chain.set_output_cb(&Sink::cb, sink);
    media_settings_t s = settings_for(PUB_VIDEO_H264);
    // With no stages there is nothing that could fail, so initialize succeeds. In contrast, add
    // has to report false, because no stage exists to carry the data to the callback.
    EXPECT_TRUE(chain.initialize(&s));
    uint8_t x = 0;
    EXPECT_FALSE(chain.add(&x, 1, 0, 0));
    EXPECT_EQ(chain.get_extra(nullptr, 0), -1);
    chain.finish();
    EXPECT_TRUE(sink->got.empty());
}

TEST(TypedContexts, AStageHandingOnTheSessionIsNotMistakenForAFrameRecord) {
    // A picture stage passes its own weak context (the session) on; the
    // session's callback must see that it is no H264_context_t.
    auto session = std::make_shared<TestSession>();
    auto chain = std::make_shared<CombineEncoder>();
    chain->push_back(std::make_shared<TagStage>('p'));
    chain->set_output_cb(&TestSession::output, session);
    uint8_t x = 0;
    // The refusal comes from the session's callback, not from the stage: the counter checked next
    // shows that the callback was reached and found a context of no known record type.
    EXPECT_FALSE(chain->add(&x, 1, 0, 0));
    EXPECT_EQ(session->untypedContexts, 1);
    EXPECT_TRUE(session->frames.empty());

    std::weak_ptr<Object> weak = session;
    EXPECT_EQ(lock_as<H264_context_t>(weak), nullptr);
    EXPECT_EQ(lock_as<AudioContext>(weak), nullptr);
    // The lookup also works through a base type: the object is a TestSession and is found as an
    // IEncoderSession.
    EXPECT_NE(lock_as<IEncoderSession>(weak), nullptr);
    auto video = std::make_shared<H264_context_t>(weak, true, false, 0);
    std::weak_ptr<Object> weakVideo = video;
    EXPECT_EQ(lock_as<AudioContext>(weakVideo), nullptr);
    EXPECT_NE(lock_as<H264_context_t>(weakVideo), nullptr);
    // This drops the only owner. The same lookup that succeeded one line earlier now yields null,
    // so a null result can mean a wrong type or an expired object.
    video.reset();
    EXPECT_EQ(lock_as<H264_context_t>(weakVideo), nullptr);
}

// ---- FakeEncoder ---------------------------------------------------------

Bytes lp(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        uint32_t n = uint32_t(u.size());
        // The length goes in front as four bytes, highest byte first, and counts the unit without
        // the prefix itself. The 5 bytes of kIdr become 00 00 00 05 followed by the unit, 9 bytes
        // in total.
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The low five bits of an H.264 unit's first byte give its type: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS), 0x65 gives 5 (IDR) and 0x41 gives 1 (non-IDR slice). None of the four units contains 0 0
// 1, so no payload can be taken for a start code.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02};

struct FakeVideo {
    std::shared_ptr<TestSession> session = std::make_shared<TestSession>();
    std::shared_ptr<FakeEncoder> enc = std::make_shared<FakeEncoder>(true);
    explicit FakeVideo(int format) {
        enc->set_output_cb(&TestSession::output, session);
        media_settings_t s = settings_for(format);
        // A constructor cannot use ASSERT_TRUE, because that macro returns from the function on
        // failure. A failed initialize is therefore only recorded and the test goes on.
        EXPECT_TRUE(enc->initialize(&s));
    }
    // The timestamp serves as both pts and dts. Its default of 40 is the value that the H.264
    // parameter-set test expects on each frame.
    bool add(const Bytes& frame, uint64_t pts = 40) {
        Bytes exact(frame);  // exact size: over-reads are caught
        return enc->add(exact.data(), int(exact.size()), pts, pts);
    }
};

TEST(FakeEncoderH264, ParameterSetsFromRawUnitsAndRecords) {
    const std::string ps = "00 00 00 01 " + testutil::hex(kSps) + " 00 00 00 01 " + testutil::hex(kPps);
    struct Case {
        const char* name;
        bool viaRecord;
    };
    // Both ways of supplying the parameter sets must leave the encoder in the same state, so they
    // share all the checks below. Each pass builds a new encoder, so nothing carries over from the
    // first case.
    for (const Case& c : {Case{"raw units", false}, Case{"avcC record", true}}) {
        SCOPED_TRACE(c.name);
        FakeVideo f(PUB_VIDEO_H264);
        // Before any parameter sets a length-prefixed frame passes unchanged.
        ASSERT_TRUE(f.add(lp({kIdr})));
        ASSERT_EQ(f.session->frames.size(), 1u);
        EXPECT_EQ(f.session->frames[0].data, lp({kIdr}));
        EXPECT_TRUE(f.session->frames[0].key);

        if (c.viaRecord) {
            // The record repeats bytes 1 to 3 of the SPS after the version. The low two bits of
            // 0xFF are 3, meaning lengths of 3 + 1 = 4 bytes, and the low five bits of 0xE1
            // announce one SPS, whose 16-bit length, 0 7, follows.
            Bytes avcc = {1, kSps[1], kSps[2], kSps[3], 0xFF, 0xE1, 0, uint8_t(kSps.size())};
            avcc.insert(avcc.end(), kSps.begin(), kSps.end());
            avcc.insert(avcc.end(), {1, 0, uint8_t(kPps.size())});
            avcc.insert(avcc.end(), kPps.begin(), kPps.end());
            EXPECT_EQ(f.enc->update_avcc_extra_data(avcc.data(), int(avcc.size())), 0);
        } else {
            Bytes sps = kSps, pps = kPps;
            EXPECT_EQ(f.enc->update_ios_avcc_extra_data(sps.data(), int(sps.size()), pps.data(), int(pps.size()),
                                                       nullptr, 0),
                      0);
        }
        EXPECT_EQ(f.enc->length_size(), 4);

        ASSERT_TRUE(f.add(lp({kIdr})));
        ASSERT_TRUE(f.add(lp({kSlice})));
        ASSERT_TRUE(f.add(lp({kSps, kPps, kIdr})));
        ASSERT_EQ(f.session->frames.size(), 4u);
        // A key frame without its own parameter sets gets the stored ones in front. Only the IDR
        // unit that follows them has a 3-byte start code; the plain slice below is the first unit
        // of its frame and so gets a 4-byte one.
        EXPECT_EQ(testutil::hex(f.session->frames[1].data), ps + " 00 00 01 " + testutil::hex(kIdr));
        EXPECT_TRUE(f.session->frames[1].key);
        EXPECT_EQ(testutil::hex(f.session->frames[2].data), "00 00 00 01 " + testutil::hex(kSlice));
        EXPECT_FALSE(f.session->frames[2].key);
        // In-band parameter sets: nothing added, 3-byte codes after the first unit.
        EXPECT_EQ(testutil::hex(f.session->frames[3].data), "00 00 00 01 " + testutil::hex(kSps) + " 00 00 01 " +
                                                                 testutil::hex(kPps) + " 00 00 01 " + testutil::hex(kIdr));
        for (const auto& fr : f.session->frames) {
            EXPECT_EQ(fr.kind, RecordedFrame::Video);
            EXPECT_FALSE(fr.hevc);
            // The length stays 0 even for frame 1, where the sets were inserted: for H.264 they
            // are part of the data and are not reported separately.
            EXPECT_EQ(fr.paramSetLength, 0);
            EXPECT_EQ(fr.pts, 40u);
        }
    }
}

TEST(FakeEncoderH264, BrokenInputIsRefusedAndOldParameterSetsKept) {
    FakeVideo f(PUB_VIDEO_H264);
    Bytes sps = kSps, pps = kPps;
    ASSERT_EQ(f.enc->update_ios_avcc_extra_data(sps.data(), int(sps.size()), pps.data(), int(pps.size()), nullptr, 0),
              0);
    // A malformed record leaves the working parameter sets in place.
    Bytes badRecord = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 50, 0x67};
    // The record announces an SPS of 50 bytes but only one byte follows, so parsing has to stop at
    // the given length and report -1.
    EXPECT_EQ(f.enc->update_avcc_extra_data(badRecord.data(), int(badRecord.size())), -1);
    EXPECT_EQ(f.enc->update_ios_avcc_extra_data(nullptr, 5, pps.data(), int(pps.size()), nullptr, 0), -1);
    EXPECT_EQ(f.enc->update_ios_avcc_extra_data(sps.data(), -1, pps.data(), int(pps.size()), nullptr, 0), -1);

    // A truncated length-prefixed frame is not handed on as if converted.
    Bytes cut = lp({kIdr, kSlice});
    // The second unit still announces 3 bytes while only 2 remain. The first unit is complete, yet
    // nothing is delivered: a frame is converted as a whole or refused.
    cut.pop_back();
    EXPECT_FALSE(f.add(cut));
    EXPECT_TRUE(f.session->frames.empty());

    ASSERT_TRUE(f.add(lp({kIdr})));
    ASSERT_EQ(f.session->frames.size(), 1u);
    // The sum is 4 + 7 + 4 + 4 + 3 + 5 = 27 bytes. It can only be reached if the parameter sets
    // from before the failed updates are still inserted.
    EXPECT_EQ(f.session->frames[0].data.size(), 4 + kSps.size() + 4 + kPps.size() + 3 + kIdr.size());

    // An SPS too short for the record's profile bytes gives the one-byte
    // record, which is refused; nothing is read past the 2 bytes given.
    Bytes tiny = {0x67, 0x42};
    EXPECT_EQ(f.enc->update_ios_avcc_extra_data(tiny.data(), int(tiny.size()), pps.data(), int(pps.size()), nullptr, 0),
              -1);
    EXPECT_FALSE(f.add(Bytes()));
}

TEST(FakeEncoderH264, AnnexbInputKeyDetection) {
    FakeVideo f(PUB_VIDEO_H264);
    Bytes sps = kSps, pps = kPps;
    ASSERT_EQ(f.enc->update_ios_avcc_extra_data(sps.data(), int(sps.size()), pps.data(), int(pps.size()), nullptr, 0),
              0);
    auto annexb = [](const std::vector<Bytes>& units, int firstCode) {
        Bytes out;
        for (size_t i = 0; i < units.size(); ++i) {
            // Only the first unit's start code varies; later units get the 4-byte form. With
            // firstCode 3 a single unit begins 00 00 01, with 4 it begins 00 00 00 01.
            if (i > 0 || firstCode == 4) out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), units[i].begin(), units[i].end());
        }
        return out;
    };
    const Bytes aud = {0x09, 0xF0};
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    struct Case {
        const char* name;
        Bytes frame;
        bool key;
    };
    // Parameter sets are already stored here, so an unchanged IDR frame also shows that they are
    // not inserted into Annex B input. The AUD case requires the key search to look past the first
    // unit, and a lone start code is still delivered, as a non-key frame.
    const std::vector<Case> cases = {
        {"IDR behind a 3-byte code", annexb({kIdr}, 3), true},
        {"SPS PPS IDR", annexb({kSps, kPps, kIdr}, 4), true},
        {"AUD before the IDR", annexb({aud, kIdr}, 4), true},
        {"SEI before a non-IDR slice", annexb({sei, kSlice}, 4), false},
        {"slice behind a 3-byte code", annexb({kSlice}, 3), false},
        {"start code only", Bytes{0, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.session->frames.clear();
        ASSERT_TRUE(f.add(c.frame));
        ASSERT_EQ(f.session->frames.size(), 1u);
        EXPECT_EQ(f.session->frames[0].data, c.frame);  // Annex B passes unchanged
        EXPECT_EQ(f.session->frames[0].key, c.key);
    }
}

TEST(FakeEncoderH265, BothFormsReachTheSession) {
    // H.265 keeps the unit type in the six bits above the lowest bit of the first byte, so it is
    // the byte shifted right by one: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS), 0x44 gives 34
    // (PPS), 0x26 gives 19 (IDR) and 0x02 gives 1 (trailing picture).
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
    const Bytes sps = {0x42, 0x01, 0x01, 0x01};
    const Bytes pps = {0x44, 0x01, 0xC1};
    const Bytes idr = {0x26, 0x01, 0xAF, 0x10};
    const Bytes trail = {0x02, 0x01, 0xD0};
    auto annexb = [](const std::vector<Bytes>& units) {
        Bytes out;
        for (const Bytes& u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    FakeVideo f(PUB_VIDEO_H265);

    // Annex-B input: unchanged, with the parsed length-prefixed form.
    ASSERT_TRUE(f.add(annexb({vps, sps, pps, idr})));
    // An SPS in front of a trailing picture does not make the frame a key frame; the picture unit
    // decides.
    ASSERT_TRUE(f.add(annexb({sps, trail})));
    ASSERT_EQ(f.session->frames.size(), 2u);
    EXPECT_TRUE(f.session->frames[0].key);
    EXPECT_FALSE(f.session->frames[1].key);
    EXPECT_EQ(f.session->frames[0].data, annexb({vps, sps, pps, idr}));
    EXPECT_EQ(f.session->frames[0].prefixed, lp({vps, sps, pps, idr}));
    EXPECT_TRUE(f.session->frames[0].paramSets.empty());

    // Raw parameter sets, then length-prefixed frames.
    Bytes v = vps, s = sps, p = pps;
    // The arguments come as SPS, PPS, VPS, whereas the encoder writes the sets as VPS, SPS, PPS.
    // Exchanging them here would change which set is taken for which.
    ASSERT_EQ(f.enc->update_ios_avcc_extra_data(s.data(), int(s.size()), p.data(), int(p.size()), v.data(),
                                               int(v.size())),
              0);
    f.session->frames.clear();
    ASSERT_TRUE(f.add(lp({idr})));
    ASSERT_TRUE(f.add(lp({trail})));
    ASSERT_EQ(f.session->frames.size(), 2u);
    const RecordedFrame& k = f.session->frames[0];
    EXPECT_TRUE(k.key);
    EXPECT_TRUE(k.hevc);
    EXPECT_EQ(k.data, annexb({vps, sps, pps, idr}));
    // The two forms differ for a key frame: the Annex B data starts with the parameter sets, while
    // the length-prefixed form holds only the original unit and the sets travel separately in
    // paramSets.
    EXPECT_EQ(k.prefixed, lp({idr}));
    EXPECT_EQ(k.paramSets, lp({vps, sps, pps}));
    // Three 4-byte prefixes plus units of 4, 4 and 3 bytes make 23.
    EXPECT_EQ(k.paramSetLength, int(lp({vps, sps, pps}).size()));
    EXPECT_FALSE(f.session->frames[1].key);
    EXPECT_EQ(f.session->frames[1].data, annexb({trail}));

    // From an hvcC record: no separate length-prefixed parameter sets.
    Bytes hvcc(23, 0);
    hvcc[0] = 1;
    // The low two bits of 0xF3 are 3, which stands for 4-byte lengths as in the H.264 record. The
    // next byte counts the arrays that follow the 23-byte header.
    hvcc[21] = 0xF3;
    hvcc[22] = 3;
    for (const Bytes* u : {&vps, &sps, &pps}) {
        // Each array starts with the unit type, for example 0x40 >> 1 = 32 for the VPS, then a
        // 16-bit unit count of 1 and a 16-bit unit length.
        hvcc.insert(hvcc.end(), {uint8_t((*u)[0] >> 1), 0, 1, 0, uint8_t(u->size())});
        hvcc.insert(hvcc.end(), u->begin(), u->end());
    }
    ASSERT_EQ(f.enc->update_avcc_extra_data(hvcc.data(), int(hvcc.size())), 0);
    f.session->frames.clear();
    ASSERT_TRUE(f.add(lp({idr})));
    ASSERT_EQ(f.session->frames.size(), 1u);
    EXPECT_EQ(f.session->frames[0].data, annexb({vps, sps, pps, idr}));
    EXPECT_TRUE(f.session->frames[0].paramSets.empty());

    // Truncated length-prefixed frame: refused.
    Bytes cut = lp({idr});
    cut.pop_back();
    f.session->frames.clear();
    EXPECT_FALSE(f.add(cut));
    EXPECT_TRUE(f.session->frames.empty());
}

TEST(FakeEncoderAudio, FramesAndTheRecorderConfiguration) {
    auto session = std::make_shared<TestSession>();
    // The flag has to be set before initialize, since that is where the recorder's audio
    // configuration is derived.
    session->recorder = true;
    auto enc = std::make_shared<FakeEncoder>(false);
    enc->set_output_cb(&TestSession::output, session);
    media_settings_t s = settings_for(PUB_VIDEO_H264, 44100, 1);
    ASSERT_TRUE(enc->initialize(&s));
    // AAC-LC (2), 44.1 kHz (index 4), one channel.
    EXPECT_EQ(testutil::hex(session->asc), "12 08");

    Bytes frame = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
    ASSERT_TRUE(enc->add(frame.data(), int(frame.size()), 23, 23));
    // The same bytes arrive twice: in encoded, with the type EFRAME_AAC, and in frames as an audio
    // record. Neither copy is altered.
    ASSERT_EQ(session->encoded.size(), 1u);
    EXPECT_EQ(session->encoded[0].first, EFRAME_AAC);
    EXPECT_EQ(session->encoded[0].second, frame);
    ASSERT_EQ(session->frames.size(), 1u);
    EXPECT_EQ(session->frames[0].kind, RecordedFrame::Audio);
    EXPECT_TRUE(session->frames[0].aac);
    EXPECT_EQ(session->frames[0].data, frame);

    struct Case {
        const char* name;
        int rate, channels;
        bool ok;
        const char* asc;
    };
    const std::vector<Case> cases = {
        {"48 kHz stereo", 48000, 2, true, "11 90"},
        {"seven channels", 44100, 7, false, ""},
        {"no channels", 44100, 0, false, ""},
        {"unsupported rate", 12345, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sess = std::make_shared<TestSession>();
        sess->recorder = true;
        FakeEncoder e(false);
        e.set_output_cb(&TestSession::output, sess);
        media_settings_t st = settings_for(PUB_VIDEO_H264, c.rate, c.channels);
        // An unsupported rate or channel count makes initialize fail when a recorder is present,
        // and the configuration then stays empty rather than half filled.
        EXPECT_EQ(e.initialize(&st), c.ok);
        EXPECT_EQ(testutil::hex(sess->asc), c.asc);
    }
    // Without a recorder, or without a session, no configuration is derived.
    auto plain = std::make_shared<TestSession>();
    FakeEncoder e(false);
    e.set_output_cb(&TestSession::output, plain);
    // Seven channels failed above with a recorder. That the same settings pass here shows that
    // they are not checked when no configuration is needed.
    media_settings_t st = settings_for(PUB_VIDEO_H264, 44100, 7);
    EXPECT_TRUE(e.initialize(&st));
    EXPECT_TRUE(plain->asc.empty());
    FakeEncoder orphan(false);
    EXPECT_TRUE(orphan.initialize(&st));
    // Without an output callback initialize still succeeds, but a frame has nowhere to go and is
    // refused.
    EXPECT_FALSE(orphan.add(frame.data(), int(frame.size()), 0, 0));
}

}  // namespace
