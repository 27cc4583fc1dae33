#include <tolvkit/checksum/scoped_checksum_fd.h>

#include <algorithm>
#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

ScopedChecksumFd::ScopedChecksumFd(const Path& path, int flags)
    : file_(path, flags), writer_(path), uncaughtAtStart_(std::uncaught_exceptions()) {
  const int64_t size = file_.getSize();
  if (size != 0) {
    TOLV_THROW(exception::BadRequest, "failed to checksum file[%s], file has dummy content[%llu]",
               path.posix_str().c_str(), static_cast<unsigned long long>(size));
  }
  writer_.startSegment(0);
}

ScopedChecksumFd::~ScopedChecksumFd() {
  if (!_mayStore()) return;
  try {
    writer_.endSegment();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to store checksum of [%s]: %s", file_.getPath().posix_str().c_str(), e.what());
  }
}

bool ScopedChecksumFd::_mayStore() const { return !failed_ && std::uncaught_exceptions() <= uncaughtAtStart_; }

void ScopedChecksumFd::write(const void* buf, size_t count) const {
  try {
    file_.write(buf, count);
  } catch (...) {
    failed_ = true;
    throw;
  }
  end_ += count;
  writer_.update(buf, count);
}

void ScopedChecksumFd::pwrite(const void* buf, size_t count, uint64_t offset) const {
  lseek(static_cast<int64_t>(offset), SEEK_SET);
  write(buf, count);
}

void ScopedChecksumFd::writev(const struct iovec* iov, int iovcnt) const {
  try {
    file_.writev(iov, iovcnt);
  } catch (...) {
    failed_ = true;
    throw;
  }
  for (int i = 0; i < iovcnt; ++i) {
    end_ += iov[i].iov_len;
    writer_.update(iov[i].iov_base, iov[i].iov_len);
  }
}

int64_t ScopedChecksumFd::lseek(int64_t offset, int whence) const {
  const int64_t position = file_.lseek(offset, whence);
  if (static_cast<uint64_t>(position) == end_) return position;
  file_.lseek(static_cast<int64_t>(end_), SEEK_SET);
  throw exception::Exception("trying to lseek to a non-end offset in ScopedChecksumFd");
}

ScopedChecksumFdWithHeader::ScopedChecksumFdWithHeader(const Path& path, int flags, uint64_t headerSize)
    : ScopedChecksumFd(path, flags), headerSize_(headerSize), headerWriter_(path) {
  // The body starts behind the header: drop the empty body segment opened at 0.
  end_ = headerSize_;
  writer_.endSegment();
  writer_.deleteSegment(0, 0);
  writer_.startSegment(headerSize_);
  file_.lseek(static_cast<int64_t>(headerSize_), SEEK_SET);
  headerWriter_.startSegment(0);
}

ScopedChecksumFdWithHeader::~ScopedChecksumFdWithHeader() {
  if (!_mayStore()) return;
  try {
    static const char kZeros[8192] = {};
    while (headerWritten_ < headerSize_) {
      appendHeader(kZeros, static_cast<size_t>(std::min<uint64_t>(sizeof(kZeros), headerSize_ - headerWritten_)));
    }
    headerWriter_.endSegment();
  } catch (const std::exception& e) {
    // Without a whole header the body's checksum must not be stored either.
    failed_ = true;
    TOLV_LOG_ERROR("failed to complete the header of [%s]: %s", file_.getPath().posix_str().c_str(), e.what());
  }
}

void ScopedChecksumFdWithHeader::appendHeader(const void* buf, size_t count) const {
  if (count > headerSize_ - headerWritten_) {
    TOLV_THROW(exception::Exception, "header size exceeds the predefined size");
  }
  try {
    file_.pwrite(buf, count, headerWritten_);
  } catch (...) {
    failed_ = true;
    throw;
  }
  headerWriter_.update(buf, count);
  headerWritten_ += count;
}

}  // namespace tolvkit
