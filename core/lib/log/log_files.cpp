#include <tolvkit/log/log_files.h>

#include <fcntl.h>

#include <cstdio>

#include <tolvkit/fs/own_file.h>

namespace tolvkit::log {

int openLogLock(const std::string& log) { return openOwnFile(log + ".lock", O_RDWR | O_CREAT | O_SYNC, 0600); }

int rotateLogFiles(const std::string& log, int count) {
  auto numbered = [&](int i) { return log + "_" + std::to_string(i); };
  for (int i = count - 2; i >= 0; --i) std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  if (count >= 1) std::remove(numbered(count - 1).c_str());
  return std::rename(log.c_str(), numbered(0).c_str()) == 0 ? 0 : -1;
}

}  // namespace tolvkit::log
