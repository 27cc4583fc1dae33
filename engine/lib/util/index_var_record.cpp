// korvi-build: own-unit (the Impl structs hold types from this file's anonymous namespace)
#include <tolvdedup-engine/util/index_var_record.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include "header_field.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t SIZE_BLOCK_OFFSET = 20;
constexpr size_t SIZE_BLOCK_CRC = 28;
constexpr size_t MIN_INDEX_BUFFER = 65536;
constexpr size_t INDEX_VERIFY_PIECE = 65536;
constexpr uint64_t MAX_RECORDS = std::numeric_limits<uint32_t>::max();

size_t bufferSizeFor(size_t maxRecordSize) { return std::max(MIN_INDEX_BUFFER, 4 * maxRecordSize); }

void verifyCrc(tolvkit::ScopedFd& fd, uint64_t start, uint64_t end, uint32_t expected) {
  if (end < start) {
    TOLV_THROW(ex::InvalidArgument, "endOffset < startOffset [endOffset=%zu, startOffset=%zu]",
               static_cast<size_t>(end), static_cast<size_t>(start));
  }
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(INDEX_VERIFY_PIECE, end - start)));
  uint32_t crc = 0;
  for (uint64_t offset = start; offset < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - offset));
    const size_t got = fd.pread(piece.data(), want, offset);
    if (got == 0) {
      TOLV_THROW(ex::DataCorrupt, "file ends before verified range[%s], offset[%llu], end[%llu]",
                 fd.getPath().posix_str().c_str(), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(end));
    }
    crc = crc32(crc, piece.data(), got);
    offset += got;
  }
  if (crc != expected) {
    TOLV_THROW(ex::DataCorrupt, "Invalid crc [fileCrc=%zu, targetCrc=%zu, path=%s]", static_cast<size_t>(crc),
               static_cast<size_t>(expected), fd.getPath().posix_str().c_str());
  }
}

void verifyFile(tolvkit::ScopedFd& fd, const IndexVarRecordHeader& header) {
  const uint64_t offset = header.getSizeBlockOffset();
  verifyCrc(fd, IndexHeader::SIZE, offset, header.getRecCrc());
  verifyCrc(fd, offset, offset + 4 * header.getRecNum(), header.getSizeBlockCrc());
}

// The record lengths of one file.
class RecordSizesBlock {
 public:
  explicit RecordSizesBlock(std::shared_ptr<tolvkit::ScopedFd> fd) : fd_(std::move(fd)) {}

  void addRecordSize(uint32_t length) {
    sizes_.push_back(length);
    ++count_;
  }

  // Writes the lengths at the descriptor's position and records their CRC.
  void flush(IndexVarRecordHeader& header) {
    std::vector<char> bytes(sizes_.size() * 4);
    for (size_t i = 0; i < sizes_.size(); ++i) be::store32(bytes.data() + 4 * i, sizes_[i]);
    if (!bytes.empty()) fd_->write(bytes.data(), bytes.size());
    header.setSizeBlockCrc(crc32(0, bytes.data(), bytes.size()));
  }

  // The end position (index = count) has length 0.
  uint32_t getRecordSize(uint32_t index) const {
    if (index == count_) return 0;
    if (index > count_) {
      TOLV_THROW(ex::InvalidArgument, "Access not exists recIdx. [recIdx=%lu, _recNum=%lu, _sizeVec.size()=%zu]",
                 static_cast<unsigned long>(index), static_cast<unsigned long>(count_), sizes_.size());
    }
    return sizes_[index];
  }

