// The image names a client sends (CMD_OPEN's file and last-version paths): a name the worker
// accepts must stay inside the repository, with the suspend tail's name beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "repo_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!DedupEngine::Worker::isPlainRelativePath(name)) return 0;
  if (name.find('\0') != std::string_view::npos) __builtin_trap();
  const std::filesystem::path root("/repository");
  for (const std::string& file : {std::string(name), std::string(name) + ".tail"}) {
    const std::filesystem::path inside = (root / file).lexically_normal();
    const std::filesystem::path relative = inside.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") __builtin_trap();
  }
  return 0;
}
