/*
 * Makes a pipe with close-on-exec set atomically on both ends.
 */
#include <tolvkit/platform/exec_pipe.h>

#include <fcntl.h>
#include <unistd.h>

namespace tolvkit::platform {

int createExecClosedPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

}  // namespace tolvkit::platform
