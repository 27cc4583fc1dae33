/*
 * Packs a tail into one header plus data and unpacks it again. The reader checks sizes first and
 * the checksum last, so its caller gets either a whole tail or an exception. Both functions spell
 * out the field positions 0, 8 and 12 themselves, so they must change together.
 */
#include "suspend_tail.h"

#include <fcntl.h>

#include <array>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t kTailHeader = 16;

uint32_t tailCrc(const std::string& data) { return data.empty() ? 0 : ::crc32(0, data.data(), data.size()); }

}  // namespace

void writeSuspendTail(const tolvkit::Path& path, const SuspendTail& tail) {
  // Checked before the file is opened, so a refused tail leaves the earlier one in place.
  if (tail.data.size() >= CHUNK_SIZE) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zu]", tail.data.size());
  std::array<char, kTailHeader> header{};
  be::store64(header.data(), tail.offset);
  be::store32(header.data() + 8, static_cast<uint32_t>(tail.data.size()));
  be::store32(header.data() + 12, tailCrc(tail.data));
  tolvkit::ScopedAtomicFd file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  file.write(header.data(), header.size());
  if (!tail.data.empty()) file.write(tail.data.data(), tail.data.size());
}

SuspendTail readSuspendTail(const tolvkit::Path& path) {
  tolvkit::ScopedFd file(path, O_RDONLY | O_NOFOLLOW);
  const int64_t size = file.getSize();
  // One byte more than the largest valid tail needs: a 4112-byte file is still read, then refused
  // for its length.
  std::array<char, kTailHeader + CHUNK_SIZE> bytes{};
  // A failed or oversized size leaves `got` at 0, which the check below refuses with length 0.
  const size_t got = size < 0 || static_cast<uint64_t>(size) > bytes.size() ? 0 : file.read(bytes.data(), bytes.size());
  const uint32_t length = got >= kTailHeader ? be::load32(bytes.data() + 8) : 0;
  // The last comparison refuses a file whose size changed between getSize and the read.
  if (got < kTailHeader || length >= CHUNK_SIZE || got != kTailHeader + length || static_cast<uint64_t>(size) != got) {
    TOLV_THROW(ex::DataCorrupt, "Invalid suspend buffer[%u][%u]", static_cast<unsigned>(size),
               static_cast<unsigned>(length));
  }
  SuspendTail tail;
  tail.offset = be::load64(bytes.data());
  tail.data.assign(bytes.data() + kTailHeader, length);
  const uint32_t stored = be::load32(bytes.data() + 12);
  const uint32_t computed = tailCrc(tail.data);
  if (computed != stored) TOLV_THROW(ex::DataCorrupt, "Invalid suspend buffer[%u][%u]", computed, stored);
  return tail;
}

}  // namespace DedupEngine::Worker
