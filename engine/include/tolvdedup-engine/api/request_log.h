// The request log of backup streams: the ranges a stream writes and the reads it asks for,
// written on the logger "CBTLOG" to "dedup-write-cbts.log" in the working space's log folder.
//
// Write merges consecutive writes of one type and charge into runs and writes them 60 to a
// line; Read pairs each read request with its response and the milliseconds it took (steady
// clock of the installed time source). Both belong to one stream, are used by one thread at a
// time and take no lock; the logger itself serialises lines between threads. Their
// destructors write what they still hold and never throw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/util/data_type.h>

namespace DedupEngine::CustomLog {

inline constexpr const char* kRequestLoggerName = "CBTLOG";

// (Re)creates the "CBTLOG" file logger; Exception "failed to Logger::Initialize for flag [..],
// debugPath[..], logPath[..]" when the logging facility refuses.
void initRequestLogger();

// "DATA", "ZERO", "HOLE", or "unknown".
const char* dataTypeName(DataType type);

class Write {
 public:
  Write() = default;
  ~Write();
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;

  // Records one write. Exception "Invalid offset [..], len[..], current offset [..]." (run
  // offset, run length, new offset) for a write that starts before the end of the open run;
  // nothing changes then.
  void log(uint64_t offset, uint64_t length, DataType dataType, tolvkit::ChargeInfo::Type chargeType);
  // Writes out every run, the open one included; the next write starts a new run anywhere.
  void flush();

 private:
  struct Run {
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: no run
    DataType dataType = DataType::DATA;
    tolvkit::ChargeInfo::Type chargeType = tolvkit::ChargeInfo::None;
  };
  void writeOut(bool withOpenRun);

  Run open_;
  std::vector<Run> finished_;
};

class Read {
 public:
  Read() = default;
  ~Read();
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;

  // A request still pending is written first, with an ERROR line and an empty response.
  void logRequest(uint64_t offset, uint64_t length);
  void logResponse(const std::string& text);
  // Writes the pending request's line, if any.
  void flush();

 private:
  uint64_t offset_ = 0;
  uint64_t length_ = 0;  // 0: nothing pending
  int64_t startMicros_ = 0;
  std::string response_;
};

}  // namespace DedupEngine::CustomLog
