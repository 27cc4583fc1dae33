#include <tolvdedup-engine/worker/shm_name.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <tolvkit/checksum/md5.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/log/log.h>
#include <tolvkit/process/process_utils.h>

namespace DedupEngine::Worker {

std::string getSharedMemName(const std::string& key, uint64_t number, uint8_t streamNumber) {
  static const std::string kAlphabet = "0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name = "bkp-dedup-engine_" + tolvkit::getMD5Hex(key) + "_";
  name += std::to_string(number) + "_" + std::to_string(unsigned{streamNumber}) + "_" + std::to_string(::getpid());
  return name + "_" + tolvkit::randomString(16, kAlphabet);
}

namespace {

constexpr const char* kPrefix = "bkp-dedup-engine_";

// The pid a segment's name carries, or nothing for a name not made by getSharedMemName.
std::optional<int> creatorOf(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t end = name.find('_', start);
    pieces.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (pieces.size() != 6 && !(pieces.size() == 7 && pieces[6] == "readdata")) return std::nullopt;
  const std::string& pid = pieces[4];
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int value = std::atoi(pid.c_str());
  return value > 0 ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

void removeLeftSharedMem(const std::string& dir, bool ownToo) {
  const int self = ::getpid();
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::optional<int> creator = creatorOf(name);
    if (!creator) continue;
    if (*creator == self ? !ownToo : tolvkit::process::isAlive(*creator)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) {
      TOLV_LOG_INFO("removed the shared memory [%s] of process [%d]", name.c_str(), *creator);
    } else if (errno != ENOENT) {
      TOLV_LOG_ERROR("failed to remove [%s], errno[%d]", it->path().c_str(), errno);
    }
  }
}

}  // namespace DedupEngine::Worker
