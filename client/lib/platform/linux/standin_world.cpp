#include "standin_world.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/private_lock.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace Platform::detail {

namespace {
constexpr std::chrono::seconds kWorldLockBound(30);
}  // namespace

std::string standinWorldDir() {
  const char* dir = std::getenv("KORVI_MACOS_WORLD");
  return dir == nullptr ? "" : dir;
}

int withStandinWorld(const std::function<int(Json::Value& world, bool& changed)>& change) {
  const std::string dir = standinWorldDir();
  if (dir.empty()) {
    errno = ENOTSUP;
    return -1;
  }
  // The world's lock is root's alone and bounded, as the stand-in's own tools take it: a holder can delay a
  // change, never stop it for good.
  std::unique_ptr<tolvkit::ScopedFlock> lock;
  try {
    const tolvkit::Path lockPath(dir + "/lock");
    try {
      lock = tolvkit::os::lockPrivately(lockPath, LOCK_EX, kWorldLockBound);
    } catch (const tolvkit::exception::FileNotExist&) {
      // Reached when the lock file is missing. O_EXCL lets one process create it; another that
      // loses the race gets EEXIST and goes on to lock the file the winner made.
      const int made = ::open(lockPath.posix_str().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (made < 0 && errno != EEXIST) return -1;
      if (made >= 0) ::close(made);
      lock = tolvkit::os::lockPrivately(lockPath, LOCK_EX, kWorldLockBound);
    }
  } catch (const tolvkit::exception::Locked& e) {
    TOLV_LOG_WARN("the stand-in world stays unchanged: %s", e.what());
    errno = ETIMEDOUT;
    return -1;
  } catch (const std::exception& e) {
    TOLV_LOG_WARN("the stand-in world's lock cannot be taken: %s", e.what());
    errno = EIO;
    return -1;
  }
  const std::string path = dir + "/world.json";
  Json::Value world;
  {
    std::ifstream in(path);
    Json::CharReaderBuilder reader;
    std::string errors;
    if (!in || !Json::parseFromStream(reader, in, &world, &errors)) {
      errno = EIO;
      return -1;
    }
  }
  bool changed = false;
  const int saved = change(world, changed);
  // Writing the world back may alter errno, so the value `change` left, such as a played fault's,
  // is kept and restored at the end.
  const int savedErrno = errno;
  if (changed) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    const std::string text = Json::writeString(writer, world);
    const std::string tmp = path + ".tmp";
    try {
      tolvkit::ScopedFd out(tolvkit::Path(tmp), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Readable by the console user's tools, whatever the daemon's umask, as the stand-in's own writer leaves it.
      if (::fchmod(out.getFd(), 0644) != 0) return -1;
      out.write(text.data(), text.size());
    } catch (const std::exception& e) {
      TOLV_LOG_WARN("the stand-in world cannot be written: %s", e.what());
      errno = EIO;
      return -1;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return -1;
  }
  errno = savedErrno;
  return saved;
}

// A fault with "times" 2 plays twice, going 2 to 1 to 0, and is then passed over but stays in the
// list; one without "times" is never used up.
bool takeStandinCallFault(Json::Value& world, const std::string& call,
                          const std::function<bool(const Json::Value& fault)>& matches, bool& changed) {
  // A world without "faults" gives a null value here, so the loop runs zero times.
  for (Json::Value& fault : world["faults"]) {
    if (fault.get("call", "").asString() != call || !matches(fault)) continue;
    if (fault.isMember("times")) {
      if (fault["times"].asInt() <= 0) continue;
      fault["times"] = fault["times"].asInt() - 1;
      changed = true;
    }
    errno = fault.get("errno", EIO).asInt();
    return true;
  }
  return false;
}

}  // namespace Platform::detail
