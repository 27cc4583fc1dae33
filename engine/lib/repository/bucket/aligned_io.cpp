/*
 * Provides the positioned reads and writes that lie beneath a bucket's slot table. InfoIO serves
 * one information file, while FingerPrintIO spreads a single 32-bit offset space over numbered
 * sub-files in a repository pool and a write pool. An object either reads or writes for its whole
 * life, and the calls for the other direction throw. FingerPrintIO keeps one sub-file open at a
 * time; _openSeek chooses and positions it for both pread and pwrite. Writers finish with flush(),
 * which syncs the open sub-file and reports the segments touched.
 */
#include <tolvdedup-engine/repository/aligned_io.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

// Returned as a ScopedFd so that fd_ can hold a local or a remote file.
std::unique_ptr<tolvkit::ScopedFd> openRemote(const tolvkit::Path& path) {
  return std::make_unique<tolvkit::ScopedRemoteFile>(path, false, REMOTE_RETRIES);
}

}  // namespace

// ---- AlignedIO ----

AlignedIO::AlignedIO(const GroupID& group, bool readOnly) : group_(group), readOnly_(readOnly) {}

// Does not call sync(), so a writer that needs its data on disk must sync or flush before it is
// destroyed.
AlignedIO::~AlignedIO() = default;

// Empty while no file is open, as in an error raised before the first FingerPrintIO access.
tolvkit::Path AlignedIO::getPath() const { return fd_ ? fd_->getPath() : tolvkit::Path(); }

// Does nothing for a reader or before a file has been opened.
void AlignedIO::sync() {
  if (fd_ && !readOnly_) fd_->fsync();
}

// ---- InfoIO ----

InfoIO::InfoIO(const tolvkit::Path& pool, const GroupID& group, bool readOnly, bool remote)
    : AlignedIO(group, readOnly) {
  const tolvkit::Path path = getBucketInfoPath(pool, group);
  // Checked before anything is opened.
  if (remote && !readOnly) {
    TOLV_THROW(ex::InvalidArgument, "open remote file without read only mode[%s]", path.posix_str().c_str());
  }
  if (remote) {
    fd_ = openRemote(path);
  } else {
    // No O_CREAT: a writer expects the information file to exist already.
    fd_ = std::make_unique<tolvkit::ScopedFd>(path, readOnly ? O_RDONLY : O_WRONLY);
  }
}

// There is one file, so the committed flag has no effect. A short read throws, and the result
// therefore equals length.
size_t InfoIO::pread(void* buffer, size_t length, uint32_t offset, bool /*committed*/) {
  if (!readOnly_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%s]", getPath().posix_str().c_str());
  const size_t got = fd_->pread(buffer, length, offset);
  if (got != length) {
    TOLV_THROW(ex::DedupEngine::DedupException, "failed to read[%u][%zu][%s]", offset, length,
               getPath().posix_str().c_str());
  }
  return got;
}

void InfoIO::pwrite(const void* buffer, size_t length, uint32_t offset, bool /*fresh*/) {
  if (readOnly_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%s]", getPath().posix_str().c_str());
  fd_->pwrite(buffer, length, offset);
}

// ---- FingerPrintIO ----

FingerPrintIO::FingerPrintIO(const tolvkit::Path& repoPool, const tolvkit::Path& writePool, const GroupID& group,
                             bool readOnly, SegmentDone onSegmentDone, bool remote)
    : AlignedIO(group, readOnly),
      repoPool_(repoPool),
      writePool_(writePool),
      onSegmentDone_(std::move(onSegmentDone)),
      remote_(remote) {
  // No file is opened here; that waits for the first read or write. The message names segment 0
  // because no segment has been chosen yet.
  if (remote && !readOnly) {
    TOLV_THROW(ex::InvalidArgument, "open remote file without read only mode[%s]",
               getFingerPrintPath(repoPool, {group, 0}).posix_str().c_str());
  }
}

