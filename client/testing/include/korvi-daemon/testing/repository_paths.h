// Test helper: the daemon's paths with only the dedup repository set, where the cache volume would
// hold it; every other path is empty.
#pragma once

#include <string>
#include <utility>

#include <korvi-daemon/utility/paths.h>

namespace korvi::testing {

class RepositoryPaths : public Paths::Impl {
 public:
  explicit RepositoryPaths(std::string repository) : repository_(std::move(repository)) {}
  std::string getWorkingSpacePath() override { return ""; }
  std::string getAppFolderPath() override { return ""; }
  std::string getTmpPath() override { return ""; }
  std::string getDedupRepo() override { return repository_; }
  std::string getCertPath() override { return ""; }
  std::string getRunningFilePath() override { return ""; }
  std::string getExtendedPath(const std::string&) override { return ""; }

 private:
  std::string repository_;
};

}  // namespace korvi::testing
