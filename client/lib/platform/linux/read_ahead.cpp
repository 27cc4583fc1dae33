/*
 * Advises the kernel of sequential reading; length 0 means up to the end.
 */
#include <korvi-daemon/platform/read_ahead.h>

#include <fcntl.h>

namespace Platform {

void adviseSequentialRead(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace Platform
