#include <tolvkit/testing/file_content.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tolvkit::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Buffer to buffer: a character at a time costs seconds for a large log in an unoptimised,
  // sanitized build, and tests poll logs that way.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tolvkit::testing
