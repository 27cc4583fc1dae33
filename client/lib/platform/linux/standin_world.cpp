#include "standin_world.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <json/reader.h>
#include <json/writer.h>

namespace Platform::detail {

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
  const int lock = ::open((dir + "/lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (lock < 0) return -1;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  if (::flock(lock, LOCK_EX) != 0) return -1;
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
  const int savedErrno = errno;
  if (changed) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << Json::writeString(writer, world);
      if (!out.flush()) {
        errno = EIO;
        return -1;
      }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return -1;
  }
  errno = savedErrno;
  return saved;
}

bool takeStandinCallFault(Json::Value& world, const std::string& call,
                          const std::function<bool(const Json::Value& fault)>& matches, bool& changed) {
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
