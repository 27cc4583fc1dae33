/*
 * Presents a composition, stored as numbered sub-files of fixed size, as one continuous run of
 * bytes. One sub-file is open at a time, and its index plus the descriptor's own position form the
 * current offset. Reads and writes are cut at sub-file borders and go on in the next sub-file
 * through open, which also syncs the one being left in write mode. A sub-file missing in the root
 * is copied from the optional fallback root before use. Shrinking cuts the last kept sub-file,
 * deletes the following ones and records which fallback copies no longer count.
 */
#include <tolvdedup-engine/repository/composition_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

#include "content_change_retry.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

namespace {

// Means that no shrink has happened. It cannot collide with a real index, because an index is an
// offset shifted right by 24 bits.
constexpr uint64_t NO_TAIL = UINT64_MAX;

}  // namespace

// Calls read up to CONTENT_CHANGE_ATTEMPTS times without a pause and rethrows the last failure.
// Other exceptions pass through at once. The callback must be repeatable, so it may not advance
// any position itself.
void retryOnContentChange(const std::function<void()>& read, const tolvkit::Path& path) {
  for (int attempt = 1;; ++attempt) {
    try {
      read();
      return;
    } catch (const ex::FileContentChange&) {
      if (attempt >= CONTENT_CHANGE_ATTEMPTS) throw;
      TOLV_LOG_WARN("file content changed, read again[%d][%s]", attempt, path.posix_str().c_str());
    }
  }
}

// Splits an offset into sub-file index and position, with 1 << 24 bytes per sub-file. Offset
// 16777216 is index 1, position 0 when creating; otherwise it becomes index 0, position 16777216,
// because the next sub-file may not exist yet and opening it would fail. Offset 0 stays at index
// 0.
SubFileLocation locateOffset(uint64_t offset, int mode) {
  SubFileLocation location{offset >> 24, offset & (SUB_FILE_SIZE - 1)};
  if ((mode & O_CREAT) == 0 && location.index > 0 && location.position == 0) {
    --location.index;
    location.position = SUB_FILE_SIZE;
  }
  return location;
}

struct CompositionFile::Impl {
  tolvkit::Path root;
  uint8_t stream = 0;
  uint64_t session = 0;
  bool readOnly = true;
  bool remote = false;
  tolvkit::Path fallback;
  uint64_t cur = 0;
  std::unique_ptr<tolvkit::ScopedFd> fd;
  // Last sub-file index covered by the latest shrink. With 5 here, fallback sub-files 0 to 5 are
  // ignored when checking for duplicates or for the composition's end, while 6 still counts.
  uint64_t protectedTail = NO_TAIL;
  // Sub-files opened in write mode and not removed by a shrink since, whether or not bytes were
  // written to them.
  std::set<uint64_t> written;

  tolvkit::Path subFile(uint64_t n) const { return getCompositionPath(root, stream, session, n); }
  tolvkit::Path fallbackSubFile(uint64_t n) const { return getCompositionPath(fallback, stream, session, n); }
  // The fallback root's sub-file n still counts: it was not cut off by the last shrink.
  bool fallbackCounts(uint64_t n) const {
    return !fallback.posix_str().empty() && (protectedTail == NO_TAIL || n > protectedTail);
  }
  uint64_t position() const { return static_cast<uint64_t>(fd->lseek(0, SEEK_CUR)); }

  // Brings sub-file n of the fallback root into the root whole: an interrupted copy
  // leaves only a temporary file, never a short sub-file under the real name.
  void copyFromFallback(uint64_t n) {
    // The source is opened first, so a sub-file missing in the fallback as well fails before
    // anything is prepared in the root.
    const tolvkit::ScopedFd source(fallbackSubFile(n), O_RDONLY);
    const tolvkit::Path target = prepareCompositionPath(root, stream, session, n);
    renameWrite(target, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, [&](tolvkit::ScopedFd& out) { copyFd(source, out, 0); });
    TOLV_LOG_DEBUG("copied composition file[%s] to [%s]", source.getPath().posix_str().c_str(),
                   target.posix_str().c_str());
  }
};

