#include <tolvdedup-engine/util/var_record.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

#include "header_field.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t REC_NUM_OFFSET = 8;
constexpr size_t REC_CRC_OFFSET = 16;
constexpr size_t LENGTH_FIELD = 4;
constexpr size_t BUFFERED_CAP = 1048576;
constexpr size_t MIN_VAR_BUFFER = 16368;
constexpr size_t BUFFER_SLACK = 16;

void checkMaxRecordSize(size_t maxRecordSize) {
  if (maxRecordSize > MaxBufferSize) {
    TOLV_THROW(ex::InvalidArgument, "record size is too large [MaxBufferSize=%zu, maxRecordSize=%zu]", MaxBufferSize,
               maxRecordSize);
  }
}

}  // namespace

// ---- VarRecordHeader ----

uint64_t VarRecordHeader::getRecNum() const { return header_field::get64(*this, REC_NUM_OFFSET); }
void VarRecordHeader::setRecNum(uint64_t count) { header_field::set64(*this, REC_NUM_OFFSET, count); }
uint32_t VarRecordHeader::getRecCrc() const { return header_field::get32(*this, REC_CRC_OFFSET); }
void VarRecordHeader::setRecCrc(uint32_t crc) { header_field::set32(*this, REC_CRC_OFFSET, crc); }

size_t get_initial_buffer_size(size_t maxRecordSize) {
  checkMaxRecordSize(maxRecordSize);
  return std::max(4 * std::min(maxRecordSize, BUFFERED_CAP), MIN_VAR_BUFFER) + BUFFER_SLACK;
}

// ---- BaseVarRecordWrite ----

struct BaseVarRecordWrite::Impl {
  tolvkit::ScopedFd fd;
  std::unique_ptr<VarRecordHeader> header;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t buffered = 0;
  size_t maxRecordSize = 0;
  uint64_t recNum = 0;
  uint32_t crc = 0;
  bool flushed = false;
  int uncaught = std::uncaught_exceptions();

  Impl(const tolvkit::Path& path, int flags, size_t maxRecord, mode_t mode = 0777)
      : fd(path, flags, mode), capacity(get_initial_buffer_size(maxRecord)), maxRecordSize(maxRecord) {
    buffer = std::make_unique<char[]>(capacity);
  }

  std::string name() const { return fd.getPath().posix_str(); }

  void checkOpen() const {
    if (flushed) TOLV_THROW(ex::Exception, "already flush [%s]", name().c_str());
  }

  void writeOut() {
    if (buffered == 0) return;
    crc = crc32(crc, buffer.get(), buffered);
    fd.write(buffer.get(), buffered);
    buffered = 0;
  }
};

BaseVarRecordWrite::BaseVarRecordWrite(const tolvkit::Path& path, std::unique_ptr<VarRecordHeader> header,
                                       size_t maxRecordSize, mode_t mode) {
  if (!header) TOLV_THROW(ex::InvalidArgument, "null header[%s]", path.posix_str().c_str());
  checkMaxRecordSize(maxRecordSize);  // before the file exists
  impl_ = std::make_unique<Impl>(path, O_WRONLY | O_CREAT | O_EXCL, maxRecordSize, mode);
  impl_->header = std::move(header);
  impl_->fd.lseek(IndexHeader::SIZE, SEEK_SET);
}

BaseVarRecordWrite::BaseVarRecordWrite(const tolvkit::Path& path, const VarRecordHeaderFactory& factory,
                                       size_t maxRecordSize) {
  checkMaxRecordSize(maxRecordSize);
  impl_ = std::make_unique<Impl>(path, O_RDWR, maxRecordSize);
  Impl& d = *impl_;
  d.header = factory(d.fd);
  d.recNum = d.header->getRecNum();
  d.fd.lseek(IndexHeader::SIZE, SEEK_SET);
  uint32_t crc = 0;
  auto piece = std::make_unique<char[]>(VERIFY_PIECE);
  for (size_t got; (got = d.fd.read(piece.get(), VERIFY_PIECE)) > 0;) crc = crc32(crc, piece.get(), got);
  if (crc != d.header->getRecCrc()) {
    TOLV_THROW(ex::DataCorrupt, "invalid record crc[%u][%u], [%s]", crc, d.header->getRecCrc(), d.name().c_str());
  }
  d.crc = crc;
  d.fd.lseek(0, SEEK_END);
}

