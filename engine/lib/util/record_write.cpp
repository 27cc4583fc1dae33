/*
 * Writes fixed-length records behind a header whose count and CRC describe them. write() gathers
 * records in a batch buffer; each full batch goes through _updateCrc() and then to the file.
 * flush() writes the rest, checks the file position and only then rewrites the header, so until
 * that call the header on disk does not cover the new records. RecordWrite keeps a plain running
 * CRC and can also continue an existing file, while RecordWriteAdv feeds a Redundancy object and
 * puts its trailer behind the records.
 */
#include <tolvdedup-engine/util/record_write.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/redundancy.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

struct BaseRecordWrite::Impl {
  tolvkit::ScopedFd fd;
  std::unique_ptr<RecordHeader> header;
  uint64_t recLength = 0;
  uint64_t recNum = 0;
  uint64_t startOffset = 0;
  std::vector<char> buffer;
  uint64_t buffered = 0;
  // Remembers how many exceptions were in flight at construction, so the destructor can tell a new
  // one from one that was already there.
  int uncaught = std::uncaught_exceptions();

  Impl(const tolvkit::Path& path, int flags) : fd(path, flags) {}

  std::string name() const { return fd.getPath().posix_str(); }

  // Takes over the header and caches its layout. For an existing file this is the only layout
  // check; for a new one the constructor has already made the same check.
  void adopt(std::unique_ptr<RecordHeader> h) {
    header = std::move(h);
    recLength = header->getRecordLength();
    startOffset = header->getRecordStartOffset();
    if (startOffset < IndexHeader::SIZE || recLength == 0) {
      TOLV_THROW(ex::DedupEngine::DedupException, "Invalid header[%s]", name().c_str());
    }
    // A whole number of records, so a full buffer always ends on a record boundary.
    buffer.assign(BATCH_RECORDS * recLength, 0);
  }
};

BaseRecordWrite::BaseRecordWrite(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header) {
  if (!header) TOLV_THROW(ex::InvalidArgument, "null header[%s]", path.posix_str().c_str());
  const uint64_t length = header->getRecordLength();
  if (header->getRecordStartOffset() < IndexHeader::SIZE || length == 0) {
    // Refused before the file exists, so nothing is left behind.
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid header[%s]", path.posix_str().c_str());
  }
  // O_EXCL refuses a name that is already taken, so an existing list is never overwritten.
  impl_ = std::make_unique<Impl>(path, O_WRONLY | O_CREAT | O_EXCL);
  impl_->adopt(std::move(header));
  // Leaves room for the header and any metadata, which are written later by position.
  impl_->fd.lseek(static_cast<int64_t>(impl_->startOffset), SEEK_SET);
}

// Opens a list to append to it. The header supplies the old count, and both branches below leave
// the descriptor at the end of the file, where the next batch belongs.
BaseRecordWrite::BaseRecordWrite(const tolvkit::Path& path, const RecordHeaderFactory& factory, bool verify) {
  impl_ = std::make_unique<Impl>(path, O_RDWR);
  Impl& d = *impl_;
  d.adopt(factory(d.fd));
  d.recNum = d.header->getRecNum();
  d.fd.lseek(static_cast<int64_t>(d.startOffset), SEEK_SET);
  int64_t position = 0;
  if (verify) {
    std::vector<char> piece(VERIFY_PIECE);
    uint32_t crc = 0;
    // Reads to the end of the file, not just to the last counted record, so extra bytes enter the
    // CRC as well.
    for (size_t got; (got = d.fd.read(piece.data(), piece.size())) > 0;) crc = crc32(crc, piece.data(), got);
    if (crc != d.header->getRecCrc()) {
      TOLV_THROW(ex::DataCorrupt, "invalid record crc[%u][%u], [%s]", crc, d.header->getRecCrc(), d.name().c_str());
    }
    position = d.fd.lseek(0, SEEK_CUR);
  } else {
    // Without verification the seek gives the file size and moves to the append position in one
    // go.
    position = d.fd.lseek(0, SEEK_END);
  }
  const unsigned __int128 expected = static_cast<unsigned __int128>(d.recNum) * d.recLength + d.startOffset;
  // The file must end exactly behind its last record: start 64 with 10 records of 8 bytes means
  // 144. A file with a trailer is refused, since new records would land behind the trailer.
  if (static_cast<unsigned __int128>(position) != expected) {
    TOLV_THROW(ex::DataCorrupt, "invalid file size[%llu], recNum[%u], [%s]", static_cast<unsigned long long>(position),
               static_cast<unsigned>(d.recNum), d.name().c_str());
  }
}

BaseRecordWrite::~BaseRecordWrite() {
  // The destructor never writes, so records still in the buffer are lost. The warning is left out
  // while a new exception unwinds, because the missing flush() is then expected.
  if (impl_ && impl_->buffered > 0 && std::uncaught_exceptions() <= impl_->uncaught) {
    TOLV_LOG_WARN("destruct record data without flush to disk[%s]", impl_->name().c_str());
  }
}

void BaseRecordWrite::write(const char* record, size_t length) {
  Impl& d = *impl_;
  // Takes exactly one record per call; several records in one block are refused.
  if (length != d.recLength) {
    TOLV_THROW(ex::DedupEngine::DedupException, "record size not match[%s]", d.name().c_str());
  }
  // A full buffer is emptied at the end of this method, so it can be full here only if that
  // earlier flush threw.
  if (d.buffered + length > d.buffer.size()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "offset out of range[%zu]", static_cast<size_t>(d.buffered));
  }
  std::memcpy(d.buffer.data() + d.buffered, record, length);
  d.buffered += length;
  ++d.recNum;
  if (d.buffered == d.buffer.size()) _flushBuf();
}

