// File-system helpers and small computations that the whole engine uses. System-call
// failures raise through the core's errno mapping (FileNotExist, NoPerm, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit {
class AuthInfo;
class ScopedFd;
}  // namespace tolvkit

namespace DedupEngine {

// Attempts at a repository file on the service (tolvkit::ScopedRemoteFile) before the engine gives up.
inline constexpr int REMOTE_RETRIES = 10;
// Bytes read at a time while a record file's checksum is verified.
inline constexpr size_t VERIFY_PIECE = 8192;

// LZ4 block compression of one chunk: a buffer of LZ4_compressBound(length) bytes and
// the compressed length. InvalidArgument "empty chunk to compress" for no data;
// DedupException "failed to lz4 compress chunk" when LZ4 fails.
std::pair<std::unique_ptr<char[]>, size_t> lz4Compress(const char* data, size_t length);
// Decompresses into `destination` (capacity `expectedLength`); returns expectedLength.
// DataCorrupt "failed to lz4 compress chunk" when the result has another length.
size_t lz4Decompress(const char* source, size_t sourceLength, size_t expectedLength, char* destination);

void safeUnlink(const tolvkit::Path& path);
// A missing file is success.
void forceUnlink(const tolvkit::Path& path);
// Refuses an existing target with FileExist "file should not exist [%s], ret[%d]".
void safeRename(const tolvkit::Path& source, const tolvkit::Path& target);
// Replaces an existing target.
void forceRename(const tolvkit::Path& source, const tolvkit::Path& target);

// True when both files exist with the same size and bytes; false when either is missing. Other failures raise.
bool sameFileContent(const tolvkit::Path& first, const tolvkit::Path& second);

// Copies `count` bytes (all up to the end of the source when 0) between the
// descriptors' current positions.
void copyFd(const tolvkit::ScopedFd& source, const tolvkit::ScopedFd& target, uint64_t count);
// Copies a whole file into a new target (an existing target fails the open).
void safeCopy(const tolvkit::Path& source, const tolvkit::Path& target);
// Copies a whole file over the target, truncating it.
void forceCopy(const tolvkit::Path& source, const tolvkit::Path& target);

// Allocated size (lstat blocks x 512).
uint64_t safeGetFileBlockSize(const tolvkit::Path& path);
// The same; 0 for a missing file.
uint64_t forceGetFileBlockSize(const tolvkit::Path& path);

// InvalidArgument "Invalid prefix[%s]" / "Invalid suffix[%s]" for an empty pattern.
bool startswith(const std::string& text, const std::string& prefix);
bool endswith(const std::string& text, const std::string& suffix);
// Non-empty and ASCII digits only.
bool isNumber(const std::string& text);
// Non-empty, without a ".." element and without a NUL byte: what a path from outside must
// be before engine code deletes or rewrites anything below it.
bool isPlainPath(const std::string& text);
// log2 of a power of two of at least 2; InvalidArgument "Invalid value[%llu]" otherwise.
unsigned getBitShift(uint64_t value);
// The account id as a relative path.
tolvkit::Path getSwiftTempBase(const tolvkit::AuthInfo& auth);
// Rounds up to a multiple of 1 MiB, in 32 bits.
uint32_t ceilToMB(uint32_t value);
// parity[i] ^= data[i] for i below length.
void calculateParity(const void* data, size_t length, void* parity);

// Makes the entries of `dir` (a file created or renamed there) durable; the current
// directory for an empty path. Failures raise by errno.
void syncDirectory(const tolvkit::Path& dir);

// Rewrites `path` whole through "<path>.temp": the temporary file is opened with the
// access mode of `flags` plus O_CREAT | O_TRUNC, filled with the current content
// unless `flags` has O_TRUNC, handed to `writer`, synced, and renamed over the target,
// after which the directory is synced. O_EXCL refuses an existing target (FileExist
// "failed to open[%s], file exists"); without O_CREAT a missing target raises
// FileNotExist. A rename refused with NoPerm is retried five times one second apart.
void renameWrite(const tolvkit::Path& path, int flags, const std::function<void(tolvkit::ScopedFd&)>& writer);

// Sets up the engine programs' file logger ("dedup-engine.log" in the log directory,
// level file "dedup-engine.debug" beside the executable). Never throws; failures are logged.
void InitLogger();

// Total logical size of the regular files below `path`, skipping the directories listed
// in `excluded` (spelt as the walk spells them: `path` joined with the entry names).
// Entries that are neither files nor directories, and entries that cannot be examined,
// are logged and skipped. A missing or unreadable start path raises by errno.
uint64_t du(const tolvkit::Path& path, const std::set<std::string>* excluded = nullptr);

}  // namespace DedupEngine
