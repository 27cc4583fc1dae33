#include <korvi-daemon/utility/utility.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include <korvi-daemon/platform/file_copier.h>
#include <korvi-daemon/platform/system_commands.h>
#include <korvi-daemon/utility/notify.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/fmt/placeholder.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/path/path.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "utility_log.h"

namespace AgentBackup {

const std::string VOLUME_NAME_PREFIX = "\\\\?\\Volume{";

namespace {

constexpr size_t kComputerNameBytes = 1024;
constexpr int kNotifyPort = 7222;

// Reads the child's output until end of file or `limit` bytes; false on a read error.
bool readOutput(int fd, size_t limit, std::string& out) {
  char buffer[4096];
  while (limit == 0 || out.size() < limit) {
    const size_t want = limit == 0 ? sizeof(buffer) : std::min(sizeof(buffer), limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void markInterval(int blockSize, int bitmapBytes, unsigned char* bitmap, uint64_t offset, uint64_t length, bool used) {
  if (blockSize <= 0 || bitmapBytes <= 0 || bitmap == nullptr) return;
  const uint64_t size = static_cast<uint64_t>(blockSize);
  const uint64_t limit = static_cast<uint64_t>(bitmapBytes) * 8;
  const uint64_t end = std::min(limit, (offset + length + size - 1) / size);
  for (uint64_t block = offset / size; block < end; ++block) {
    const auto bit = static_cast<unsigned char>(1u << (block % 8));
    if (used) {
      bitmap[block / 8] |= bit;
    } else {
      bitmap[block / 8] &= static_cast<unsigned char>(~bit);
    }
  }
}

}  // namespace

std::string formatPlaceholder(const std::string& text, const std::function<std::string(const std::string&)>& callback) {
  return tolvkit::fmt::formatPlaceholder(text, callback);
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t at = text.find(separator, start);
    const size_t end = at == std::string::npos ? text.size() : at;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  return pieces;
}

int replace(const std::string& text, const std::string& pattern, const std::string& replacement, std::string& out) {
  out = text;
  const size_t at = text.find(pattern);
  if (at == std::string::npos) {
    UTILITY_LOG_DEBUG("Failed to find pattern: %s\n", pattern.c_str());
    return -1;
  }
  out.replace(at, pattern.size(), replacement);
  return 0;
}

std::string trim(const std::string& text, const std::string& characters) {
  return tolvkit::fmt::ltrim(tolvkit::fmt::rtrim(text, characters), characters);
}

std::string getSystemPathsSlash() { return "/"; }

int mkPath(const std::string& path, mode_t mode) {
  const std::vector<tolvkit::Path> parts = tolvkit::Path(path).split();
  if (parts.empty()) return 0;
  tolvkit::Path current = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) {
    current.join(parts[i]);
    const std::string& dir = current.posix_str();
    if (::access(dir.c_str(), F_OK) == 0) continue;
    if (errno != ENOENT) {
      UTILITY_LOG_ERROR("access path '%s' fail, errno %d\n", dir.c_str(), errno);
      return -1;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // another creator was faster
      UTILITY_LOG_ERROR("mkdir '%s' fail, errno %d\n", dir.c_str(), errno);
      return -1;
    }
    // mkdir applies the umask; the folder gets exactly the bits asked for.
    if (::chmod(dir.c_str(), mode) != 0) {
      UTILITY_LOG_ERROR("chmod '%s' fail, errno %d\n", dir.c_str(), errno);
      return -1;
    }
  }
  return 0;
}

int copyFile(const std::string& from, const std::string& to, bool /*flag*/) {
  if (Platform::currentFileCopier().copy(from, to) != 0) {
    UTILITY_LOG_ERROR("cannot do fscopy from '%s' to '%s', errno %d\n", from.c_str(), to.c_str(), errno);
    return -1;
  }
  return 0;
}

int rmDir(const std::string& path) {
  try {
    tolvkit::rmdir_recursively(path);
  } catch (const std::exception& e) {
    UTILITY_LOG_ERROR("remove folder error %s\n", e.what());
    return -1;
  }
  return 0;
}

int rmDirContents(const std::string& path) {
  try {
    for (const auto& entry : std::filesystem::directory_iterator(path)) std::filesystem::remove_all(entry.path());
  } catch (const std::exception& e) {
    UTILITY_LOG_ERROR("remove folder error %s\n", e.what());
    return -1;
  }
  return 0;
}

int renameToOld(const std::string& path) {
  std::string target;
  struct stat st {};
  for (unsigned n = 0;; ++n) {
    target = path + ".old_" + std::to_string(n);
    if (::lstat(target.c_str(), &st) != 0) break;
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    UTILITY_LOG_ERROR("rename path failed, '%s' to '%s', errno %d\n", path.c_str(), target.c_str(), errno);
    return -1;
  }
  return 0;
}

std::string getComputerName() {
  const std::string name = getComputerNameByPlatform();
  const std::string trimmed = trim(name, " \t\n\r");
  return trimmed.empty() ? name : trimmed;
}

std::string getComputerNameByPlatform() {
  const std::vector<std::string> command = Platform::currentSystemCommands().computerNameCommand();
  tolvkit::process::SubProcess child(command);
  int out = -1;
  try {
    out = child.pipe(false, true).second;
  } catch (const std::exception&) {
    UTILITY_LOG_ERROR("popen() failed\n");
    return "";
  }
  std::string text;
  if (!readOutput(out, kComputerNameBytes, text)) {
    UTILITY_LOG_ERROR("fread error\n");
    child.close();
    return "";
  }
  if (text.size() == kComputerNameBytes) UTILITY_LOG_WARN("buffer size too small\n");
  const int status = child.close();
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    UTILITY_LOG_ERROR("exec command '%s' failed, errno %d\n", child.toString().c_str(), code);
    return "";
  }
  const size_t newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  return text;
}

std::string BoostUuid() { return tolvkit::randomUuid(); }

std::string RetrieveVolumeUuid(const std::string& volumeName) {
  if (volumeName.size() <= VOLUME_NAME_PREFIX.size() + 2) return "";
  return volumeName.substr(VOLUME_NAME_PREFIX.size(), volumeName.size() - VOLUME_NAME_PREFIX.size() - 2);
}

void dumpNetworkInfo() {
  tolvkit::process::SubProcess child(Platform::currentSystemCommands().networkInfoCommand());
  int out = -1;
  try {
    out = child.pipe(false, true).second;
  } catch (const std::exception&) {
    UTILITY_LOG_ERROR("dumpNetworkInfo popen error\n");
    return;
  }
  std::string text = "Network Info:\n";
  readOutput(out, 0, text);
  TOLV_LOG_TO("network_info", ::Logger::LEVEL_INFO, "[INFO]", "utility_debug", "%s", text.c_str());
  child.close();
}

void sleep(int milliseconds) { tolvkit::msleep(milliseconds); }

int SetFdCloexecFlag(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

void markIntervalUsed(int blockSize, int bitmapBytes, unsigned char* bitmap, uint64_t offset, uint64_t length) {
  markInterval(blockSize, bitmapBytes, bitmap, offset, length, true);
}

void markIntervalUnUsed(int blockSize, int bitmapBytes, unsigned char* bitmap, uint64_t offset, uint64_t length) {
  markInterval(blockSize, bitmapBytes, bitmap, offset, length, false);
}

namespace {

// The deployment's "host:port" split at its last colon; nullopt when none is configured. A port
// that is not a number gives 0, which CreateUrl leaves out of the URL.
std::optional<std::pair<std::string, int>> configuredNotifyAddress() {
  const std::string address = tolvkit::getKorviNotifyAddress();
  if (address.empty()) return std::nullopt;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::make_pair(address, kNotifyPort);
  int port = 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  return std::make_pair(address.substr(0, colon), port);
}

}  // namespace

std::string getNotifyHost(const std::string& apiUrl) {
  if (const auto configured = configuredNotifyAddress()) return configured->first;
  if (apiUrl.find("https://") != std::string::npos) return "agent-" + apiUrl.substr(8);
  return "agent-" + apiUrl;
}

std::string getNotifyUrl(const std::string& sessionToken, const std::string& privateKey, unsigned long long deviceId,
                         const std::string& host, bool tokenInHeader, bool introspect) {
  const std::string token =
      Notify::CreateAuthToken(sessionToken, privateKey, deviceId, host, tokenInHeader, introspect);
  const auto configured = configuredNotifyAddress();
  return Notify::CreateUrl(host, configured ? configured->second : kNotifyPort, token);
}

namespace {

std::string installerExtension(const std::string& os, const char* deb, const char* rpm) {
  const auto has = [&os](const char* part) { return os.find(part) != std::string::npos; };
  if (has("Ubuntu") || has("Debian")) return deb;
  if (has("RedHat Fedora") || has("CentOS") || has("RedHat Enterprise")) return rpm;
  if (has("Windows")) return "msi";
  return "";
}

}  // namespace

std::string GetInstallerExtension(const std::string& osName) { return installerExtension(osName, "deb", "rpm"); }

std::string GetDistroInstallerExtension(const std::string& osName) {
  return installerExtension(osName, "deb.zip", "rpm.zip");
}

std::string GetAgentZRM7CompatibleBuildNumber(const std::string& build) {
  return tolvkit::fmt::sprintf("%04d", std::stoi(build) % 10000);
}

}  // namespace AgentBackup
