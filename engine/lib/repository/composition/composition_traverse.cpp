#include <tolvdedup-engine/repository/composition_traverse.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/util/file_util.h>

#include "repository/pool_dir.h"
#include "unlink_path.h"

namespace DedupEngine {

namespace {

// The session of a "<digits>.com" name; false for any other name.
bool sessionOf(const std::string& name, uint64_t& session) {
  if (!endswith(name, COM_SUFFIX)) return false;
  const std::string digits = name.substr(0, name.size() - (sizeof(COM_SUFFIX) - 1));
  if (!isNumber(digits)) return false;
  try {
    session = std::stoull(digits);
  } catch (const std::out_of_range&) {
    return false;  // beyond 64 bits: no session of ours
  }
  return true;
}

}  // namespace

void traverse_composition(uint8_t stream, const tolvkit::Path& directory, std::set<CompAddrID>& result) {
  const std::unique_ptr<tolvkit::ScopedDir> dir = openPoolSubDir(directory);
  if (!dir) return;
  while (const char* entry = dir->read()) {
    const std::string name(entry);
    uint64_t session = 0;
    if (sessionOf(name, session)) {
      result.insert({stream, session});
    } else if (isNumber(name)) {
      traverse_composition(stream, tolvkit::Path(directory).join(name), result);
    }
  }
}

std::set<CompAddrID> traverseComposition(const tolvkit::Path& root) {
  checkUnlinkPath(root);
  std::set<CompAddrID> result;
  forEachPoolDir(root, [&result](uint8_t stream, const tolvkit::Path& directory) {
    traverse_composition(stream, directory, result);
  });
  return result;
}

}  // namespace DedupEngine