  // Sum of the lengths of records 0 to index - 1.
  uint64_t offsetOf(uint32_t index) const {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < index; ++i) sum += sizes_[i];
    return sum;
  }

  // Loads the header's size block after checking that it lies inside the file, ends
  // it, and accounts for exactly the record area.
  void load(const IndexVarRecordHeader& header) {
    const uint64_t recNum = header.getRecNum();
    const uint64_t offset = header.getSizeBlockOffset();
    const auto fileSize = static_cast<uint64_t>(fd_->getSize());
    const unsigned __int128 end = static_cast<unsigned __int128>(recNum) * 4 + offset;
    if (recNum > MAX_RECORDS || offset < IndexHeader::SIZE || end != fileSize) {
      corrupt(recNum, offset, fileSize);
    }
    count_ = static_cast<uint32_t>(recNum);
    _readSizeBlockToVec(offset);
    if (offsetOf(count_) != offset - IndexHeader::SIZE) corrupt(recNum, offset, fileSize);
  }

  void _readSizeBlockToVec(uint64_t offset) {
    std::vector<char> bytes(static_cast<size_t>(count_) * 4);
    if (!bytes.empty()) fd_->securePread(bytes.data(), bytes.size(), offset);
    sizes_.resize(count_);
    for (uint32_t i = 0; i < count_; ++i) sizes_[i] = be::load32(bytes.data() + 4 * static_cast<size_t>(i));
  }

  uint32_t count() const { return count_; }

 private:
  [[noreturn]] void corrupt(uint64_t recNum, uint64_t offset, uint64_t fileSize) const {
    TOLV_THROW(ex::DataCorrupt, "invalid size block[%s], recNum[%llu], offset[%llu], file size[%llu]",
               fd_->getPath().posix_str().c_str(), static_cast<unsigned long long>(recNum),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(fileSize));
  }

  std::shared_ptr<tolvkit::ScopedFd> fd_;
  uint32_t count_ = 0;
  std::vector<uint32_t> sizes_;
};

}  // namespace

// ---- IndexVarRecordHeader ----

uint64_t IndexVarRecordHeader::getSizeBlockOffset() const { return header_field::get64(*this, SIZE_BLOCK_OFFSET); }
void IndexVarRecordHeader::setSizeBlockOffset(uint64_t offset) {
  header_field::set64(*this, SIZE_BLOCK_OFFSET, offset);
}
uint32_t IndexVarRecordHeader::getSizeBlockCrc() const { return header_field::get32(*this, SIZE_BLOCK_CRC); }
void IndexVarRecordHeader::setSizeBlockCrc(uint32_t crc) { header_field::set32(*this, SIZE_BLOCK_CRC, crc); }

// ---- IndexVarRecordWrite ----

struct IndexVarRecordWrite::Impl {
  std::shared_ptr<tolvkit::ScopedFd> fd;
  std::unique_ptr<IndexVarRecordHeader> header;
  size_t bufSize = 0;
  std::unique_ptr<char[]> buffer;
  size_t buffered = 0;
  uint64_t recNum = 0;
  uint32_t crc = 0;
  uint64_t dataEnd = IndexHeader::SIZE;
  RecordSizesBlock sizes;
  bool flushed = false;
  int uncaught = std::uncaught_exceptions();

  Impl(const tolvkit::Path& path, int flags, size_t maxRecordSize)
      : fd(std::make_shared<tolvkit::ScopedFd>(path, flags)), bufSize(bufferSizeFor(maxRecordSize)), sizes(fd) {
    buffer = std::make_unique<char[]>(bufSize);
  }

  std::string name() const { return fd->getPath().posix_str(); }

  void checkOpen() const {
    if (flushed) TOLV_THROW(ex::Exception, "already flush [%s]", name().c_str());
  }

  void writeOut() {
    if (buffered == 0) return;
    crc = crc32(crc, buffer.get(), buffered);
    fd->pwrite(buffer.get(), buffered, dataEnd);
    dataEnd += buffered;
    buffered = 0;
  }
};

namespace {

void checkWriterMax(size_t maxRecordSize, const tolvkit::Path& path) {
  if (maxRecordSize > MAX_REC_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "invalid record len [%u] max[%u], [%s]", static_cast<unsigned>(maxRecordSize),
               static_cast<unsigned>(MAX_REC_SIZE), path.posix_str().c_str());
  }
}

}  // namespace

IndexVarRecordWrite::IndexVarRecordWrite(const tolvkit::Path& path, std::unique_ptr<IndexVarRecordHeader> header,
                                         size_t maxRecordSize) {
  if (!header) TOLV_THROW(ex::InvalidArgument, "null header[%s]", path.posix_str().c_str());
  checkWriterMax(maxRecordSize, path);
  impl_ = std::make_unique<Impl>(path, O_WRONLY | O_CREAT | O_EXCL, maxRecordSize);
  impl_->header = std::move(header);
  impl_->fd->lseek(IndexHeader::SIZE, SEEK_SET);
}