CompositionFile::CompositionFile(const tolvkit::Path& root, uint8_t stream, uint64_t session, int mode, uint64_t offset,
                                 const tolvkit::Path& fallbackRoot)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->stream = stream;
  impl_->session = session;
  // Just the value 0, which is O_RDONLY, selects read-only use. With any other mode the object
  // counts as writable, and open then insists on write access.
  impl_->readOnly = mode == 0;
  impl_->fallback = fallbackRoot;
  setCurOffset(offset, mode);
}

CompositionFile::CompositionFile(const tolvkit::Path& root, uint8_t stream, uint64_t session, bool remote)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->stream = stream;
  impl_->session = session;
  impl_->remote = remote;
  // Opens sub-file 0 straight away, so a composition that does not exist fails in the constructor.
  // There is no fallback root here.
  open(0, 0);
}

// Opens its own descriptor on the sub-file the other object is in. The position inside it, the
// shrink mark and the set of written sub-files are not taken over.
CompositionFile::CompositionFile(const CompositionFile& other, int mode) : impl_(std::make_unique<Impl>()) {
  if (other.impl_->remote && mode != 0) {
    TOLV_THROW(ex::InvalidArgument, "open remote file without readonly flag[%s][%u][%llu]",
               other.impl_->root.posix_str().c_str(), unsigned{other.impl_->stream},
               static_cast<unsigned long long>(other.impl_->session));
  }
  impl_->root = other.impl_->root;
  impl_->stream = other.impl_->stream;
  impl_->session = other.impl_->session;
  impl_->readOnly = mode == 0;
  impl_->remote = other.impl_->remote;
  impl_->fallback = other.impl_->fallback;
  open(other.impl_->cur, mode);
}

CompositionFile::~CompositionFile() = default;

// Makes sub-file n the current one. If it is open already, nothing happens: position and original
// mode stay, and the mode passed in is not even checked.
void CompositionFile::open(uint64_t n, int mode) {
  Impl& d = *impl_;
  if (d.fd && d.cur == n) return;
  if (d.readOnly && mode != 0) {
    TOLV_THROW(dex::DedupException, "Bug: wrong open flage[%d] in readonly mode", mode);
  }
  if (!d.readOnly && (mode & O_ACCMODE) == O_RDONLY) {
    TOLV_THROW(dex::DedupException, "Bug: wrong open flage[%d] in write mode", mode);
  }
  const bool create = (mode & O_CREAT) != 0;
  // Creation must be exclusive, so an existing sub-file causes an error instead of being taken for
  // a new one.
  if (create && (mode & O_EXCL) == 0) TOLV_THROW(ex::InvalidArgument, "Invalid usage");
  // A new sub-file in the root would hide the one with the same index in the fallback, so this is
  // refused unless a shrink has cut that one off.
  if (create && d.fallbackCounts(n) && d.fallbackSubFile(n).exists()) {
    TOLV_THROW(dex::DedupException, "create duplicate composition file[%s][%u][%llu][%llu]",
               d.fallback.posix_str().c_str(), unsigned{d.stream}, static_cast<unsigned long long>(d.session),
               static_cast<unsigned long long>(n));
  }
  // What was written to the sub-file being left must be on disk before moving on.
  if (!d.readOnly && d.fd) d.fd->fsync();

  const tolvkit::Path path =
      (!d.readOnly && create) ? prepareCompositionPath(d.root, d.stream, d.session, n) : d.subFile(n);
  std::unique_ptr<tolvkit::ScopedFd> opened;
  try {
    if (d.remote) {
      opened = std::make_unique<tolvkit::ScopedRemoteFile>(path, true, REMOTE_RETRIES);
    } else {
      opened = std::make_unique<tolvkit::ScopedFd>(path, mode);
    }
  } catch (const ex::FileNotExist&) {
    if (d.fallback.posix_str().empty()) throw;
    d.copyFromFallback(n);
    opened = std::make_unique<tolvkit::ScopedFd>(path, mode);
  }
  // Replaced after the new descriptor has been opened, so if opening throws, the old sub-file
  // remains current and index and descriptor still match.
  d.fd = std::move(opened);
  d.cur = n;
  if (!d.readOnly) d.written.insert(n);
}

