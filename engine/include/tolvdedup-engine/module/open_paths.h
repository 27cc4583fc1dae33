// The paths the worker's sessions have open for writing, so that one session can tell whether another is writing an
// image it would replace. A path counts as open while any hold on it lives.
//
// Ownership: a hold keeps the registry's counts alive, so it may outlive the registry. Thread-safety: every call may
// come from any thread. Errors: none beyond allocation.
#pragma once

#include <cstddef>
#include <memory>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class OpenPaths {
 public:
  OpenPaths();
  ~OpenPaths();
  OpenPaths(const OpenPaths&) = delete;
  OpenPaths& operator=(const OpenPaths&) = delete;

  // Counts `path` open until the returned hold is destroyed.
  std::shared_ptr<void> hold(const tolvkit::Path& path);
  // The holds on `path` that live now.
  size_t count(const tolvkit::Path& path) const;

 private:
  struct Counts;
  std::shared_ptr<Counts> counts_;
};

}  // namespace DedupEngine
