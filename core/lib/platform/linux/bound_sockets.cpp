// Bound Unix-domain sockets on Linux: the kernel's table of them, one line per socket, whose
// last column is the bound path when there is one.
#include <tolvkit/platform/bound_sockets.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <tolvkit/exception/errno_error.h>

namespace tolvkit::platform {

namespace {

constexpr char kUnixTable[] = "/proc/net/unix";
// Num RefCount Protocol Flags Type St Inode, then the path.
constexpr int kColumnsBeforePath = 7;

class LinuxBoundSockets final : public BoundSockets {
 public:
  std::set<std::string> boundPaths() const override {
    std::ifstream table(kUnixTable);
    if (!table) exception::throwErrnoError(errno != 0 ? errno : EIO, "failed to open [%s]", kUnixTable);
    std::set<std::string> paths;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream columns(line);
      std::string column;
      int count = 0;
      while (count < kColumnsBeforePath && columns >> column) ++count;
      std::string path;
      // Abstract names start with "@" and name no file.
      if (count == kColumnsBeforePath && columns >> path && path.front() == '/') paths.insert(path);
    }
    if (table.bad()) exception::throwErrnoError(EIO, "failed to read [%s]", kUnixTable);
    return paths;
  }
};

}  // namespace

const BoundSockets& systemBoundSockets() {
  static const LinuxBoundSockets sockets;
  return sockets;
}

}  // namespace tolvkit::platform