// Returns the position inside the sub-file, not the offset. At a border without O_CREAT this is
// SUB_FILE_SIZE and not 0.
uint64_t CompositionFile::setCurOffset(uint64_t x, int mode) {
  const SubFileLocation location = locateOffset(x, mode);
  open(location.index, mode);
  impl_->fd->lseek(static_cast<int64_t>(location.position), SEEK_SET);
  return location.position;
}

uint64_t CompositionFile::getCurOffset() const {
  openCheck();
  // Both forms of a border give the same result: the end of sub-file 0 and the start of sub-file 1
  // are both SUB_FILE_SIZE.
  return impl_->cur * SUB_FILE_SIZE + impl_->position();
}

// The second value is the size of the current sub-file, not of the whole composition.
std::pair<uint64_t, uint64_t> CompositionFile::_getEOFOffset() const {
  openCheck();
  return {impl_->position(), static_cast<uint64_t>(impl_->fd->getSize())};
}

bool CompositionFile::isEOF() const {
  const auto [position, end] = _getEOFOffset();
  return position == end;
}

void CompositionFile::checkEOF() const {
  const auto [position, end] = _getEOFOffset();
  if (position != end) {
    TOLV_THROW(dex::DedupException, "Current file offset[%llu], fileEnd[%llu] is not EOF. file[%s]",
               static_cast<unsigned long long>(position), static_cast<unsigned long long>(end),
               getPath().posix_str().c_str());
  }
}

bool CompositionFile::isCompositionEnd() const {
  const auto [position, end] = _getEOFOffset();
  if (position != end) return false;
  // A sub-file is filled before the next one is begun, so one that ends short is the last.
  if (position < SUB_FILE_SIZE) return true;
  // A full sub-file: the composition may go on in the next one.
  const uint64_t next = impl_->cur + 1;
  if (impl_->subFile(next).exists()) return false;
  return !(impl_->fallbackCounts(next) && impl_->fallbackSubFile(next).exists());
}

void CompositionFile::checkCompositionEnd() const {
  // Checked first so that a position inside a sub-file gets its own message, apart from the case
  // where a further sub-file exists.
  checkEOF();
  if (!isCompositionEnd()) {
    TOLV_THROW(dex::DedupException, "composition continues after offset[%llu], file[%s]",
               static_cast<unsigned long long>(getCurOffset()), getPath().posix_str().c_str());
  }
}

// Returns where the next bytes go and changes to the following sub-file if the current one is
// full. The caller picks the mode, which decides whether that sub-file may be created.
uint64_t CompositionFile::nextTransferPosition(int nextMode) {
  const uint64_t position = impl_->position();
  if (position > SUB_FILE_SIZE) {
    TOLV_THROW(dex::DedupException, "Invlid file size[%llu][%s]", static_cast<unsigned long long>(position),
               getPath().posix_str().c_str());
  }
  if (position < SUB_FILE_SIZE) return position;
  // A full sub-file: the bytes go on at the start of the next one.
  open(impl_->cur + 1, nextMode);
  return 0;
}

void CompositionFile::read(void* buffer, size_t length) {
  openCheck();
  if (buffer == nullptr || length == 0) TOLV_THROW(ex::InvalidArgument, "Invalid buffer[%p][%zu]", buffer, length);
  auto* out = static_cast<char*>(buffer);
  while (length > 0) {
    // In write mode the next sub-file is opened with O_RDWR even for reading, as open refuses
    // read-only access there.
    const uint64_t position = nextTransferPosition(impl_->readOnly ? 0 : O_RDWR);
    // With 40 bytes left in the sub-file, a read of 100 takes 40 here and 60 from the start of the
    // next one.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(SUB_FILE_SIZE - position, length));
    tolvkit::ScopedFd& fd = *impl_->fd;
    // Reads at a fixed position, so a retry fills the same part of the buffer again. The
    // descriptor is moved afterwards, once the bytes have arrived.
    retryOnContentChange([&] { fd.securePread(out, n, position); }, fd.getPath());
    fd.lseek(static_cast<int64_t>(position + n), SEEK_SET);
    out += n;
    length -= n;
  }
}