IndexVarRecordWrite::IndexVarRecordWrite(const tolvkit::Path& path, const IndexVarRecordHeaderFactory& factory,
                                         size_t maxRecordSize, bool verify) {
  checkWriterMax(maxRecordSize, path);
  auto impl = std::make_unique<Impl>(path, O_RDWR, maxRecordSize);
  impl->header = factory(*impl->fd);
  impl->recNum = impl->header->getRecNum();
  impl->crc = impl->header->getRecCrc();
  impl->dataEnd = impl->header->getSizeBlockOffset();
  impl->sizes.load(*impl->header);
  impl->fd->lseek(static_cast<int64_t>(impl->dataEnd), SEEK_SET);
  if (verify) verifyFile(*impl->fd, *impl->header);
  impl_ = std::move(impl);
}

IndexVarRecordWrite::~IndexVarRecordWrite() {
  if (impl_ && !impl_->flushed && std::uncaught_exceptions() <= impl_->uncaught) {
    TOLV_LOG_ERROR("IndexVarRecordWrite destructed but NOT flushed yet. [fd.path=%s]", impl_->name().c_str());
    std::terminate();
  }
}

void IndexVarRecordWrite::write(const char* data, uint32_t length) {
  Impl& d = *impl_;
  d.checkOpen();
  if (length > d.bufSize) {
    TOLV_THROW(ex::InvalidArgument, "Write length bigger than buffer max size [cbRec=%zu, _bufSize=%zu]",
               static_cast<size_t>(length), d.bufSize);
  }
  if (d.recNum >= MAX_RECORDS) TOLV_THROW(ex::InvalidArgument, "too many records[%s]", d.name().c_str());
  if (d.buffered > 0 && d.buffered + length > d.bufSize) d.writeOut();
  if (length > 0) std::memcpy(d.buffer.get() + d.buffered, data, length);
  d.buffered += length;
  d.sizes.addRecordSize(length);
  ++d.recNum;
}

uint64_t IndexVarRecordWrite::flush() {
  Impl& d = *impl_;
  d.checkOpen();
  d.writeOut();
  d.flushed = true;
  d.fd->lseek(static_cast<int64_t>(d.dataEnd), SEEK_SET);
  d.sizes.flush(*d.header);
  d.header->setSizeBlockOffset(d.dataEnd);
  d.header->setRecNum(d.recNum);
  d.header->setRecCrc(d.crc);
  d.fd->lseek(0, SEEK_SET);
  d.fd->write(d.header->output(), IndexHeader::SIZE);
  d.fd->lseek(0, SEEK_END);
  d.fd->fsync();
  return d.recNum;
}

const tolvkit::Path& IndexVarRecordWrite::getPath() const { return impl_->fd->getPath(); }
void IndexVarRecordWrite::fsync() const { impl_->fd->fsync(); }

// ---- IndexVarRecordIterator ----

namespace {

// The buffered reader behind IndexVarRecordIterator.
class IndexVarRecordReader {
 public:
  IndexVarRecordReader(std::shared_ptr<tolvkit::ScopedFd> fd, std::shared_ptr<IndexVarRecordHeader> header,
                       size_t maxRecordSize)
      : fd_(std::move(fd)),
        header_(std::move(header)),
        sizes_(fd_),
        capacity_(bufferSizeFor(maxRecordSize)),
        buffer_(std::make_unique<char[]>(capacity_)) {
    sizes_.load(*header_);
    areaLength_ = header_->getSizeBlockOffset() - IndexHeader::SIZE;
    fd_->lseek(IndexHeader::SIZE, SEEK_SET);
    _bacthRead();
  }

  bool _isDataEnough() const {
    if (recOff_ > dataSize_) {
      TOLV_THROW(ex::Exception, "impossible case: buffer offset[%lu], buffer size[%zd]",
                 static_cast<unsigned long>(recOff_), static_cast<ssize_t>(dataSize_));
    }
    return dataSize_ - recOff_ >= sizes_.getRecordSize(index_);
  }

  void _bacthRead() {
    if (recOff_ > dataSize_) {
      TOLV_THROW(ex::Exception, "[%s] impossible case: file offset[%lu], _dataSize[%zd], _bufOff[%zd]", name().c_str(),
                 static_cast<unsigned long>(bytesRead_), static_cast<ssize_t>(dataSize_),
                 static_cast<ssize_t>(recOff_));
    }
    std::memmove(buffer_.get(), buffer_.get() + recOff_, dataSize_ - recOff_);
    dataSize_ -= recOff_;
    recOff_ = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(areaLength_ - bytesRead_, capacity_ - dataSize_));
    if (want > 0) {
      const size_t got = fd_->read(buffer_.get() + dataSize_, want);
      dataSize_ += got;
      bytesRead_ += got;
    }
    if (!_isDataEnough()) {
      TOLV_THROW(ex::DataCorrupt, "[%s] data may be corrupted to parse: file offset[%lu], _dataSize[%zd], _bufOff[%zd]",
                 name().c_str(), static_cast<unsigned long>(bytesRead_), static_cast<ssize_t>(dataSize_),
                 static_cast<ssize_t>(recOff_));
    }
  }

