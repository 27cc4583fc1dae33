// Low-level file functions on raw descriptors and paths. None of them owns or
// closes a descriptor. The transfer family (readAdv, preadAdv, writeAdv, pwriteAdv,
// writevAdv) is in tolvkit/fs/fd_io.h, below the descriptor wrappers that use it.
//
// sendfile and fallocate live here, not in the global namespace, so they never
// meet glibc's functions of the same names; call them qualified (tolvkit::os::).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit::os {

// Copies up to `count` bytes from `src` to `dst` at their current positions through a
// 16 KiB buffer; stops early at end of input. Returns the bytes copied. Pass
// UINT64_MAX to copy to the end of `src`.
uint64_t sendfile(int src, uint64_t count, int dst);

// {total capacity, space available to the caller} of the file system holding `path`,
// in bytes. A failure raises std::filesystem::filesystem_error.
std::pair<uint64_t, uint64_t> statDisk(const Path& path);
// Bytes allocated on disk for `path` itself (links are not followed); UINT64_MAX
// when it cannot be examined.
uint64_t getBlockSize(const Path& path);

// Calls `callback` for every entry below `path` (not `path` itself), an entry before
// its contents. With `followSymlinks`, links to directories are entered. File-system
// failures (also std::filesystem errors raised by the callback) raise by errno with
// "failed to traverseDirectory"; other errors of the callback pass through unchanged.
void traverseDirectory(const Path& path, bool followSymlinks,
                       const std::function<void(const std::filesystem::directory_entry&)>& callback);

// One system call each; the result is returned as is (-1 and errno on failure).
namespace pipe {
int create(int fds[2]);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int close(int fd);
}  // namespace pipe

// Preallocates `length` bytes from the start of the file and extends it to at least
// `length` (never shrinks it; new bytes read as zeros). Only mode 0 and offset 0 are
// accepted (EINVAL otherwise). Returns 0, or -1 with errno set.
int fallocate(int fd, int mode, uint64_t offset, uint64_t length);

}  // namespace tolvkit::os
