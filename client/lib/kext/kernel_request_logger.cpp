#include <fcntl.h>
#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/kernel_request_logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <tolvkit/fs/own_file.h>
#include <tolvkit/log/log.h>
#include <tolvkit/log/log_files.h>
#include <tolvkit/time/time.h>

namespace {

constexpr uint32_t kEndMarker = 0xFFFFFFFF;

// Only the daemon reads its logs back.
constexpr mode_t kRequestLogMode = 0600;

// Whether `path` exists as a name; a test that fails for another reason than its absence is logged and counts
// as absent.
bool exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) TOLV_LOG_ERROR("access path '%s' fail, errno %d", path.c_str(), errno);
  return false;
}

// Into "<path>.gz". A name planted at either path (the header says how) is removed, never compressed or written.
bool compress(const std::string& path) {
  TOLV_LOG_INFO("compress file '%s'", path.c_str());
  if (tolvkit::log::compressLogFile(path) != 0) {
    TOLV_LOG_ERROR("gzip for file '%s' error, errno %d", path.c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace

KernelRequestLogger::~KernelRequestLogger() {
  if (file_ != nullptr) std::fclose(file_);
}

void KernelRequestLogger::init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  abort_ = false;
  path_.clear();
  written_ = 0;
}

void KernelRequestLogger::setLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
}

void KernelRequestLogger::setAbort(bool abort) {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = abort;
}

bool KernelRequestLogger::isAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_;
}

bool KernelRequestLogger::createLogFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) return true;
  file_ = tolvkit::openOwnStream(path_, O_WRONLY | O_CREAT | O_TRUNC, kRequestLogMode);
  if (file_ == nullptr) {
    TOLV_LOG_ERROR("fopen failed, %d\n", errno);
    return false;
  }
  return true;
}

void KernelRequestLogger::run(IOConnect* connection) {
  if (connection == nullptr) {
    TOLV_LOG_ERROR("ioconnect is nullptr, return KernelRequestLogger");
    return;
  }
  rotateLog();
  if (!createLogFile()) return;
  TOLV_LOG_INFO("************kernel request logger start running*************\n");
  while (!isAbort()) {
    std::vector<char> batch(IOConnect::kRequestLogBufferBytes, 0);
    if (connection->getRequestLog(batch.data()) != 0) {
      tolvkit::msleep(500);
      continue;
    }
    // A full batch (or the cap) asks again at once; a batch that starts with its end marker then pauses.
    if (writeLog(batch.data())) tolvkit::msleep(500);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::fclose(file_);
  file_ = nullptr;
}

bool KernelRequestLogger::writeLog(char* batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < kMaxSlots; ++i) {
    const char* slot = batch + static_cast<size_t>(i) * kSlotBytes;
    uint32_t kind = 0;
    std::memcpy(&kind, slot, sizeof(kind));
    if (kind == kEndMarker) {
      std::fflush(file_);
      return true;
    }
    if (written_ > kMaxRecordsPerRun) return false;
    ++written_;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint64_t nanoseconds = 0;
    std::memcpy(&offset, slot + 4, sizeof(offset));
    std::memcpy(&length, slot + 12, sizeof(length));
    std::memcpy(&nanoseconds, slot + 20, sizeof(nanoseconds));
    const auto now = static_cast<uint32_t>(tolvkit::getSystemTimestamp().tv_sec);
    unsigned char record[kSlotBytes] = {};
    std::memcpy(record, &kind, sizeof(kind));
    std::memcpy(record + 8, &offset, sizeof(offset));
    std::memcpy(record + 16, &length, sizeof(length));
    std::memcpy(record + 20, &now, sizeof(now));
    std::memcpy(record + 24, &nanoseconds, sizeof(nanoseconds));
    if (std::fwrite(record, 1, sizeof(record), file_) != sizeof(record)) {
      TOLV_LOG_ERROR("wtf fwrite size mismatch in kernel request logger");
    }
    // A read counts every slot it touches: the last is the one holding its last byte.
    if ((kind & 0xFF00u) == 0 && length > 0) {
      const uint64_t first = offset & ~(kReadSlotBytes - 1);
      const uint64_t lastByte = offset + length - 1 < offset ? UINT64_MAX : offset + length - 1;
      const uint64_t last = lastByte & ~(kReadSlotBytes - 1);
      for (uint64_t slotOffset = first;; slotOffset += kReadSlotBytes) {
        ++readStatistic_[slotOffset];
        if (slotOffset == last) break;
      }
    }
  }
  std::fflush(file_);
  return false;
}

void KernelRequestLogger::rotateLog() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = path_;
  }
  const auto generation = [&](int i) { return path + "_" + std::to_string(i); };
  const auto remove = [&](int i) {
    if (exists(generation(i))) ::unlink(generation(i).c_str());
    if (exists(generation(i) + ".gz")) ::unlink((generation(i) + ".gz").c_str());
  };
  const auto occupied = [&](int i) { return exists(generation(i)) || exists(generation(i) + ".gz"); };
  // Frees "_0" by moving the generations up to the first free one (a rotation cut short may have left one
  // free); with none free the oldest kept one goes.
  const auto shift = [&] {
    int top = 0;
    while (top < 4 && occupied(top)) ++top;
    if (top == 4) remove(4);
    for (int i = top - 1; i >= 0; --i) {
      // An uncompressed generation is one whose compression failed before. Failing again it moves on as it
      // is: the generation below it would otherwise be renamed over it.
      if (exists(generation(i)) && !compress(generation(i))) {
        ::rename(generation(i).c_str(), generation(i + 1).c_str());
      }
      if (exists(generation(i) + ".gz")) {
        ::rename((generation(i) + ".gz").c_str(), (generation(i + 1) + ".gz").c_str());
      }
    }
  };
  for (int i = 5; i <= 9; ++i) remove(i);
  // What a compression killed midway left; nothing compresses while the poller rotates.
  for (int i = -1; i <= 9; ++i) {
    const std::string partial = (i < 0 ? path : generation(i)) + ".gz.partial";
    if (exists(partial)) ::unlink(partial.c_str());
  }
  // An archive of the file itself is the newest generation of a rotation killed before it renamed it: it
  // takes its place before the file is compressed over it. (A name someone else planted there is removed.)
  const int cutShort = tolvkit::openOwnFile(path + ".gz", O_RDONLY, 0);
  if (cutShort >= 0) {
    ::close(cutShort);
    if (occupied(0)) shift();
    ::rename((path + ".gz").c_str(), (generation(0) + ".gz").c_str());
  }
  if (!exists(path)) return;
  shift();
  if (compress(path)) {
    ::rename((path + ".gz").c_str(), (generation(0) + ".gz").c_str());
  } else {
    // Left in place the file would be truncated by this run: keep it as the newest generation, to be
    // compressed next time.
    ::rename(path.c_str(), generation(0).c_str());
  }
}

void KernelRequestLogger::clearStatistic() {
  std::lock_guard<std::mutex> lock(mutex_);
  readStatistic_.clear();
}

void KernelRequestLogger::getNewCacheMeta(Json::Value& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  TOLV_LOG_INFO("start get read statistic, slot size %d, max slot %d", static_cast<int>(readStatistic_.size()),
                static_cast<int>(kMaxMetaSlots));
  std::vector<std::pair<uint64_t, uint64_t>> slots(readStatistic_.begin(), readStatistic_.end());
  if (slots.size() > kMaxMetaSlots) {
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    slots.resize(kMaxMetaSlots);
  }
  for (const auto& [slot, count] : slots) out[std::to_string(slot)] = Json::UInt64(count);
}
