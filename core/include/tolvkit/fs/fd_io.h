// Whole transfers on raw descriptors, the transfer family of the low-level file functions
// (tolvkit/os/file_io.h) and so in their namespace. None of them owns or closes a
// descriptor.
//
// They retry interrupted calls and short transfers: reads stop early only at end of
// file, writes complete or raise through the errno mapping (EIO -> IOError, ENOSPC ->
// NoSpace, ...). Descriptor -1 or a null buffer raises InvalidArgument.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace tolvkit::os {

// Bytes read: `count`, or fewer at end of file. When `progress` is given it holds
// the bytes transferred so far, also when the call raises.
size_t readAdv(int fd, void* buf, size_t count, size_t* progress = nullptr);
// The same at `offset`; the descriptor position does not move.
size_t preadAdv(int fd, void* buf, size_t count, uint64_t offset);
// Writes all of `buf` at the descriptor position; `progress` as for readAdv.
void writeAdv(int fd, const void* buf, size_t count, size_t* progress = nullptr);
// Writes all of `buf` at `offset`; the descriptor position does not move.
void pwriteAdv(int fd, const void* buf, size_t count, uint64_t offset);
// Writes every vector, in order, contiguously at the descriptor position. A short
// write continues after the bytes already written. Vectors whose lengths add up
// to 0 write nothing. `progress` as for readAdv. iovcnt below 1 raises InvalidArgument.
void writevAdv(int fd, const struct iovec* iov, int iovcnt, size_t* progress = nullptr);

}  // namespace tolvkit::os