// Returns whether a file was newly opened and how many bytes remain in the segment. Offset
// 4194240, for example, is in segment 0 with 64 bytes left, so the caller has to split a longer
// transfer.
std::pair<bool, uint32_t> FingerPrintIO::_openSeek(uint32_t offset, int openFlags, bool writeArea) {
  const GroupSegID segment{group_, getSegIdx(offset)};
  // O_RDONLY is 0, so any other flag means writing. Remote access covers the repository pool
  // alone, which also rules out uncommitted reads.
  if (remote_ && (openFlags != 0 || writeArea)) {
    TOLV_THROW(ex::InvalidArgument, "open remote file for write[%s]",
               getFingerPrintPath(repoPool_, segment).posix_str().c_str());
  }
  bool opened = false;
  if (!fd_ || segment_ != segment.segment || (writeArea && !inWriteArea_)) {
    if (fd_ && !readOnly_) {
      // A finished sub-file is on disk before the next one is started, whether or not
      // anybody wants to hear of it: the commit moves it later.
      fd_->fsync();
      // The path is taken before fd_ goes, and the file is closed by the time the callback runs.
      const tolvkit::Path done = fd_->getPath();
      fd_.reset();
      if (onSegmentDone_) onSegmentDone_(done);
    }
    fd_.reset();
    // If the open below throws, the object is left with no file and no segment, and the next call
    // opens afresh.
    segment_ = NO_SEGMENT;
    if (writeArea) {
      fd_ = std::make_unique<tolvkit::ScopedFd>(prepareFingerPrintPath(writePool_, segment), openFlags);
    } else if (remote_) {
      fd_ = openRemote(getFingerPrintPath(repoPool_, segment));
    } else {
      fd_ = std::make_unique<tolvkit::ScopedFd>(getFingerPrintPath(repoPool_, segment), openFlags);
    }
    segment_ = segment.segment;
    inWriteArea_ = writeArea;
    opened = true;
  }
  const uint32_t position = getSegOff(offset);
  // Needed even when the file stays open, because read() and write() continue from the current
  // position.
  fd_->lseek(position, SEEK_SET);
  return {opened, SEGMENT_SIZE - position};
}

// Reads segment by segment. A length of 0 opens nothing.
size_t FingerPrintIO::pread(void* buffer, size_t length, uint32_t offset, bool committed) {
  if (!readOnly_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%s]", getPath().posix_str().c_str());
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const auto [opened, left] = _openSeek(static_cast<uint32_t>(offset + done), O_RDONLY, !committed);
    (void)opened;
    const size_t piece = std::min<size_t>(left, length - done);
    if (fd_->read(out + done, piece) != piece) {
      TOLV_THROW(ex::DataCorrupt, "Invalid read range[%u][%zu][%s]", offset, length, getPath().posix_str().c_str());
    }
    done += piece;
  }
  return length;
}

void FingerPrintIO::pwrite(const void* buffer, size_t length, uint32_t offset, bool fresh) {
  if (readOnly_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%s]", getPath().posix_str().c_str());
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const auto position = static_cast<uint32_t>(offset + done);
    const GroupSegID segment{group_, getSegIdx(position)};
    // Decides whether a newly opened segment is reported as modified or as created.
    bool existing = false;
    int flags = O_WRONLY;
    if (getSegOff(position) != 0 && !fd_ && !fresh) {
      // Continuing a sub-file that may be the repository's: work on a write-area copy.
      const tolvkit::Path repoFile = getFingerPrintPath(repoPool_, segment);
      // A copy already in the write area is kept, since it may hold earlier uncommitted data. It
      // counts as modified if the repository has the segment too.
      if (!getFingerPrintPath(writePool_, segment).exists()) {
        safeCopy(repoFile, prepareFingerPrintPath(writePool_, segment));
        existing = true;
      } else {
        existing = repoFile.exists();
      }
    } else {
      // The first sub-file may exist already; one reached while another is open must be new. The
      // flags take effect only if _openSeek opens a file.
      flags = O_WRONLY | O_CREAT | (fd_ ? O_EXCL : 0);
    }
    const auto [opened, left] = _openSeek(position, flags, true);
    if (opened) (existing ? modified_ : created_).insert(segment);
    const size_t piece = std::min<size_t>(left, length - done);
    fd_->write(in + done, piece);
    done += piece;
  }
}

// Only the last sub-file still needs a sync, as the others were synced when they were left. It
// stays open and is not passed to onSegmentDone_.
std::pair<std::set<GroupSegID>, std::set<GroupSegID>> FingerPrintIO::flush() {
  sync();
  return {modified_, created_};
}

}  // namespace DedupEngine