// The mode applies to sub-files entered on the way: with O_CREAT and O_EXCL the composition grows,
// without O_CREAT the next sub-file must already exist.
void CompositionFile::write(const void* buffer, size_t length, int mode) {
  openCheck();
  if (buffer == nullptr || length == 0) TOLV_THROW(ex::InvalidArgument, "Invalid buffer[%p][%zu]", buffer, length);
  const auto* in = static_cast<const char*>(buffer);
  while (length > 0) {
    const uint64_t position = nextTransferPosition(mode);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(SUB_FILE_SIZE - position, length));
    impl_->fd->write(in, n);
    in += n;
    length -= n;
  }
}

// Cuts the composition from oldEnd to newEnd. From 40 MiB to 16 MiB, sub-file 0 is kept at its
// full 16 MiB and sub-files 1 and 2 are deleted. O_CREAT is refused because it would place newEnd
// at the start of sub-file 1 instead.
void CompositionFile::shrink(uint64_t oldEnd, uint64_t newEnd, int mode) {
  if (oldEnd < newEnd || (mode & O_CREAT) != 0) {
    TOLV_THROW(ex::InvalidArgument, "Invalid shrink size[%llu][%llu][%d]", static_cast<unsigned long long>(oldEnd),
               static_cast<unsigned long long>(newEnd), mode);
  }
  const SubFileLocation keep = locateOffset(newEnd, mode);
  open(keep.index, mode);
  Impl& d = *impl_;
  // ftruncate would lengthen a shorter file with zero bytes, so a sub-file that does not reach the
  // new end is an error.
  if (static_cast<uint64_t>(d.fd->getSize()) < keep.position) {
    TOLV_THROW(dex::DedupException, "filesize smaller than shrink size[%llu][%s]",
               static_cast<unsigned long long>(newEnd), getPath().posix_str().c_str());
  }
  if (::ftruncate(d.fd->getFd(), static_cast<off_t>(keep.position)) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to ftruncate[%s][%lu]", getPath().posix_str().c_str(),
                     static_cast<unsigned long>(keep.position));
  }
  const uint64_t last = locateOffset(oldEnd, mode).index;
  // The fallback root may still hold copies of the sub-files deleted below; the mark stops them
  // from counting as part of the composition.
  d.protectedTail = last;
  for (uint64_t n = keep.index + 1; n <= last; ++n) {
    forceUnlink(d.subFile(n));
    d.written.erase(n);
  }
  // ftruncate leaves the descriptor's position where it was, so it is moved to the new end for the
  // next write.
  d.fd->lseek(static_cast<int64_t>(keep.position), SEEK_SET);
}

void CompositionFile::punchHole(uint64_t offset, uint64_t /*length*/) {
  open(locateOffset(offset, O_RDWR).index, O_RDWR);
}

void CompositionFile::sync() {
  openCheck();
  // Covers the current sub-file; those left earlier in write mode were synced by open.
  impl_->fd->fsync();
}

tolvkit::ScopedFd& CompositionFile::getHeaderFd() {
  // The header lies in sub-file 0, which must be current. The returned reference ends when open
  // moves to another sub-file.
  if (!impl_->fd || impl_->cur != 0) {
    TOLV_THROW(dex::DedupException, "composition header is not opened");
  }
  return *impl_->fd;
}

void CompositionFile::openCheck() const {
  if (!impl_->fd) TOLV_THROW(dex::DedupException, "Bug: no opened fd");
}

const tolvkit::Path& CompositionFile::getRoot() const { return impl_->root; }
uint8_t CompositionFile::getStreamId() const { return impl_->stream; }
uint64_t CompositionFile::getSessionId() const { return impl_->session; }
const tolvkit::Path& CompositionFile::getFallbackRoot() const { return impl_->fallback; }
bool CompositionFile::isReadOnly() const { return impl_->readOnly; }
bool CompositionFile::isRemote() const { return impl_->remote; }
uint64_t CompositionFile::getCurIndex() const { return impl_->cur; }

const tolvkit::Path& CompositionFile::getPath() const {
  openCheck();
  return impl_->fd->getPath();
}

const std::set<uint64_t>& CompositionFile::getWrittenFiles() const { return impl_->written; }

}  // namespace DedupEngine