void BaseRecordWrite::writeMeta(const char* data, size_t length) {
  Impl& d = *impl_;
  // With records starting at 128 and a header of 64 bytes, up to 64 bytes fit. The start was
  // checked to be at least the header size, so the subtraction cannot wrap.
  if (length > d.startOffset - IndexHeader::SIZE) {
    TOLV_THROW(ex::InvalidArgument, "header meta too large[%s][%zu]", d.name().c_str(), length);
  }
  // pwrite does not move the file position, so metadata may be written before, between or after
  // records.
  if (length > 0) d.fd.pwrite(data, length, IndexHeader::SIZE);
}

void BaseRecordWrite::_flushBuf() {
  Impl& d = *impl_;
  if (d.buffered == 0) return;
  // Runs in file order, batch by batch, which lets a reader with another batch size reach the same
  // CRC.
  _updateCrc(d.buffer.data(), d.buffered);
  d.fd.write(d.buffer.data(), d.buffered);
  d.buffered = 0;
}

// Brings the file into a readable state and returns the total count, including records found when
// the file was opened. More records may follow, as the position stays behind the last one.
uint64_t BaseRecordWrite::flush(bool doFsync) {
  Impl& d = *impl_;
  _flushBuf();
  const int64_t position = d.fd.lseek(0, SEEK_CUR);
  const unsigned __int128 expected = static_cast<unsigned __int128>(d.recNum) * d.recLength + d.startOffset;
  // Catches writes or seeks made through file() that moved the position away from the end of the
  // records.
  if (static_cast<unsigned __int128>(position) != expected) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid file size[%lld], recNum[%llu]",
               static_cast<long long>(position), static_cast<unsigned long long>(d.recNum));
  }
  d.header->setRecNum(d.recNum);
  // Has to follow _flushBuf(), which is what brings the last partial batch into the CRC.
  d.header->setRecCrc(_getCrc());
  // Written by position, so the descriptor stays at the end of the records for a trailer or
  // further appends.
  d.fd.pwrite(d.header->output(), IndexHeader::SIZE, 0);
  // A list without records still reaches its record start, so whatever follows the
  // records (a trailer, another append) lies at S + N x L.
  if (d.fd.getSize() < position && ::ftruncate(d.fd.getFd(), position) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to extend[%s] to [%lld]", d.name().c_str(), static_cast<long long>(position));
  }
  // Last, so that the records, the header and any extension are all covered by one sync.
  if (doFsync) d.fd.fsync();
  return d.recNum;
}

const tolvkit::Path& BaseRecordWrite::getPath() const { return impl_->fd.getPath(); }
uint64_t BaseRecordWrite::getRecNum() const { return impl_->recNum; }
uint32_t BaseRecordWrite::getRecordLength() const { return static_cast<uint32_t>(impl_->recLength); }
// Shares the descriptor and its position with write() and flush(), so a caller that moves it makes
// the next flush() fail.
tolvkit::ScopedFd& BaseRecordWrite::file() { return impl_->fd; }
RecordHeader* BaseRecordWrite::headerPtr() const { return impl_ ? impl_->header.get() : nullptr; }

void BaseRecordWrite::invalidHeader() { TOLV_THROW(ex::DedupEngine::DedupException, "invalid workflow"); }

// ---- RecordWrite ----

RecordWrite::RecordWrite(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header)
    : BaseRecordWrite(path, std::move(header)) {}

// Starts from the stored CRC, so the continued value covers old and new records together. The base
// is built first, which is why its header can be asked here.
RecordWrite::RecordWrite(const tolvkit::Path& path, const RecordHeaderFactory& factory, bool verify)
    : BaseRecordWrite(path, factory, verify), crc_(getHeader<RecordHeader>().getRecCrc()) {}

void RecordWrite::_updateCrc(const char* data, size_t length) { crc_ = crc32(crc_, data, length); }

// ---- RecordWriteAdv ----

RecordWriteAdv::RecordWriteAdv(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header, uint32_t coverage)
    : RecordWriteAdv(path, std::move(header), std::make_unique<Redundancy>(coverage)) {}

RecordWriteAdv::RecordWriteAdv(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header,
                               std::unique_ptr<Redundancy> redundancy)
    : BaseRecordWrite(path, std::move(header)), redundancy_(std::move(redundancy)) {}

// Defined here because unique_ptr needs the complete Redundancy type to delete it.
RecordWriteAdv::~RecordWriteAdv() = default;

// The Redundancy object sees the same bytes as the file, and both the CRC for the header and the
// trailer come from it.
void RecordWriteAdv::_updateCrc(const char* data, size_t length) { redundancy_->scan(data, length); }

uint32_t RecordWriteAdv::_getCrc() const { return redundancy_->crc(); }

uint64_t RecordWriteAdv::flush() {
  // Skips the sync, as the one after the trailer covers everything.
  const uint64_t count = BaseRecordWrite::flush(false);
  Redundancy::Trailer trailer = redundancy_->flush();
  // The trailer must describe exactly the record bytes: 5000 records of 8 bytes require a length
  // of 40000.
  if (static_cast<unsigned __int128>(count) * getRecordLength() != trailer.length) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid workflow[%llu][%llu], [%s]",
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(trailer.length),
               getPath().posix_str().c_str());
  }
  // Lands directly behind the records, where the base flush left the position. Once a trailer is
  // written, the position no longer matches the record count, so a further flush() is refused and
  // this call has to be the last.
  file().write(trailer.data.get(), trailer.size);
  file().fsync();
  return count;
}

}  // namespace DedupEngine
