#include <tolvdedup-engine/util/trash_bin.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_dir.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ULL;

// The path as an absolute normal form without a trailing "/", so that prefixes,
// containment and the entry's last component do not depend on how the caller spelt it.
tolvkit::Path absoluteNormal(const tolvkit::Path& path) {
  const std::string& text = path.posix_str();
  if (!isPlainPath(text)) {
    TOLV_THROW(ex::InvalidArgument, "invalid trash bin path[%s]", text.c_str());
  }
  std::string normal =
      tolvkit::Path::normalize(path.isAbsPath() ? text : tolvkit::Path::cwd().join(path).posix_str()).posix_str();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// "<seconds>.<nanoseconds>" in plain digits -> seconds x 10^9 + nanoseconds; false when
// the text is anything else or the key would not fit in 64 bits.
bool parseKey(std::string_view text, uint64_t& key) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [secEnd, secErr] = std::from_chars(begin, begin + dot, seconds);
  if (secErr != std::errc() || secEnd != begin + dot) return false;
  auto [nsEnd, nsErr] = std::from_chars(begin + dot + 1, end, nanos);
  if (nsErr != std::errc() || nsEnd != end) return false;
  if (seconds > (UINT64_MAX - nanos) / kNanosPerSecond) return false;
  key = seconds * kNanosPerSecond + nanos;
  return true;
}

// The bin's entries of one prefix, by time stamp; the first listed wins a tie.
std::map<uint64_t, tolvkit::Path> listEntries(const tolvkit::Path& bin, const std::string& prefix) {
  std::map<uint64_t, tolvkit::Path> entries;
  const std::string lead = prefix + "_";
  tolvkit::ScopedDir dir(bin);
  while (const char* entry = dir.read()) {
    const std::string_view name(entry);
    if (name.substr(0, lead.size()) != lead) continue;
    std::vector<std::string_view> tokens;
    for (size_t start = 0;;) {
      const size_t end = name.find('_', start);
      tokens.push_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    uint64_t key = 0;
    if (tokens.size() > 2 && parseKey(tokens.back(), key)) {
      entries.emplace(key, tolvkit::Path(bin).join(std::string(name)));
    }
  }
  return entries;
}

void startRemoval(const tolvkit::Path& entry) {
  try {
    tolvkit::process::SubProcess rm(std::vector<std::string>{"/bin/rm", "-rf", entry.posix_str()});
    rm.forkDaemon(true);
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (...) {
    TOLV_LOG_ERROR("failed to rm[%s]", entry.posix_str().c_str());
  }
}

}  // namespace

void moveToTrashBin(const tolvkit::Path& path, bool ignoreMissing, uint32_t keepCount, const tolvkit::Path& binPath,
                    const std::string& name) {
  const tolvkit::Path source = absoluteNormal(path);
  const tolvkit::Path bin = absoluteNormal(binPath);
  const tolvkit::Path binParent = bin.dirname();
  if (!source.contain(binParent) || bin.contain(source)) {
    TOLV_THROW(ex::InvalidArgument, "path is out of trash bin folder[%s][%s]", path.posix_str().c_str(),
               binPath.posix_str().c_str());
  }
  tolvkit::mkdirRecursive(binParent, bin.basename());

  const std::string prefix = name.empty() ? source.basename().posix_str() : name;
  const timespec now = tolvkit::getSystemTimestamp();
  const std::string entry =
      prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
  try {
    forceRename(source, tolvkit::Path(bin).join(entry));
  } catch (const ex::FileNotExist&) {
    if (!ignoreMissing) throw;
  }

  auto entries = listEntries(bin, prefix);
  while (entries.size() > keepCount) {
    startRemoval(entries.begin()->second);
    entries.erase(entries.begin());
  }
}

void clearTrashBin(const tolvkit::Path& binPath) {
  const tolvkit::Path bin = absoluteNormal(binPath);
  const tolvkit::Path aside = tolvkit::Path(bin).concat(".temp");
  // A bin set aside by an interrupted clear would make the rename below fail for good.
  if (aside.exists()) moveToTrashBin(aside, true, 0, bin, "");
  try {
    forceRename(bin, aside);
  } catch (const ex::FileNotExist&) {
    return;
  }
  moveToTrashBin(aside, true, 0, bin, "");
}

}  // namespace DedupEngine