BaseVarRecordWrite::~BaseVarRecordWrite() {
  if (impl_ && !impl_->flushed && std::uncaught_exceptions() <= impl_->uncaught) std::terminate();
}

void BaseVarRecordWrite::write(const char* data, uint32_t length) {
  Impl& d = *impl_;
  d.checkOpen();
  char field[LENGTH_FIELD];
  be::store32(field, length);
  if (length > d.maxRecordSize) {
    d.writeOut();
    d.crc = crc32(d.crc, field, sizeof(field));
    d.crc = crc32(d.crc, data, length);
    d.fd.write(field, sizeof(field));
    d.fd.write(data, length);
  } else {
    const size_t needed = size_t{length} + LENGTH_FIELD;
    if (d.buffered + needed > d.capacity) {
      d.writeOut();
      if (d.capacity < needed) {
        d.capacity = size_t{ceilToMB(length)} + LENGTH_FIELD;
        d.buffer = std::make_unique<char[]>(d.capacity);
      }
    }
    std::memcpy(d.buffer.get() + d.buffered, field, sizeof(field));
    if (length > 0) std::memcpy(d.buffer.get() + d.buffered + sizeof(field), data, length);
    d.buffered += needed;
  }
  ++d.recNum;
}

uint64_t BaseVarRecordWrite::flush() {
  Impl& d = *impl_;
  d.checkOpen();
  d.writeOut();
  d.flushed = true;
  d.header->setRecNum(d.recNum);
  d.header->setRecCrc(d.crc);
  d.fd.lseek(0, SEEK_SET);
  d.fd.write(d.header->output(), IndexHeader::SIZE);
  d.fd.lseek(0, SEEK_END);
  d.fd.fsync();
  return d.recNum;
}

size_t BaseVarRecordWrite::getBufSize() const { return impl_->capacity; }
const tolvkit::Path& BaseVarRecordWrite::getPath() const { return impl_->fd.getPath(); }
void BaseVarRecordWrite::fsync() const { impl_->fd.fsync(); }

// ---- BufInfo ----

BufInfo::BufInfo(size_t maxRecordSize) : maxRecordSize_(maxRecordSize) { checkMaxRecordSize(maxRecordSize); }

uint32_t BufInfo::_get_record_len(tolvkit::ScopedFd& fd, uint32_t& crc, bool& atEnd) const {
  char field[LENGTH_FIELD];
  const size_t got = fd.read(field, sizeof(field));
  atEnd = got == 0;
  if (atEnd) return 0;
  if (got != sizeof(field)) {
    TOLV_THROW(ex::DataCorrupt, "impossible case: there should be data here: nextRecordSize[%zd], cbRead[%zd]",
               static_cast<ssize_t>(sizeof(field)), static_cast<ssize_t>(got));
  }
  crc = crc32(crc, field, sizeof(field));
  return be::load32(field);
}

bool BufInfo::advance(tolvkit::ScopedFd& fd, uint32_t& crc, uint64_t& remaining) {
  bool atEnd = false;
  const uint32_t length = _get_record_len(fd, crc, atEnd);
  length_ = 0;
  if (atEnd) return false;
  remaining -= std::min<uint64_t>(remaining, LENGTH_FIELD);
  if (length == 0) return true;
  if (length > remaining) {
    TOLV_THROW(ex::DataCorrupt, "record length beyond end of file: nextRecordSize[%zd], left[%llu], [%s]",
               static_cast<ssize_t>(length), static_cast<unsigned long long>(remaining),
               fd.getPath().posix_str().c_str());
  }
  // Grow for a long record, and give a grown buffer back once records are short again.
  if (capacity_ < length || (capacity_ > maxRecordSize_ && length < maxRecordSize_)) {
    buffer_ = std::make_unique<char[]>(length);
    capacity_ = length;
  }
  const size_t got = fd.read(buffer_.get(), length);
  if (got != length) {
    TOLV_THROW(ex::DataCorrupt, "impossible case: there should be data here: nextRecordSize[%zd], _maxRecordSize[%zd]",
               static_cast<ssize_t>(length), static_cast<ssize_t>(got));
  }
  remaining -= got;
  crc = crc32(crc, buffer_.get(), got);
  length_ = length;
  return true;
}

