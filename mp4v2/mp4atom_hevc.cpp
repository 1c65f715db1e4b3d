#include "mp4atom_hevc.h"

#include <strings.h>

#include "bitstream/hevc_utils.h"
#include "mp4file.h"
#include "zrvk_log.h"

namespace mp4 {

MP4Hev1Atom::MP4Hev1Atom() : MP4VisualSampleEntryAtom("hev1", "JVT/HEVC Coding") {
    ExpectChildAtom("hvcC", true, true);
    ExpectChildAtom("btrt", false, true);
    ExpectChildAtom("colr", false, true);
    ExpectChildAtom("pasp", false, true);
}

/* ---------------- NAL-unit array table ---------------- */

SizeTablePropertyHevc::SizeTablePropertyHevc(const char* name, MP4IntegerProperty* count)
    : MP4Property(name), m_count(count) {
    for (const char* c : {"arrayCompleteness", "nalReserved", "nalUnitType", "numNalus", "nalUnitLength", "nalUnit"}) {
        m_columns.push_back(std::make_unique<Column>(c));
    }
}

MP4Property* SizeTablePropertyHevc::FindColumn(const std::string& name) {
    for (auto& c : m_columns) {
        if (c->GetName() == name) return c.get();
    }
    return nullptr;
}

void SizeTablePropertyHevc::AddRow(Row row) {
    m_rows.push_back(std::move(row));
    m_count->SetValue(m_rows.size());
}

void SizeTablePropertyHevc::Clear() {
    m_rows.clear();
    m_count->SetValue(0);
}

void SizeTablePropertyHevc::Write(ByteWriter& out) const {
    for (const Row& r : m_rows) {
        out.U8((r.arrayCompleteness & 1) << 7 | (r.nalReserved & 1) << 6 | (r.nalUnitType & 0x3F));
        /* the count is always that of the units written */
        out.U16(static_cast<uint32_t>(r.nalUnits.size()));
        for (const auto& unit : r.nalUnits) {
            out.U16(static_cast<uint32_t>(unit.size()));
            out.Put(unit.data(), unit.size());
        }
    }
}

/* ---------------- hvcC ---------------- */

MP4HvcCAtom::MP4HvcCAtom() : MP4Atom("hvcC") {
    ZLOGI("MP4File::MP4HvcCAtom start");
    AddInteger("configurationVersion", 8, 1);
    AddInteger("generalProfileSpace", 2);
    AddInteger("generalTierFlag", 1);
    AddInteger("generalProfileIdc", 5);
    AddInteger("generalProfileCompatibilityFlags", 32);
    AddInteger("generalProfileCompatibilityFlagsH32", 32);
    AddInteger("generalProfileCompatibilityFlagsL16", 16);
    AddInteger("generalLevelIdc", 8);
    AddInteger("minSpatialSegmentationIdc", 16, 0xF000);
    AddInteger("parallelismType", 8, 0xFC);
    AddInteger("chromaFormat", 8, 0xFC);
    AddInteger("bitDepthLumaMinus8", 8, 0xF8);
    AddInteger("bitDepthChromaMinus8", 8, 0xF8);
    AddInteger("avgFrameRate", 16);
    AddInteger("constantFrameRate", 2);
    AddInteger("numTemporalLayers", 3);
    AddInteger("temporalIdNested", 1);
    AddInteger("lengthSizeMinusOne", 2, 3);
    MP4IntegerProperty* count = AddInteger("numOfArrays", 8);
    m_entries = new SizeTablePropertyHevc("pictureEntries", count);
    AddProperty(m_entries);
    ZLOGI("MP4File::MP4HvcCAtom end");
}

void MP4HvcCAtom::Generate() {
    ZLOGI("MP4File::MP4HvcCAtom::Generate");
    FindIntegerProperty("configurationVersion")->SetValue(1);
    FindIntegerProperty("lengthSizeMinusOne")->SetValue(3);
}

/* ---------------- the file's H.265 calls ---------------- */

MP4TrackId MP4File::AddHevcVideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                      uint16_t height) {
    MP4Track* track = AddTrack("vide", timeScale, sampleDuration);
    if (!track) return MP4_INVALID_TRACK_ID;
    AddVideoSampleEntry(track, "hev1", 0, 0);
    MP4IntegerProperty* w = FindIntegerProperty(track->id, "mdia.minf.stbl.stsd.hev1.width");
    MP4IntegerProperty* h = FindIntegerProperty(track->id, "mdia.minf.stbl.stsd.hev1.height");
    if (!w || !h) return MP4_INVALID_TRACK_ID;
    w->SetValue(width);
    h->SetValue(height);
    return track->id;
}

