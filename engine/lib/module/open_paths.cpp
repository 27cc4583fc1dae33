/*
 * Counts how many holds are alive for each path, where a hold is a shared pointer whose deleter
 * takes the count back.
 */
#include <tolvdedup-engine/module/open_paths.h>

#include <map>
#include <mutex>
#include <string>

namespace DedupEngine {

struct OpenPaths::Counts {
  std::mutex mutex;
  std::map<std::string, size_t> open;
};

OpenPaths::OpenPaths() : counts_(std::make_shared<Counts>()) {}

OpenPaths::~OpenPaths() = default;

std::shared_ptr<void> OpenPaths::hold(const tolvkit::Path& path) {
  std::string key = path.posix_str();
  {
    const std::lock_guard<std::mutex> lock(counts_->mutex);
    ++counts_->open[key];
  }
  // The pointer is null, yet its deleter still runs when the last copy goes. It owns a share of
  // the counts, so a hold may outlive the registry.
  return std::shared_ptr<void>(nullptr, [counts = counts_, key = std::move(key)](void*) {
    const std::lock_guard<std::mutex> lock(counts->mutex);
    const auto it = counts->open.find(key);
    if (--it->second == 0) counts->open.erase(it);
  });
}

size_t OpenPaths::count(const tolvkit::Path& path) const {
  const std::lock_guard<std::mutex> lock(counts_->mutex);
  const auto it = counts_->open.find(path.posix_str());
  return it == counts_->open.end() ? 0 : it->second;
}

}  // namespace DedupEngine
