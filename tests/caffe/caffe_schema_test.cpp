// The extended network schema compiled into libcaffe: numbers, labels and
// defaults of the additions, their wire form as protoc reads it, and a
// comparison with Caffe's own schema (as protoc compiles it) showing that
// nothing but the additions differs.
#include <map>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "caffe/proto/caffe.pb.h"
#include "test_util.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The dependency prefix comes in as a string macro from the build. The last test looks under it
// for both schema sources.
const std::string kPrefix = ZRVK_DEPS_PREFIX;

// protoc --decode_raw prints field numbers and values without knowing a schema, so it checks the
// wire form independently of the generated classes. The bytes go through a file because they may
// contain zeros, which a shell command line cannot carry. The directory is local, so the command
// has to finish before the function returns.
testutil::CommandResult DecodeRaw(const std::string& wire) {
    testutil::TempDir dir("schema");
    testutil::write_file(dir.file("wire"), wire.data(), wire.size());
    return testutil::run_command("protoc --decode_raw < " + testutil::shell_quote(dir.file("wire")));
}

TEST(CaffeSchema, AddedFieldsOnTheWire) {
    ASSERT_TRUE(testutil::have_tool("protoc")) << "protoc is the peer of this test";
    caffe::BlobProto blob;
    // The explicit length is needed, since the literal starts with a zero byte and would otherwise
    // end up empty.
    blob.set_raw_data(std::string("\x00\x3c\x00\xc0", 4));
    std::string wire;
    ASSERT_TRUE(blob.SerializeToString(&wire));
    // Field 12, wire type 2 (length-delimited), 4 bytes.
    EXPECT_EQ(wire, std::string("\x62\x04\x00\x3c\x00\xc0", 6));
    // The leading 0x62 is the tag: field 12 shifted left by 3, plus wire type 2, is 98.
    testutil::CommandResult r = DecodeRaw(wire);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // protoc prints unprintable bytes in octal, so 0xc0 appears as \300, while 0x3c is the
    // character '<'.
    EXPECT_NE(r.out.find("12: \"\\000<\\000\\300\""), std::string::npos) << r.out;

    caffe::LayerParameter layer;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: \"roi\" type: \"ROIPooling\" roi_pooling_param { pooled_h: 7 pooled_w: 6 spatial_scale: 0.0625 }",
        &layer));
    EXPECT_EQ(layer.roi_pooling_param().pooled_h(), 7u);
    EXPECT_EQ(layer.roi_pooling_param().pooled_w(), 6u);
    EXPECT_EQ(layer.roi_pooling_param().spatial_scale(), 0.0625f);
    ASSERT_TRUE(layer.SerializeToString(&wire));
    r = DecodeRaw(wire);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Without a schema a float is shown as its raw 32 bits: 0.0625 is 2^-4, whose biased exponent
    // 127 - 4 = 123 gives 0x3d800000. The text is searched for, not compared whole, because name
    // and type are printed too.
    EXPECT_NE(r.out.find("8266711 {\n  1: 7\n  2: 6\n  3: 0x3d800000\n}"), std::string::npos) << r.out;
}

TEST(CaffeSchema, DefaultsOfTheAdditions) {
    // Every getter in this test is called on a fresh message with nothing set, so it returns the
    // default that was compiled in.
    EXPECT_TRUE(caffe::PoolingParameter().ceil_mode());
    EXPECT_EQ(caffe::ROIPoolingParameter().spatial_scale(), 1.f);
    EXPECT_EQ(caffe::ROIPoolingParameter().pooled_h(), 0u);
    EXPECT_EQ(caffe::SmoothL1LossParameter().sigma(), 1.f);
    EXPECT_EQ(caffe::DetectionOutputParameter().keep_top_k(), -1);
    EXPECT_EQ(caffe::DetectionOutputParameter().code_type(), caffe::PriorBoxParameter::CORNER);
    EXPECT_TRUE(caffe::DetectionOutputParameter().share_location());
    EXPECT_FALSE(caffe::DetectionOutputParameter().variance_encoded_in_target());
    EXPECT_EQ(caffe::NonMaximumSuppressionParameter().nms_threshold(), 0.3f);
    EXPECT_EQ(caffe::NonMaximumSuppressionParameter().eta(), 1.f);
    EXPECT_EQ(caffe::PriorBoxParameter().offset(), 0.5f);
    EXPECT_TRUE(caffe::PriorBoxParameter().flip());
    EXPECT_TRUE(caffe::PriorBoxParameter().clip());
    EXPECT_FALSE(caffe::PriorBoxParameter().additional_y_offset());
    EXPECT_TRUE(caffe::NormalizeBBoxParameter().across_spatial());
    EXPECT_TRUE(caffe::NormalizeBBoxParameter().channel_shared());
    EXPECT_EQ(caffe::NormalizeBBoxParameter().eps(), 1e-10f);
    // Enum numbers are what a stored file contains, so they must stay fixed even if a name
    // changes.
    EXPECT_EQ(caffe::PriorBoxParameter::CENTER_SIZE, 2);
    EXPECT_EQ(caffe::FLOAT16, 2);
    EXPECT_EQ(caffe::UINT, 4);
    // keep_top_k (7) is declared after variance_encoded_in_target (8).
    const Descriptor* d = caffe::DetectionOutputParameter::descriptor();
    // index() is the position in the declaration and number() the one on the wire. The order has
    // no effect on encoding but does on the descriptor comparison at the end, hence the check.
    EXPECT_EQ(d->FindFieldByName("keep_top_k")->index(), d->FindFieldByName("variance_encoded_in_target")->index() + 1);
}

