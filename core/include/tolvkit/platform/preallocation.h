// Reserving disk blocks for a file ahead of writing it, so that later writes do not fail
// for space and the file is laid out in few pieces.
//
// tolvkit::os::fallocate (tolvkit/os/file_io.h) asks currentPreallocation(); tests install
// a stand-in through setPreallocationForTesting. Implementations are stateless and
// thread-safe.
#pragma once

#include <sys/types.h>

namespace tolvkit::platform {

class Preallocation {
 public:
  virtual ~Preallocation();

  // Reserves the first `length` bytes of the open file (length > 0); the file's size may
  // grow to `length`. 0, or an errno value.
  virtual int reserve(int fd, off_t length) = 0;
};

// The system's preallocation. Always available.
Preallocation& systemPreallocation();

// The preallocation in use: the system's unless a test installed another.
Preallocation& currentPreallocation();

// Installs `preallocation` for the whole process (nullptr restores the system's) and
// returns the previously installed one (nullptr when it was the system's). The swap is
// atomic; the caller keeps `preallocation` alive until it is replaced. Meant for tests only.
Preallocation* setPreallocationForTesting(Preallocation* preallocation);

}  // namespace tolvkit::platform