bool MP4File::AddHevcHvcCSet(MP4TrackId trackId, const uint8_t* data, uint16_t length) {
    MP4Track* track = GetTrack(trackId);
    if (!track || !data || length == 0) return false;
    ZLOGI("MP4File::AddHevcHvcCSet format=%s", track->mediaDataName.c_str());
    if (strcasecmp(track->mediaDataName.c_str(), "hev1") != 0) return false;
    auto* hvcC = static_cast<MP4HvcCAtom*>(track->trak->FindAtom("mdia.minf.stbl.stsd.hev1.hvcC"));
    ZLOGI("MP4File::AddHevcHvcCSet hvcCAtom=%p", static_cast<void*>(hvcC));
    if (!hvcC) return false;
    ZLOGI("MP4File::AddHevcHvcCSet start");

    HEVCDecoderConfigurationRecord state;
    hvcc_init(&state);
    if (hevc_get_hvcc2(&state, data, length, nullptr) < 0 || state.numOfArrays == 0) {
        ZLOGW("MP4File::AddHevcHvcCSet no parameter sets in %u bytes", length);
        hvcc_close(&state);
        return false;
    }

    auto set = [hvcC](const char* name, uint64_t v) { hvcC->FindIntegerProperty(name)->SetValue(v); };
    /* 4097 means "not given": stored as 0, and then no parallelism either */
    uint16_t segmentation = state.min_spatial_segmentation_idc > 4096 ? 0 : state.min_spatial_segmentation_idc;
    uint8_t parallelism = segmentation ? state.parallelismType : 0;
    set("configurationVersion", state.configurationVersion);
    set("generalProfileSpace", state.general_profile_space);
    set("generalTierFlag", state.general_tier_flag);
    set("generalProfileIdc", state.general_profile_idc);
    set("generalProfileCompatibilityFlags", state.general_profile_compatibility_flags);
    set("generalProfileCompatibilityFlagsH32", (state.general_constraint_indicator_flags >> 16) & 0xFFFFFFFFu);
    set("generalProfileCompatibilityFlagsL16", state.general_constraint_indicator_flags & 0xFFFF);
    set("generalLevelIdc", state.general_level_idc);
    set("minSpatialSegmentationIdc", segmentation | 0xF000);
    set("parallelismType", parallelism | 0xFC);
    set("chromaFormat", state.chromaFormat | 0xFC);
    set("bitDepthLumaMinus8", state.bitDepthLumaMinus8 | 0xF8);
    set("bitDepthChromaMinus8", state.bitDepthChromaMinus8 | 0xF8);
    set("avgFrameRate", state.avgFrameRate);
    set("constantFrameRate", state.constantFrameRate);
    set("numTemporalLayers", state.numTemporalLayers);
    set("temporalIdNested", state.temporalIdNested);
    set("lengthSizeMinusOne", state.lengthSizeMinusOne);

    static const char* const kNames[] = {
        "hvcC.numOfArrays",           "hvcC.pictureEntries.arrayCompleteness", "hvcC.pictureEntries.nalReserved",
        "hvcC.pictureEntries.nalUnitType", "hvcC.pictureEntries.numNalus",   "hvcC.pictureEntries.nalUnitLength",
        "hvcC.pictureEntries.nalUnit",
    };
    MP4Atom* hev1 = hvcC->GetParent();
    for (const char* name : kNames) {
        if (!hev1->FindProperty(name)) {
            ZLOGI("MP4File::AddHevcHvcCSet Could not find hvcC properties %s", name);
            hvcc_close(&state);
            return false;
        }
    }

    SizeTablePropertyHevc* table = hvcC->GetPictureEntries();
    table->Clear();
    for (int i = 0; i < state.numOfArrays; ++i) {
        const HVCCNALUnitArray& a = state.array[i];
        SizeTablePropertyHevc::Row row;
        row.arrayCompleteness = a.array_completeness;
        row.nalReserved = 0;
        row.nalUnitType = a.NAL_unit_type;
        for (int k = 0; k < a.numNalus; ++k) row.nalUnits.emplace_back(a.nalUnit[k], a.nalUnit[k] + a.nalUnitLength[k]);
        ZLOGI("MP4File::AddHevcHvcCSet hvcC.array[%d].numNalus =%d,hvcC.array[i].nalUnitLength[0] = %d", i,
              a.numNalus, a.numNalus ? a.nalUnitLength[0] : 0);
        table->AddRow(std::move(row));
    }
    hvcc_close(&state);
    ZLOGI("MP4File::AddHevcHvcCSet end");
    return true;
}

}  // namespace mp4
