// The tail of a suspended file: the bytes past its last whole 4096-byte block, kept beside the file in the
// repository until its backup resumes. On disk: the tail's file offset (64 bits), its length L (32 bits) and the
// CRC-32 of its bytes (32 bits, 0 for none), all big-endian, then the L bytes; exactly 16 + L bytes, L below 4096.
#pragma once

#include <cstdint>
#include <string>

namespace tolvkit {
class Path;
}

namespace DedupEngine::Worker {

struct SuspendTail {
  uint64_t offset = 0;
  std::string data;
};

// Writes under a temporary name and renames it over `path`, so a crash never leaves half a tail and a link at
// `path` is replaced, not followed. InvalidArgument for 4096 bytes or more; file errors pass through.
void writeSuspendTail(const tolvkit::Path& path, const SuspendTail& tail);

// Opens without following a link. DataCorrupt "Invalid suspend buffer[..][..]" when the file is not exactly one
// tail (size and length) or its CRC differs (computed and stored); a missing file raises the open error.
SuspendTail readSuspendTail(const tolvkit::Path& path);

}  // namespace DedupEngine::Worker
