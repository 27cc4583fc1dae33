#include <tolvdedup-engine/api/request_log.h>

#include <cinttypes>
#include <exception>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/path.h>
#include <tolvkit/time/time_source.h>

namespace DedupEngine::CustomLog {

namespace ex = tolvkit::exception;

namespace {

// Runs written on one line when the limit, not a flush, writes them out.
constexpr size_t kRunsPerLine = 60;

#define KORVI_REQUEST_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(kRequestLoggerName, level, tag, ::Logger::DEFAULT_COMPONENT, fmt __VA_OPT__(, ) __VA_ARGS__)

int64_t steadyMicros() {
  const timespec now = tolvkit::currentTimeSource().steadyNow();
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A destructor that throws ends the process: what cannot be written is logged instead.
template <class F>
void logFailure(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("%s: %s", what, e.what());
  } catch (...) {
    TOLV_LOG_ERROR("%s: unknown error", what);
  }
}

}  // namespace

void initRequestLogger() {
  const tolvkit::Path logFile = tolvkit::getLogDirPath().join("dedup-write-cbts.log");
  const tolvkit::Path levelFile = tolvkit::Path::exePath().dirname().join("dedup-write-cbts.debug");
  const char* prefix = "tolvkit_dedup::";
  if (Logger::Initialize(Logger::TYPE_FILE, logFile.posix_str(), levelFile.posix_str(), prefix, 50, Logger::THREAD_SAFE,
                         kRequestLoggerName) < 0) {
    TOLV_THROW(ex::Exception, "failed to Logger::Initialize for flag [%s], debugPath[%s], logPath[%s]", prefix,
               levelFile.posix_str().c_str(), logFile.posix_str().c_str());
  }
  Logger::SetCompLevel(kRequestLoggerName, Logger::DEFAULT_COMPONENT, Logger::LEVEL_INFO);
}

const char* dataTypeName(DataType type) {
  switch (type) {
    case DataType::DATA: return "DATA";
    case DataType::ZERO: return "ZERO";
    case DataType::HOLE: return "HOLE";
  }
  return "unknown";
}

Write::~Write() {
  logFailure("failed to write the request log of writes", [this] { writeOut(true); });
}

void Write::log(uint64_t offset, uint64_t length, DataType dataType, tolvkit::ChargeInfo::Type chargeType) {
  if (open_.length > 0) {
    const uint64_t end = open_.offset + open_.length;
    if (offset < end) {
      TOLV_THROW(ex::Exception, "Invalid offset [%lld], len[%lld], current offset [%lld].",
                 static_cast<long long>(open_.offset), static_cast<long long>(open_.length),
                 static_cast<long long>(offset));
    }
    if (offset == end && dataType == open_.dataType && chargeType == open_.chargeType) {
      open_.length += length;
      return;
    }
    finished_.push_back(open_);
    if (finished_.size() >= kRunsPerLine) writeOut(false);
  }
  open_ = Run{offset, length, dataType, chargeType};
}

void Write::flush() { writeOut(true); }

void Write::writeOut(bool withOpenRun) {
  if (withOpenRun && open_.length > 0) {
    finished_.push_back(open_);
    open_.length = 0;
  }
  if (finished_.empty()) return;
  std::string text;
  for (const Run& run : finished_) {
    text += "(" + std::to_string(run.offset) + "," + std::to_string(run.length) + "," + dataTypeName(run.dataType) +
            "," + tolvkit::ChargeInfo::strType(run.chargeType) + "),";
  }
  KORVI_REQUEST_LOG(Logger::LEVEL_INFO, "[INFO]", "Write CBT: [%s]", text.c_str());
  finished_.clear();
}

Read::~Read() {
  logFailure("failed to write the request log of reads", [this] { flush(); });
}

void Read::logRequest(uint64_t offset, uint64_t length) {
  if (length_ > 0) {
    TOLV_LOG_ERROR("No response for previous READ request: offset[%" PRIu64 "], len[%" PRIu64 "]", offset_, length_);
    flush();
  }
  offset_ = offset;
  length_ = length;
  startMicros_ = steadyMicros();
}

void Read::logResponse(const std::string& text) {
  response_ = text;
  flush();
}

void Read::flush() {
  if (length_ == 0) return;
  const long long elapsed = (steadyMicros() - startMicros_) / 1000;
  KORVI_REQUEST_LOG(Logger::LEVEL_INFO, "[INFO]",
                    "Read request: [%" PRIu64 ", %" PRIu64 "], response[%s], elapse [%lld] milliseconds", offset_,
                    length_, response_.c_str(), elapsed);
  offset_ = 0;
  length_ = 0;
  response_.clear();
}

}  // namespace DedupEngine::CustomLog
#undef KORVI_REQUEST_LOG