std::string BufInfo::record() const { return std::string(buffer_.get(), length_); }

// ---- VarRecordIterator ----

struct VarRecordIterator::Impl {
  std::unique_ptr<tolvkit::ScopedFd> fd;
  std::unique_ptr<VarRecordHeader> header;
  uint64_t index = 0;
  uint64_t recNum = 0;
  uint32_t crc = 0;
  uint64_t remaining = 0;
  BufInfo buf;

  explicit Impl(size_t maxRecordSize) : buf(maxRecordSize) {}

  std::string name() const { return fd->getPath().posix_str(); }

  // Reads the record at `index` + 1 when one is counted there, else whatever follows
  // the last record, which must be nothing for the CRC to match.
  void readNext(bool counted) {
    if (!buf.advance(*fd, crc, remaining) && counted) {
      TOLV_THROW(ex::DataCorrupt, "impossible case: there should be data here: nextRecordSize[%zd], cbRead[%zd]",
                 static_cast<ssize_t>(LENGTH_FIELD), static_cast<ssize_t>(0));
    }
  }

  void verifyAtEnd() const {
    if (crc != header->getRecCrc()) {
      TOLV_THROW(ex::DataCorrupt, "invalid record crc[%s][%u][%u]", name().c_str(), header->getRecCrc(), crc);
    }
  }
};

namespace {

[[noreturn]] void emptyIterator() { TOLV_THROW(ex::Exception, "iterator is empty"); }

}  // namespace

VarRecordIterator::VarRecordIterator() = default;
VarRecordIterator::VarRecordIterator(VarRecordIterator&&) noexcept = default;
VarRecordIterator& VarRecordIterator::operator=(VarRecordIterator&&) noexcept = default;
VarRecordIterator::~VarRecordIterator() = default;

VarRecordIterator::VarRecordIterator(const tolvkit::Path& path, size_t maxRecordSize,
                                     const VarRecordHeaderFactory& factory)
    : impl_(std::make_unique<Impl>(maxRecordSize)) {
  Impl& d = *impl_;
  d.fd = std::make_unique<tolvkit::ScopedFd>(path, O_RDONLY);
  d.header = factory(*d.fd);
  d.recNum = d.header->getRecNum();
  d.fd->lseek(IndexHeader::SIZE, SEEK_SET);
  const auto size = static_cast<uint64_t>(d.fd->getSize());
  d.remaining = size > IndexHeader::SIZE ? size - IndexHeader::SIZE : 0;
  d.readNext(d.recNum > 0);
  if (d.recNum == 0) d.verifyAtEnd();
}

void VarRecordIterator::advance() {
  if (!impl_) emptyIterator();
  Impl& d = *impl_;
  if (d.index >= d.recNum) {
    TOLV_THROW(ex::Exception, "[%s] can not read since EOF of data ", d.name().c_str());
  }
  d.readNext(d.index + 1 < d.recNum);
  ++d.index;
  if (d.index == d.recNum) d.verifyAtEnd();
}

std::string VarRecordIterator::data() const {
  if (!impl_) emptyIterator();
  const Impl& d = *impl_;
  if (d.index >= d.recNum) {
    TOLV_THROW(ex::Exception, "[%s] can not read since EOF of data ", d.name().c_str());
  }
  return d.buf.record();
}

bool VarRecordIterator::isEnd() const { return !impl_ || impl_->index == impl_->recNum; }
uint64_t VarRecordIterator::size() const { return impl_ ? impl_->recNum : 0; }

uint64_t VarRecordIterator::index() const {
  if (!impl_) emptyIterator();
  return impl_->index;
}

size_t VarRecordIterator::bufSize() const {
  if (!impl_) emptyIterator();
  return impl_->buf.capacity();
}

const tolvkit::Path& VarRecordIterator::getPath() const {
  if (!impl_) emptyIterator();
  return impl_->fd->getPath();
}

}  // namespace DedupEngine
