// The Linux side of a run-loop source: a descriptor the run loop polls for reading, and what is
// done on the run loop's thread when it is readable.
#pragma once

#include <korvi-daemon/platform/darwin_notify.h>

namespace Platform::detail {

class PollSource : public RunLoopSource {
 public:
  virtual int descriptor() const = 0;
  // Handles what is readable; must not block.
  virtual void dispatch() = 0;
};

}  // namespace Platform::detail