// What the additions are, as (message, field, number, label, type name).
struct Addition {
    // The plain message name without the package, as FindMessageTypeByName on a file descriptor
    // expects it. The type column below, in contrast, uses full names such as "caffe.Type".
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Label label;
    const char* type;  // type name of a message or enum field, else the scalar type
    // The default as written in the schema. If the text has no characters, the field must have no
    // explicit default at all.
    const char* default_text;
};

const FieldDescriptor::Label kOpt = FieldDescriptor::LABEL_OPTIONAL;
const FieldDescriptor::Label kRep = FieldDescriptor::LABEL_REPEATED;

// Both remaining tests read this table: one looks each row up in the compiled schema, the other
// removes the rows from it before comparing with Caffe's. A new field therefore needs a row here,
// and a new message also needs an entry in kAddedMessages. Defaults distinguish declared from
// absent: pooled_h declares 0 and img_h declares nothing, though both read as 0. An enum default
// is given by name, as in CORNER.
const Addition kAdditions[] = {
    {"BlobProto", "raw_data_type", 10, kOpt, "caffe.Type", ""},
    {"BlobProto", "raw_data", 12, kOpt, "bytes", ""},
    {"PoolingParameter", "ceil_mode", 13, kOpt, "bool", "true"},
    {"LayerParameter", "detection_output_param", 147, kOpt, "caffe.DetectionOutputParameter", ""},
    {"LayerParameter", "permute_param", 148, kOpt, "caffe.PermuteParameter", ""},
    {"LayerParameter", "norm_param", 149, kOpt, "caffe.NormalizeBBoxParameter", ""},
    {"LayerParameter", "prior_box_param", 150, kOpt, "caffe.PriorBoxParameter", ""},
    {"LayerParameter", "roi_pooling_param", 8266711, kOpt, "caffe.ROIPoolingParameter", ""},
    {"LayerParameter", "smooth_l1_loss_param", 8266712, kOpt, "caffe.SmoothL1LossParameter", ""},
    {"ROIPoolingParameter", "pooled_h", 1, kOpt, "uint32", "0"},
    {"ROIPoolingParameter", "pooled_w", 2, kOpt, "uint32", "0"},
    {"ROIPoolingParameter", "spatial_scale", 3, kOpt, "float", "1"},
    {"SmoothL1LossParameter", "sigma", 1, kOpt, "float", "1"},
    {"PermuteParameter", "order", 1, kRep, "uint32", ""},
    {"NormalizeBBoxParameter", "across_spatial", 1, kOpt, "bool", "true"},
    {"NormalizeBBoxParameter", "scale_filler", 2, kOpt, "caffe.FillerParameter", ""},
    {"NormalizeBBoxParameter", "channel_shared", 3, kOpt, "bool", "true"},
    {"NormalizeBBoxParameter", "eps", 4, kOpt, "float", "1e-10"},
    {"PriorBoxParameter", "min_size", 1, kOpt, "float", ""},
    {"PriorBoxParameter", "max_size", 2, kOpt, "float", ""},
    {"PriorBoxParameter", "aspect_ratio", 3, kRep, "float", ""},
    {"PriorBoxParameter", "flip", 4, kOpt, "bool", "true"},
    {"PriorBoxParameter", "clip", 5, kOpt, "bool", "true"},
    {"PriorBoxParameter", "variance", 6, kRep, "float", ""},
    {"PriorBoxParameter", "img_size", 7, kOpt, "uint32", ""},
    {"PriorBoxParameter", "img_h", 8, kOpt, "uint32", ""},
    {"PriorBoxParameter", "img_w", 9, kOpt, "uint32", ""},
    {"PriorBoxParameter", "step", 10, kOpt, "float", ""},
    {"PriorBoxParameter", "step_h", 11, kOpt, "float", ""},
    {"PriorBoxParameter", "step_w", 12, kOpt, "float", ""},
    {"PriorBoxParameter", "offset", 13, kOpt, "float", "0.5"},
    {"PriorBoxParameter", "additional_y_offset", 14, kOpt, "bool", "false"},
    {"DetectionOutputParameter", "num_classes", 1, kOpt, "uint32", ""},
    {"DetectionOutputParameter", "share_location", 2, kOpt, "bool", "true"},
    {"DetectionOutputParameter", "background_label_id", 3, kOpt, "int32", "0"},
    {"DetectionOutputParameter", "nms_param", 4, kOpt, "caffe.NonMaximumSuppressionParameter", ""},
    {"DetectionOutputParameter", "save_output_param", 5, kOpt, "caffe.SaveOutputParameter", ""},
    {"DetectionOutputParameter", "code_type", 6, kOpt, "caffe.PriorBoxParameter.CodeType", "CORNER"},
    {"DetectionOutputParameter", "variance_encoded_in_target", 8, kOpt, "bool", "false"},
    {"DetectionOutputParameter", "keep_top_k", 7, kOpt, "int32", "-1"},
    {"DetectionOutputParameter", "confidence_threshold", 9, kOpt, "float", ""},
    {"NonMaximumSuppressionParameter", "nms_threshold", 1, kOpt, "float", "0.3"},
    {"NonMaximumSuppressionParameter", "top_k", 2, kOpt, "int32", ""},
    {"NonMaximumSuppressionParameter", "eta", 3, kOpt, "float", "1"},
    {"SaveOutputParameter", "output_directory", 1, kOpt, "string", ""},
    {"SaveOutputParameter", "output_name_prefix", 2, kOpt, "string", ""},
    {"SaveOutputParameter", "output_format", 3, kOpt, "string", ""},
    {"SaveOutputParameter", "label_map_file", 4, kOpt, "string", ""},
    {"SaveOutputParameter", "name_size_file", 5, kOpt, "string", ""},
    {"SaveOutputParameter", "num_test_image", 6, kOpt, "uint32", ""},
    {"NormalizedBBox", "xmin", 1, kOpt, "float", ""},
    {"NormalizedBBox", "ymin", 2, kOpt, "float", ""},
    {"NormalizedBBox", "xmax", 3, kOpt, "float", ""},
    {"NormalizedBBox", "ymax", 4, kOpt, "float", ""},
    {"NormalizedBBox", "label", 5, kOpt, "int32", ""},
    {"NormalizedBBox", "difficult", 6, kOpt, "bool", ""},
    {"NormalizedBBox", "score", 7, kOpt, "float", ""},
    {"NormalizedBBox", "size", 8, kOpt, "float", ""},
};