  std::string record() const {
    if (!_isDataEnough()) {
      TOLV_THROW(ex::Exception, "data may be corrupted to parse: _bufOff[%zd], _dataSize[%zd]",
                 static_cast<ssize_t>(recOff_), static_cast<ssize_t>(dataSize_));
    }
    return std::string(buffer_.get() + recOff_, sizes_.getRecordSize(index_));
  }

  void advance() {
    recOff_ += sizes_.getRecordSize(index_);
    ++index_;
    if (!_isDataEnough()) _bacthRead();
  }

  void moveIdxTo(uint32_t index) {
    const uint64_t offset = sizes_.offsetOf(index);
    index_ = index;
    recOff_ = 0;
    dataSize_ = 0;
    bytesRead_ = offset;
    fd_->lseek(static_cast<int64_t>(IndexHeader::SIZE + offset), SEEK_SET);
    _bacthRead();
  }

  uint32_t index() const { return index_; }
  uint32_t count() const { return sizes_.count(); }
  std::string name() const { return fd_->getPath().posix_str(); }

 private:
  std::shared_ptr<tolvkit::ScopedFd> fd_;
  std::shared_ptr<IndexVarRecordHeader> header_;
  RecordSizesBlock sizes_;
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t recOff_ = 0;
  size_t dataSize_ = 0;
  uint32_t index_ = 0;
  uint64_t areaLength_ = 0;
  uint64_t bytesRead_ = 0;
};

}  // namespace

struct IndexVarRecordIterator::Impl {
  std::shared_ptr<tolvkit::ScopedFd> fd;
  std::shared_ptr<IndexVarRecordHeader> header;
  std::unique_ptr<IndexVarRecordReader> reader;
};

IndexVarRecordIterator::IndexVarRecordIterator(const tolvkit::Path& path, size_t maxRecordSize,
                                               const IndexVarRecordHeaderFactory& factory, bool verify)
    : impl_(std::make_unique<Impl>()) {
  if (maxRecordSize > MAX_REC_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "[%s] max record size can not exceed %zd. [record size=%zd]",
               path.posix_str().c_str(), static_cast<ssize_t>(MAX_REC_SIZE), static_cast<ssize_t>(maxRecordSize));
  }
  impl_->fd = std::make_shared<tolvkit::ScopedFd>(path, O_RDONLY);
  impl_->header = factory(*impl_->fd);
  impl_->reader = std::make_unique<IndexVarRecordReader>(impl_->fd, impl_->header, maxRecordSize);
  if (verify) verifyFile(*impl_->fd, *impl_->header);
}

IndexVarRecordIterator::~IndexVarRecordIterator() = default;

void IndexVarRecordIterator::advance() {
  if (isEnd()) TOLV_THROW(ex::Exception, "[%s] can not read since EOF of data ", impl_->reader->name().c_str());
  impl_->reader->advance();
}

void IndexVarRecordIterator::moveIdxTo(uint32_t index) {
  if (index > size()) {
    TOLV_THROW(ex::InvalidArgument, "invalid record index[%u], recNum[%u], [%s]", index, size(),
               impl_->reader->name().c_str());
  }
  impl_->reader->moveIdxTo(index);
}

std::string IndexVarRecordIterator::data() const {
  if (isEnd()) TOLV_THROW(ex::Exception, "[%s] can not read since EOF of data ", impl_->reader->name().c_str());
  return impl_->reader->record();
}

bool IndexVarRecordIterator::isEnd() const { return impl_->reader->index() == impl_->reader->count(); }
uint32_t IndexVarRecordIterator::size() const { return impl_->reader->count(); }
uint32_t IndexVarRecordIterator::index() const { return impl_->reader->index(); }
const tolvkit::Path& IndexVarRecordIterator::getPath() const { return impl_->fd->getPath(); }

}  // namespace DedupEngine
