#include <tolvkit/transfer_agent/path_order.h>

#include <filesystem>

namespace tolvkit {

bool PathElementLess::operator()(const Path& a, const Path& b) const {
  return std::filesystem::path(a.posix_str()).compare(std::filesystem::path(b.posix_str())) < 0;
}

}  // namespace tolvkit