// These messages must be wholly covered by the table above. The size of this set is also the
// difference expected between the two schemas' message counts.
const std::set<std::string> kAddedMessages = {
    "ROIPoolingParameter",      "SmoothL1LossParameter",          "PermuteParameter",
    "NormalizeBBoxParameter",   "PriorBoxParameter",              "DetectionOutputParameter",
    "NonMaximumSuppressionParameter", "SaveOutputParameter",      "NormalizedBBox",
};

// message_type() and enum_type() are null for fields of other kinds, so the scalar keyword, such
// as "uint32", is reached last. Asking for type_name() first would give just "message" or "enum"
// and lose which one it is.
std::string TypeName(const FieldDescriptor* f) {
    if (f->message_type()) return f->message_type()->full_name();
    if (f->enum_type()) return f->enum_type()->full_name();
    return f->type_name();
}

// The check runs both ways: each listed field must exist as described, and each field of an added
// message must be listed. An unlisted field in one of Caffe's own messages is not noticed here but
// by the comparison in the last test.
TEST(CaffeSchema, AdditionsAreExactlyTheListedFields) {
    const google::protobuf::FileDescriptor* file = caffe::NetParameter::descriptor()->file();
    std::set<std::pair<std::string, std::string>> listed;
    for (const Addition& a : kAdditions) {
        SCOPED_TRACE(std::string(a.message) + "." + a.field);
        // Collected during the first pass for the reverse lookup at the end of the test.
        listed.insert({a.message, a.field});
        const Descriptor* m = file->FindMessageTypeByName(a.message);
        // ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(m, nullptr);
        const FieldDescriptor* f = m->FindFieldByName(a.field);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->number(), a.number);
        EXPECT_EQ(f->label(), a.label);
        EXPECT_EQ(TypeName(f), a.type);
        // has_default_value() is true only for a default written in the schema, not for the
        // implicit zero.
        EXPECT_EQ(f->has_default_value(), a.default_text[0] != '\0');
        if (f->has_default_value()) {
            google::protobuf::DescriptorProto proto;
            // The descriptor's own accessors return a default by C++ type. Its DescriptorProto
            // form holds every default as text, so one string comparison serves floats, bools and
            // enums alike.
            m->CopyTo(&proto);
            for (const auto& fp : proto.field()) {
                if (fp.name() == a.field) {
                    EXPECT_EQ(fp.default_value(), a.default_text);
                }
            }
        }
    }
    // Only the presence of the option is checked, not its value.
    EXPECT_TRUE(caffe::BlobProto::descriptor()->FindFieldByName("raw_data")->options().has_packed());
    const google::protobuf::EnumDescriptor* type = file->FindEnumTypeByName("Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->value_count(), 5);
    EXPECT_EQ(file->enum_type_count(), 2);  // Type and Phase
    // The total covers Caffe's messages and the added ones, so a message added or lost anywhere
    // changes it.
    EXPECT_EQ(file->message_type_count(), 72);
    for (const std::string& name : kAddedMessages) {
        const Descriptor* m = file->FindMessageTypeByName(name);
        ASSERT_NE(m, nullptr) << name;
        for (int i = 0; i < m->field_count(); ++i) {
            // Looking up the pair and not just the field name keeps equal names in different
            // messages apart.
            EXPECT_EQ(listed.count({name, m->field(i)->name()}), 1u) << name << "." << m->field(i)->name();
        }
    }
}

