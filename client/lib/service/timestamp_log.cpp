#include <korvi-daemon/service/timestamp_log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/boot_time.h>
#include <korvi-daemon/utility/zipper.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time_source.h>

namespace {

constexpr int64_t kRecordBytes = 4;
constexpr uint32_t kStopPollMicros = 100000;
constexpr size_t kCopyBlock = 4096;

// Waits `seconds` on the time seam in short steps; true as soon as `stop` is ready.
bool waitForStop(const std::shared_future<void>& stop, uint32_t seconds) {
  for (uint32_t waited = 0; waited < seconds * 1000000u; waited += kStopPollMicros) {
    if (stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    tolvkit::currentTimeSource().sleepMicros(kStopPollMicros);
  }
  return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void appendRecord(std::ofstream& out, uint32_t seconds) {
  const char bytes[kRecordBytes] = {static_cast<char>(seconds & 0xff), static_cast<char>((seconds >> 8) & 0xff),
                                    static_cast<char>((seconds >> 16) & 0xff), static_cast<char>(seconds >> 24)};
  out.write(bytes, kRecordBytes);
  out.flush();
}

// Keeps the newest whole records of `file`. The tail is written under `old` and renamed over `file`,
// so a crash at any point leaves a complete timestamp file for the next abnormal-start dump.
bool rotate(const std::string& file, const std::string& old) {
  if (std::remove(old.c_str()) != 0 && errno != ENOENT) {
    TOLV_LOG_WARN("Remove old timestamp file fail, errno %d", errno);
  }
  {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::ofstream tail(old, std::ios::binary | std::ios::trunc);
    const int64_t size = in ? static_cast<int64_t>(in.tellg()) : 0;
    const int64_t end = size - size % kRecordBytes;
    const int64_t start = std::max<int64_t>(0, end - kTimestampKeptRecords * kRecordBytes);
    in.seekg(start);
    char block[kCopyBlock];
    for (int64_t left = end - start; left > 0 && in;) {
      in.read(block, static_cast<std::streamsize>(std::min<int64_t>(left, kCopyBlock)));
      tail.write(block, in.gcount());
      left -= in.gcount();
    }
    tail.flush();
    if (!in || !tail) {
      TOLV_LOG_ERROR("Copy timestamp file tail fail, errno %d", errno);
      tail.close();
      std::remove(old.c_str());
      return false;
    }
  }
  if (std::rename(old.c_str(), file.c_str()) != 0) {
    TOLV_LOG_ERROR("Rename timestamp file fail, errno %d", errno);
    std::remove(old.c_str());
    return false;
  }
  return true;
}

// The decimal window framing the log text of [from, to] in the dump.
void dumpWindow(std::ofstream& out, uint64_t from, uint64_t to, const char* endLine) {
  TOLV_LOG_INFO("start to dump log from %llu to %llu", static_cast<unsigned long long>(from),
                static_cast<unsigned long long>(to));
  const Command command =
      CommandTemplate::getInstance().getFilledCommand("log-show-with-start-end", {std::to_string(from), std::to_string(to)});
  Executor executor;
  const CmdResult result = executor.executeCmd(command, 1, 0, false, false);
  out << "========== start to dump log from " << from << " to " << to << " ==========\n"
      << result.output << endLine << "\n";
}

// The last whole record of the timestamp file; false when it holds none or cannot be read.
bool lastTick(const std::string& path, uint32_t& tick) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    TOLV_LOG_ERROR("access path '%s' fail, errno %d", path.c_str(), errno);
    return false;
  }
  const int64_t size = static_cast<int64_t>(in.tellg());
  if (size < kRecordBytes) return false;
  unsigned char bytes[kRecordBytes] = {};
  in.seekg(size - size % kRecordBytes - kRecordBytes);
  if (!in.read(reinterpret_cast<char*>(bytes), kRecordBytes)) return false;
  tick = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// The stored boot time; absent when empty or not a whole decimal number.
bool parseBootTime(const std::string& text, uint32_t& seconds) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

void runTimestampThread(std::string logFolder, std::shared_future<void> stop) {
  TOLV_LOG_INFO("timestamp thread start");
  const std::string file = logFolder + "/timestamp";
  const std::string old = logFolder + "/timestamp_old";
  int64_t size = 0;
  if (access(file.c_str(), F_OK) != 0) {
    if (errno != ENOENT) TOLV_LOG_ERROR("access path '%s' fail, errno %d", file.c_str(), errno);
  } else {
    struct stat info{};
    if (lstat(file.c_str(), &info) != 0) {
      TOLV_LOG_ERROR("cannot get file info of '%s'", file.c_str());
      return;
    }
    size = info.st_size;
  }
  int64_t budget = kTimestampFullRecords - size / kRecordBytes;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  while (!waitForStop(stop, kTimestampTickSeconds)) {
    if (budget <= 0) {
      out.close();
      if (!rotate(file, old)) break;
      out.open(file, std::ios::binary | std::ios::app);
      budget = kTimestampKeptRecords;
    }
    appendRecord(out, static_cast<uint32_t>(tolvkit::currentTimeSource().wallNow().tv_sec));
    --budget;
  }
  TOLV_LOG_INFO("timestamp thread end");
}

void dumpLogAccordingToTimeStampFile(const std::string& logFolder) {
  const std::string ts = logFolder + "/timestamp";
  const std::string text = logFolder + "/timestamp_log.txt";
  {
    std::ofstream out(text, std::ios::trunc);
    uint32_t boot = 0;
    if (Platform::currentBootTime().bootTime(boot) != 0) {
      TOLV_LOG_ERROR("get kern.boottime failed");
    } else {
      dumpWindow(out, boot >= 15 ? uint64_t{boot} - 15 : 0, uint64_t{boot} + 15, "========== service start log dump end ==========");
    }
    uint32_t tick = 0;
    if (lastTick(ts, tick)) {
      dumpWindow(out, tick >= 5 ? uint64_t{tick} - 5 : 0, uint64_t{tick} + 25, "========== last timestamp log dump end ==========");
    }
  }
  if (access(text.c_str(), F_OK) != 0) {
    TOLV_LOG_ERROR("access path '%s' fail, errno %d", text.c_str(), errno);
    return;
  }
  std::unique_ptr<Helper::Zipper> zipper(Helper::createZipper());
  zipper->addFile(text);
  if (zipper->zip(logFolder + "/timestamp_log") != 0) TOLV_LOG_ERROR("write archive '%s/timestamp_log' failed", logFolder.c_str());
  std::remove(text.c_str());
}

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
  if (!storedText.empty() && !known) TOLV_LOG_WARN("last_boot_time '%s' is not a number, treated as absent", storedText.c_str());
  if (known && stored == boot) {
    TOLV_LOG_INFO("not system startup");
    return 0;
  }
  if (known && stored < boot) {
    TOLV_LOG_INFO("system startup send event!");
    if (raiseSystemStartup() != 0) {
      TOLV_LOG_ERROR("checkSystemStartup() HandleSystemEvent failed");
      return -1;
    }
  } else if (known) {
    TOLV_LOG_ERROR("strange case last_boot_time: %u > boot_time: %u", stored, boot);
  }
  const std::string bootText = std::to_string(boot);
  if (settings.set(key, bootText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService set failed key: %s value:%s", key.c_str(), bootText.c_str());
    return -1;
  }
  return 0;
}
