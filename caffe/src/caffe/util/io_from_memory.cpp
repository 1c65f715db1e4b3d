// Readers of network text and weights held in memory, and the text-file
// reader built on them: copied into Caffe's tree by deps/setup.sh and
// compiled into libcaffe.
//
// The console lines below are a loading trace for developers; they print
// network text, so they stay off unless SetLoadingTrace(true) is called.
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>  // NOLINT(readability/streams)
#include <string>

#include "caffe/common.hpp"
#include "caffe/proto/caffe.pb.h"
#include "caffe/util/io.hpp"
#include "caffe/util/upgrade_proto.hpp"

namespace caffe {

using google::protobuf::Message;

namespace {

std::atomic<bool> g_loading_trace(false);

void Trace(const char* line) {
  if (LoadingTrace()) std::printf("%s\n", line);
}

// Names the source in the upgrade's log lines (never the text itself).
const char kTextSource[] = "network text in memory";
const char kBinarySource[] = "network weights in memory";

}  // namespace

void SetLoadingTrace(bool on) { g_loading_trace.store(on); }

bool LoadingTrace() { return g_loading_trace.load(); }

namespace {

// The text-format parser's own error lines quote the text where it stopped,
// and network text is often deciphered model data: keep only the place.
class ParsePlace : public google::protobuf::io::ErrorCollector {
 public:
  ParsePlace() : line_(-1), column_(-1) {}
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string&) override {
    if (line_ < 0) {
      line_ = line;
      column_ = column;
    }
  }
  void AddWarning(int, google::protobuf::io::ColumnNumber,
                  const std::string&) override {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_, column_;
};

}  // namespace

bool ReadProtoFromString(std::string text, Message* proto) {
  ParsePlace place;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&place);
  const bool success = parser.ParseFromString(text, proto);
  if (!success) {
    LOG(ERROR) << "network text does not parse (line " << place.line() + 1
               << ", column " << place.column() + 1 << ")";
  }
  return success;
}

bool ReadProtoFromBinaryArray(unsigned char* data, long long size,
                              Message* proto) {
  if (size < 0 || size > INT_MAX || (data == NULL && size > 0)) return false;
  return proto->ParseFromArray(data, static_cast<int>(size));
}

bool ReadProtoFromTextFile(const char* filename, Message* proto) {
  const bool trace = LoadingTrace();
  if (trace) std::printf("param_file.c_str():a:%s\n", filename);
  std::ifstream in(filename);
  Trace(in.is_open() ? "param_file_open" : "param_file_open_failue");
  Trace(in.fail() ? "没有被创建" : "已经存在");
  if (!in.is_open()) return false;
  std::string text, line;
  while (std::getline(in, line)) {
    text += line;
    text += '\n';
  }
  if (in.bad()) return false;
  if (trace) std::printf("param_file.c_str():b:%s\n", text.c_str());
  Trace("param_file.c_str():c");
  const bool success = ReadProtoFromString(text, proto);
  Trace("param_file.c_str():c1");
  Trace("param_file.c_str():d");
  if (trace) std::printf("param_file.c_str():d:%s\n", "wd");
  return success;
}

bool ReadNetParamsFromTextString(const string& text, NetParameter* param) {
  if (!ReadProtoFromString(text, param)) return false;
  return UpgradeNetAsNeeded(kTextSource, param);
}

bool ReadNetParamsFromBinaryArray(unsigned char* data, long long size,
                                  NetParameter* param) {
  if (!ReadProtoFromBinaryArray(data, size, param)) return false;
  return UpgradeNetAsNeeded(kBinarySource, param);
}

}  // namespace caffe
