/*
 * Keeps a heartbeat file of wall-clock ticks and uses it, with the boot time, to collect system
 * log text after a restart; it also detects reboots and new kernel panic reports. A thread appends
 * one four-byte record per interval and cuts the file down when it is full. The dump reads the
 * last whole record, so it has to run before that thread appends new ticks, or the record no
 * longer marks the end of the earlier run. The boot time and the newest panic time are kept in the
 * key-value settings, which is how an event is recognised as already handled.
 */
#include <korvi-daemon/helper/timestamp_log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <regex>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/boot_time.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/zipper.h>
#include <tolvkit/fs/own_file.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time_source.h>

namespace {

// The file has no header, so record i starts at byte 4 * i and the size divided by 4 is the number
// of whole records.
constexpr int64_t kRecordBytes = 4;
// Also bounds how long a stop request can go unnoticed: about a tenth of a second.
constexpr uint32_t kStopPollMicros = 100000;
constexpr size_t kCopyBlock = 4096;

// Waits `seconds` on the time seam in short steps; true as soon as `stop` is ready.
bool waitForStop(const std::shared_future<void>& stop, uint32_t seconds) {
  // The product is 32 bits wide, so `seconds` may be at most 4294; 4295 * 1000000 would wrap. An
  // interval of 3 seconds makes 30 naps.
  for (uint32_t waited = 0; waited < seconds * 1000000u; waited += kStopPollMicros) {
    if (stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    tolvkit::currentTimeSource().sleepMicros(kStopPollMicros);
  }
  // Catches a stop set during the last nap, so the caller does not write one more tick. It is also
  // the only check when `seconds` is 0.
  return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A file the daemon writes in the log folder, which others may write in too: a name planted there
// is never written. Only the daemon reads these files back.
class LogFolderFile {
 public:
  LogFolderFile(const std::string& path, int flags)
      : fd_(tolvkit::openOwnFile(path, O_WRONLY | O_CREAT | flags, 0600)) {}
  ~LogFolderFile() { close(); }
  // The object owns its descriptor. A copy would close the same number a second time, perhaps
  // after it was given to another file.
  LogFolderFile(const LogFolderFile&) = delete;
  LogFolderFile& operator=(const LogFolderFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Goes on after a partial write and retries one broken off by a signal. A file that did not open
  // gives false even for zero bytes, so callers can use the result as the check for opening too.
  bool write(const char* data, size_t size) {
    while (fd_ >= 0 && size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, which makes a second close, such as the destructor's after an
    // explicit one, do nothing.
    fd_ = -1;
  }

 private:
  int fd_;
};

// A timestamp file read back, opened as the daemon's own: a name planted in the folder is never read.
class ReadTimestampFile {
 public:
  explicit ReadTimestampFile(const std::string& path) : fd_(tolvkit::openOwnFile(path, O_RDONLY, 0)) {}
  ~ReadTimestampFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadTimestampFile(const ReadTimestampFile&) = delete;
  ReadTimestampFile& operator=(const ReadTimestampFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // The size, -1 when it cannot be read.
  int64_t size() const {
    struct stat st {};
    // Asks the open descriptor and not the path, so the size belongs to the file that readAt
    // reads, even if the name is replaced meanwhile.
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  // Reads exactly `size` bytes at `offset`.
  bool readAt(char* data, size_t size, int64_t offset) const {
    while (size > 0) {
      // pread leaves the file position alone, so calls are independent of each other. End of file
      // before `size` bytes counts as failure, so a caller never works on a half-filled buffer.
      const ssize_t n = ::pread(fd_, data, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
    return true;
  }

 private:
  int fd_;
};

// Writes the lowest byte first, whatever the machine's byte order: 1700000003 is 0x6553F103 and
// becomes 03 F1 53 65. lastTick puts the bytes together in the same order, so the two must change
// together.
void appendRecord(LogFolderFile& out, uint32_t seconds) {
  const char bytes[kRecordBytes] = {static_cast<char>(seconds & 0xff), static_cast<char>((seconds >> 8) & 0xff),
                                    static_cast<char>((seconds >> 16) & 0xff), static_cast<char>(seconds >> 24)};
  out.write(bytes, kRecordBytes);
}

// Keeps the newest whole records of `file`. The tail is written under `old` and renamed over `file`,
// so a crash at any point leaves a complete timestamp file for the next abnormal-start dump.
bool rotate(const std::string& file, const std::string& old) {
  // A tail left by an interrupted rotation may lie here. Its absence is the normal case, and any
  // other failure is only logged, because opening the tail below decides whether the rotation can
  // go on.
  if (std::remove(old.c_str()) != 0 && errno != ENOENT) {
    TOLV_LOG_WARN("Remove old timestamp file fail, errno %d", errno);
  }
  {
    // Both files live in this block, so they are closed before the rename.
    const ReadTimestampFile in(file);
    LogFolderFile tail(old, O_TRUNC);
    bool written = tail.isOpen();
    const int64_t size = in.size();
    bool read = size >= 0;
    // Cuts off a torn record at the end: a size of 43 gives 40. For the size -1 the result is 0,
    // and `read` is already false, so the loop does not run.
    const int64_t end = size - size % kRecordBytes;
    // Both terms are multiples of the record size, so the copy starts on a record boundary. A file
    // with fewer records than the limit is copied from its beginning.
    const int64_t start = std::max<int64_t>(0, end - kTimestampKeptRecords * kRecordBytes);
    char block[kCopyBlock];
    for (int64_t at = start; read && at < end;) {
      const auto chunk = static_cast<size_t>(std::min<int64_t>(end - at, kCopyBlock));
      read = in.readAt(block, chunk, at);
      // A block that was not fully read is not written, and after one failed write nothing more
      // goes into the tail.
      written = written && read && tail.write(block, chunk);
      at += static_cast<int64_t>(chunk);
    }
    // The original has not been touched yet, so dropping the partial tail leaves the full file as
    // it was.
    if (!read || !written) {
      TOLV_LOG_ERROR("Copy timestamp file tail fail, errno %d", errno);
      tail.close();
      std::remove(old.c_str());
      return false;
    }
  }
  // Both names are in the same folder, so the rename swaps the file in one step and a reader sees
  // either the old or the new content.
  if (std::rename(old.c_str(), file.c_str()) != 0) {
    TOLV_LOG_ERROR("Rename timestamp file fail, errno %d", errno);
    std::remove(old.c_str());
    return false;
  }
  return true;
}

// The decimal window framing the log text of [from, to] in the dump.
void dumpWindow(std::string& out, uint64_t from, uint64_t to, const char* endLine) {
  TOLV_LOG_INFO("start to dump log from %llu to %llu", static_cast<unsigned long long>(from),
                static_cast<unsigned long long>(to));
  // Both limits are seconds since the epoch, passed as decimal text into the template's start and
  // end.
  const Command command = CommandTemplate::getInstance().getFilledCommand("log-show-with-start-end",
                                                                          {std::to_string(from), std::to_string(to)});
  Executor executor;
  const CmdResult result = executor.executeCmd(command, 1, 0, false, false);
  // Heading and end line are added whatever the command produced, so an empty window still shows
  // in the dump which period was asked for.
  out += "========== start to dump log from " + std::to_string(from) + " to " + std::to_string(to) + " ==========\n" +
         result.output + endLine + "\n";
}

// The last whole record of the timestamp file; false when it holds none or cannot be read.
bool lastTick(const std::string& path, uint32_t& tick) {
  const ReadTimestampFile in(path);
  if (!in.isOpen()) {
    TOLV_LOG_ERROR("access path '%s' fail, errno %d", path.c_str(), errno);
    return false;
  }
  const int64_t size = in.size();
  // Also covers the size -1 of a file that cannot be measured.
  if (size < kRecordBytes) return false;
  unsigned char bytes[kRecordBytes] = {};
  // Skips torn bytes at the end: with 10 bytes, 10 - 2 - 4 = 4, so bytes 4 to 7 are read, the
  // second record.
  if (!in.readAt(reinterpret_cast<char*>(bytes), kRecordBytes, size - size % kRecordBytes - kRecordBytes)) return false;
  // The bytes are unsigned, so none is sign-extended. The top one is widened before the shift,
  // because 0x80 or more shifted by 24 would not fit a signed int.
  tick = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// The stored boot time; absent when empty or not a whole decimal number.
bool parseBootTime(const std::string& text, uint32_t& seconds) {
  const char* end = text.data() + text.size();
  // Stops at the first character that is no digit, so "2000junk" parses as 2000 but leaves `ptr`
  // short of the end and is refused. A number too large for 32 bits is reported in `ec`. On
  // failure `seconds` must not be used.
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

// Both arguments are taken by value, so the loop does not depend on the caller's variables. It
// returns when `stop` is ready, when a rotation fails, or at once when the existing file cannot be
// examined.
void runTimestampThread(std::string logFolder, std::shared_future<void> stop) {
  TOLV_LOG_INFO("timestamp thread start");
  const std::string file = logFolder + "/" + kTimestampFileName;
  const std::string old = logFolder + "/timestamp_old";
  int64_t size = 0;
  if (access(file.c_str(), F_OK) != 0) {
    // A missing file is the normal first start and counts as size 0.
    if (errno != ENOENT) TOLV_LOG_ERROR("access path '%s' fail, errno %d", file.c_str(), errno);
  } else {
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0) {
      TOLV_LOG_ERROR("cannot get file info of '%s'", file.c_str());
      return;
    }
    size = info.st_size;
  }
  // The number of records that may still be added before a rotation. Torn bytes do not count, and
  // a file already at or over the limit gives 0 or less, so it is rotated before its first new
  // tick.
  int64_t budget = kTimestampFullRecords - size / kRecordBytes;
  auto out = std::make_unique<LogFolderFile>(file, O_APPEND);
  if (!out->isOpen()) TOLV_LOG_ERROR("open file on '%s' fail, %d", file.c_str(), errno);
  // The wait comes first, so the first record is written one interval after the start, and none
  // follows once a stop is seen.
  while (!waitForStop(stop, kTimestampTickSeconds)) {
    if (budget <= 0) {
      // The rename puts a new file under this name. A descriptor kept open would go on appending
      // to the replaced one, so the file is closed here and opened again after the rotation.
      out->close();
      if (!rotate(file, old)) break;
      out = std::make_unique<LogFolderFile>(file, O_APPEND);
      // The rotated file holds at most this many records, so the same number can be added before
      // the next rotation.
      budget = kTimestampKeptRecords;
    }
    // Wall time is needed because the dump passes the value to the log command. As an unsigned
    // 32-bit number it lasts until 2106.
    appendRecord(*out, static_cast<uint32_t>(tolvkit::currentTimeSource().wallNow().tv_sec));
    --budget;
  }
  TOLV_LOG_INFO("timestamp thread end");
}

void dumpLogAccordingToTimeStampFile(const std::string& logFolder) {
  const std::string ts = logFolder + "/" + kTimestampFileName;
  const std::string text = logFolder + "/timestamp_log.txt";
  {
    std::string out;
    uint32_t boot = 0;
    if (Platform::currentBootTime().bootTime(boot) != 0) {
      TOLV_LOG_ERROR("get kern.boottime failed");
    } else {
      // The lower limit is held at 0, since an unsigned subtraction would wrap, and the sum is
      // made in 64 bits. A boot time of 1000 gives 985 to 1015.
      dumpWindow(out, boot >= 15 ? uint64_t{boot} - 15 : 0, uint64_t{boot} + 15,
                 "========== service start log dump end ==========");
    }
    uint32_t tick = 0;
    if (lastTick(ts, tick)) {
      // The window reaches further forward than back, to show what followed the last sign of life:
      // tick 5001 gives 4996 to 5026.
      dumpWindow(out, tick >= 5 ? uint64_t{tick} - 5 : 0, uint64_t{tick} + 25,
                 "========== last timestamp log dump end ==========");
    }
    // Only a text written here is archived: what a planted link points at is never read.
    LogFolderFile file(text, O_TRUNC);
    // With neither a boot time nor a tick, `out` is empty and an empty text is still archived. The
    // enclosing block closes the file before the zipper reads it.
    if (!file.write(out.data(), out.size())) {
      TOLV_LOG_ERROR("access path '%s' fail, errno %d", text.c_str(), errno);
      return;
    }
  }
  std::unique_ptr<Helper::Zipper> zipper(Helper::createZipper());
  zipper->addFile(text);
  // The zipper throws; start-up goes on without the archive.
  try {
    if (zipper->zip(logFolder + "/timestamp_log") != 0) {
      TOLV_LOG_ERROR("write archive '%s/timestamp_log' failed", logFolder.c_str());
    }
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("write archive '%s/timestamp_log' failed: %s", logFolder.c_str(), e.what());
  }
  // The text is only an intermediate step and is removed whether or not the archive was written.
  std::remove(text.c_str());
}

// Compares the stored boot time with the current one and raises the event only if the stored one
// is older. Returns 0 when the stored value is up to date afterwards, and -1 when a read, the
// event or the store failed.
int checkSystemStartup(const std::function<int()>& raiseSystemStartup) {
  TOLV_LOG_INFO("checkSystemStartup()");
  uint32_t boot = 0;
  if (Platform::currentBootTime().bootTime(boot) != 0) {
    TOLV_LOG_ERROR("get kern.boottime failed");
    return -1;
  }
  TOLV_LOG_INFO("last_boot_time is %u", boot);
  Cache::KVService& settings = Cache::KVService::getInstance();
  const std::string& key = Cache::KVService::KEY_LAST_BOOT_TIME;
  std::string storedText;
  if (settings.get(key, storedText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService get failed key: %s", key.c_str());
    return -1;
  }
  uint32_t stored = 0;
  const bool known = parseBootTime(storedText, stored);
  // An empty value is the normal state before the first store. Like unreadable text it leads to
  // storing the current boot time without an event, as there is nothing to compare with.
  if (!storedText.empty() && !known)
    TOLV_LOG_WARN("last_boot_time '%s' is not a number, treated as absent", storedText.c_str());
  if (known && stored == boot) {
    TOLV_LOG_INFO("not system startup");
    return 0;
  }
  if (known && stored < boot) {
    TOLV_LOG_INFO("system startup send event!");
    // The event comes before the store. With 1500 stored and a boot time of 2000, a failing event
    // leaves 1500 in place, so the next call raises it again.
    if (raiseSystemStartup() != 0) {
      TOLV_LOG_ERROR("checkSystemStartup() HandleSystemEvent failed");
      return -1;
    }
  } else if (known) {
    // No event is raised here, but the current boot time is stored below, so the next call
    // compares with that.
    TOLV_LOG_ERROR("strange case last_boot_time: %u > boot_time: %u", stored, boot);
  }
  const std::string bootText = std::to_string(boot);
  if (settings.set(key, bootText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService set failed key: %s value:%s", key.c_str(), bootText.c_str());
    return -1;
  }
  return 0;
}

namespace {

// Template keys, run from first to last by the health check.
const char* const kHealthCommands[] = {
    "log-show-shutdown-cause", "get-shutdown-time",      "get-power-config",      "get-hw-info",
    "log-show-service-kill",   "log-show-service-crash", "list-daemon-diag-files"};

// The stored time of the newest reported panic: "" counts as 0; false when it is no whole number.
bool parsePanicTime(const std::string& text, int64_t& seconds) {
  // An empty value counts as 0, so the first dated report after 1970 is newer than it.
  seconds = 0;
  if (text.empty()) return true;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  return ec == std::errc() && ptr == end;
}

}  // namespace

int getPanicFileTimeStamp(const std::string& path, int64_t& timestamp) {
  std::ifstream in(path);
  if (!in) {
    TOLV_LOG_ERROR("open file '%s' failed", path.c_str());
    return -1;
  }
  std::string line;
  // Only the first line is searched; a timestamp further down does not count.
  std::getline(in, line);
  // Eight groups: six date and time fields, the sign and the two hour digits of the zone. At least
  // one character must stand between the seconds and the sign, as the ".00 " in "10:20:30.00
  // +0100". The pattern is static, so it is compiled once.
  static const std::regex pattern(R"("timestamp":"(\d+)-(\d+)-(\d+)\s+(\d+):(\d+):(\d+)[^\+-]+(\+|-)(\d\d))");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) {
    TOLV_LOG_ERROR("'%s' cannot find timestamp", line.c_str());
    return -1;
  }
  // The whole match plus the eight groups.
  if (match.size() != 9) {
    TOLV_LOG_ERROR("'%s' cannot find correct timestamp", line.c_str());
    return -1;
  }
  int fields[6] = {};
  for (int i = 0; i < 6; ++i) {
    const std::string text = match[i + 1].str();
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fields[i]);
    // The groups hold nothing but digits, so what can fail here is a number too large for an int.
    if (ec != std::errc()) {
      TOLV_LOG_ERROR("convert timestamp str '%s' failed", text.c_str());
      return -1;
    }
  }
  struct tm calendar {};
  // struct tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
  calendar.tm_year = fields[0] - 1900;
  calendar.tm_mon = fields[1] - 1;
  calendar.tm_mday = fields[2];
  calendar.tm_hour = fields[3];
  calendar.tm_min = fields[4];
  calendar.tm_sec = fields[5];
  calendar.tm_isdst = 0;
  timestamp = static_cast<int64_t>(mktime(&calendar));
  return 0;
}

void checkCrashAndRebootReason() {
  {
    Executor executor;
    for (const char* key : kHealthCommands) {
      // The commands run without time-out ("log show" over ten minutes takes long): a stopping
      // service must not wait for the rest of them.
      if (BackupDataManager::getInstance().isServiceAbort()) {
        TOLV_LOG_INFO("service stops, health check ends");
        return;
      }
      executor.executeCmd(CommandTemplate::getInstance().getFilledCommand(key), 1, 0, true, false);
    }
  }
  reportNewPanics(Platform::systemPath("/Library/Logs/DiagnosticReports"));
}

// Finds the newest dated report in `folder` and records one panic if it is newer than the stored
// time, however many reports are new. Any failure to read the folder or the stored time ends the
// check without a change.
void reportNewPanics(const std::string& folder) {
  TOLV_LOG_INFO("start listing panic file....");
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    TOLV_LOG_ERROR("opendir failed");
    return;
  }
  int64_t newest = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (entry->d_type == DT_DIR || name == "." || name == ".." || name.find("panic") == std::string::npos) continue;
    TOLV_LOG_INFO("find panic file '%s'", name.c_str());
    int64_t time = 0;
    // A report that cannot be dated is passed over and does not hide the others.
    if (getPanicFileTimeStamp(folder + "/" + name, time) == 0 && time > newest) newest = time;
  }
  closedir(dir);

  Cache::KVService& settings = Cache::KVService::getInstance();
  std::string storedText;
  if (settings.get(Cache::KVService::KEY_LAST_PANIC_TIMESTAMP, storedText) < 0) {
    TOLV_LOG_ERROR("systemdb get last_panic_timestamp failed");
    return;
  }
  int64_t stored = 0;
  if (!parsePanicTime(storedText, stored)) {
    TOLV_LOG_ERROR("cannot conver last_panic_timestamp '%s'", storedText.c_str());
    return;
  }
  // Strictly newer, so a report that was already recorded is not recorded again. Without any dated
  // report `newest` is 0, which does not exceed a stored 0.
  if (stored < newest) {
    TOLV_LOG_INFO("new panic file detect, insert reset smc log");
    settings.set(Cache::KVService::KEY_LAST_PANIC_TIMESTAMP, std::to_string(newest));
    ClientLogService::getInstance().insertActivityLog(Korvi::LOG_KERNEL_PANIC_DETECTED, Json::Value(), false, true);
  }
}
