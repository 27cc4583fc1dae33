#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/kernel_logger.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <tolvkit/fs/own_file.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

namespace {

// Only the daemon reads its logs back.
constexpr mode_t kTextLogMode = 0600;

}  // namespace

KernelLogger::~KernelLogger() {
  if (file_ != nullptr) std::fclose(file_);
}

void KernelLogger::init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  abort_ = false;
  path_.clear();
}

void KernelLogger::setLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
}

void KernelLogger::setAbort(bool abort) {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = abort;
}

bool KernelLogger::isAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_;
}

int KernelLogger::getTimeString(char* out) {
  const struct tm now = tolvkit::getLocalTime();
  char text[64] = {};
  if (asctime_r(&now, text) == nullptr) text[0] = '\0';
  size_t length = strnlen(text, sizeof(text) - 1);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = ' ';
  std::memcpy(out, text, length + 1);
  return static_cast<int>(length);
}

void KernelLogger::run(IOConnect* connection) {
  if (connection == nullptr) {
    TOLV_LOG_ERROR("ioconnect is nullptr, return KernelLogger");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The log folder is open to every user: a name planted there is removed, never appended to.
    file_ = tolvkit::openOwnStream(path_, O_WRONLY | O_APPEND | O_CREAT, kTextLogMode);
    if (file_ == nullptr) {
      TOLV_LOG_ERROR("fopen failed, %d\n", errno);
      return;
    }
  }
  TOLV_LOG_INFO("************kernel logger start running*************\n");
  while (!isAbort()) {
    std::vector<char> batch(IOConnect::kLogBufferBytes, 0);
    if (connection->getLog(batch.data()) != 0) {
      tolvkit::msleep(500);
      continue;
    }
    // A full batch means more are queued: ask again at once.
    if (writeLog(batch.data())) tolvkit::msleep(500);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::fclose(file_);
  file_ = nullptr;
}

bool KernelLogger::writeLog(char* batch) {
  char prefix[64];
  const int prefixLength = getTimeString(prefix);
  bool ended = false;
  for (int i = 0; i < kMaxRecords; ++i) {
    const char* record = batch + static_cast<size_t>(i) * kRecordBytes;
    if (record[0] == '\0') {
      ended = true;
      break;
    }
    const size_t length = strnlen(record, kRecordBytes);
    std::fwrite(prefix, 1, static_cast<size_t>(prefixLength), file_);
    std::fwrite(record, 1, length, file_);
    if (record[length - 1] != '\n') std::fputc('\n', file_);
  }
  std::fflush(file_);
  return ended;
}