// Caffe's own schema, compiled by protoc, against the one in libcaffe: every
// message of Caffe's is there with the same fields, options and enums, apart
// from the fields listed above; the only new messages are the nine above.
// json_name is filled by protoc -o, not by the compiled-in descriptor.
void ClearJsonNames(google::protobuf::DescriptorProto* m) {
    // Both sides of a comparison must pass through this, or each field would differ in json_name
    // alone.
    for (auto& f : *m->mutable_field()) f.clear_json_name();
    // Nested messages have fields of their own, so the function recurses into them.
    for (auto& nested : *m->mutable_nested_type()) ClearJsonNames(&nested);
}

// Three schemas meet here: Caffe's snapshot, the extended source as installed, and the descriptor
// built into the library. The last two must match first; only then does the field-by-field
// comparison of the built-in one with the snapshot also speak for the installed file.
TEST(CaffeSchema, DiffersFromCaffesOwnOnlyByTheAdditions) {
    ASSERT_TRUE(testutil::have_tool("protoc")) << "protoc is the peer of this test";
    const std::string snapshot = kPrefix + "/share/zrvk/caffe.snapshot.proto";
    const std::string extended = kPrefix + "/include/caffe/proto/caffe.proto";
    testutil::TempDir dir("schema");
    for (const std::string& source : {snapshot, extended}) {
        // protoc needs an include path that is a prefix of the source's path, so the file's own
        // folder is passed.
        const std::string folder = source.substr(0, source.rfind('/'));
        const std::string out = dir.file(source == snapshot ? "snapshot.pb" : "extended.pb");
        const testutil::CommandResult r = testutil::run_command("protoc -I" + testutil::shell_quote(folder) +
                                                                " -o" + testutil::shell_quote(out) + " " +
                                                                testutil::shell_quote(source));
        ASSERT_EQ(r.exitCode, 0) << source << ": " << r.err;
    }
    google::protobuf::FileDescriptorSet theirs, installed;
    const testutil::Bytes a = testutil::read_file(dir.file("snapshot.pb"));
    const testutil::Bytes b = testutil::read_file(dir.file("extended.pb"));
    ASSERT_TRUE(theirs.ParseFromArray(a.data(), static_cast<int>(a.size())));
    ASSERT_TRUE(installed.ParseFromArray(b.data(), static_cast<int>(b.size())));
    // protoc -o writes just the named file unless told to include imports, so one entry is
    // expected and file(0) can be read.
    ASSERT_EQ(theirs.file_size(), 1);
    ASSERT_EQ(installed.file_size(), 1);
    // The loop runs over pointers so that the names are cleared in the two sets themselves and not
    // in copies.
    for (auto* set : {&theirs, &installed}) {
        for (auto& m : *set->mutable_file(0)->mutable_message_type()) ClearJsonNames(&m);
    }

    // The compiled-in schema is the installed one.
    google::protobuf::FileDescriptorProto compiled;
    caffe::NetParameter::descriptor()->file()->CopyTo(&compiled);
    for (auto& m : *compiled.mutable_message_type()) ClearJsonNames(&m);
    // Copied because file(0) is read-only. Source info holds comments and positions, which CopyTo
    // leaves out of the compiled side, so it must not count as a difference.
    google::protobuf::FileDescriptorProto installed_file = installed.file(0);
    installed_file.clear_source_code_info();
    // Equivalent treats an unset field and one set to its default as the same, which is looser
    // than the Equals used for the enums below.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equivalent(compiled, installed_file));

    std::set<std::pair<std::string, std::string>> listed;
    for (const Addition& add : kAdditions) listed.insert({add.message, add.field});
    // Keyed by name, so the order of messages may differ. Each matched entry is erased, leaving
    // only those that Caffe's schema does not have.
    std::map<std::string, google::protobuf::DescriptorProto> ours;
    for (const auto& m : compiled.message_type()) ours[m.name()] = m;

    const google::protobuf::FileDescriptorProto& base = theirs.file(0);
    EXPECT_EQ(base.message_type_size() + static_cast<int>(kAddedMessages.size()), compiled.message_type_size());
    for (const auto& m : base.message_type()) {
        SCOPED_TRACE(m.name());
        // Must stop before the operator[] below, which would insert an empty message for an
        // unknown name.
        ASSERT_EQ(ours.count(m.name()), 1u);
        google::protobuf::DescriptorProto mine = ours[m.name()];
        // Take the added fields out; what is left must equal Caffe's message.
        google::protobuf::DescriptorProto stripped = mine;
        // Starting from a full copy and emptying only the fields keeps options, nested types,
        // enums and ranges in the comparison. The unlisted fields are then put back in their
        // declared order, which matters because repeated entries are compared by position.
        stripped.clear_field();
        for (const auto& f : mine.field()) {
            if (listed.count({m.name(), f.name()}) == 0) *stripped.add_field() = f;
        }
        std::string diff;
        google::protobuf::util::MessageDifferencer differ;
        // The target string has to be set before Compare runs, which fills it with the differences
        // shown on failure.
        differ.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differ.Compare(m, stripped)) << diff;
        ours.erase(m.name());
    }
    std::set<std::string> rest;
    for (const auto& kv : ours) rest.insert(kv.first);
    // Comparing the sets reports both an unexpected new message and a listed one that is absent.
    EXPECT_EQ(rest, kAddedMessages);
    ASSERT_EQ(base.enum_type_size() + 1, compiled.enum_type_size());
    // The added enum comes after Caffe's own, so index 0 refers to the same enum on both sides.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(base.enum_type(0), compiled.enum_type(0)));
    EXPECT_EQ(compiled.enum_type(1).name(), "Type");
    // The snapshot's own users of 147, 148 (LayerParameter) and 13
    // (PoolingParameter) were moved before the merge.
    for (const auto& m : base.message_type()) {
        // The additions use 147 to 150 in LayerParameter and 13 in PoolingParameter. A snapshot
        // field with one of these numbers would clash with an added field, as two fields of a
        // message cannot share a number.
        for (const auto& f : m.field()) {
            if (m.name() == "LayerParameter") {
                EXPECT_TRUE(f.number() < 147 || f.number() > 150) << f.name();
            }
            if (m.name() == "PoolingParameter") {
                EXPECT_NE(f.number(), 13) << f.name();
            }
        }
    }
}

}  // namespace
