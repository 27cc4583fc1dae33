/*
 * Iterates over the fixed-length records of a local or remote file, loading them in batches. The
 * constructor lets a factory read the header, checks that the file is long enough and loads the
 * first batch; data() then points at the current record and advance() moves on, refilling when a
 * batch is used up. A running CRC grows with each batch and is compared with the header's only
 * when advance() passes the last record, so a caller that stops early has read unchecked data.
 */
#include <tolvdedup-engine/util/record_iterator.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

// Both kinds come back as a ScopedFd, so the iterator reads them the same way.
std::unique_ptr<tolvkit::ScopedFd> openReadFile(const tolvkit::Path& path, bool remote) {
  if (remote) return std::make_unique<tolvkit::ScopedRemoteFile>(path, false, REMOTE_RETRIES);
  return std::make_unique<tolvkit::ScopedFd>(path, O_RDONLY);
}

// index counts records from the start of the list, while bufferPos is a byte offset within the
// current batch. crc covers the batches loaded so far, including the current one.
struct RecordIterator::Impl {
  std::unique_ptr<tolvkit::ScopedFd> fd;
  std::unique_ptr<RecordHeader> header;
  uint64_t recLength = 0;
  uint64_t recNum = 0;
  uint64_t index = 0;
  uint32_t crc = 0;
  std::vector<char> buffer;
  uint64_t bufferPos = 0;
  uint64_t bufferSize = 0;  // bytes of the current batch
  uint64_t sectionPos = 0;

  std::string name() const { return fd->getPath().posix_str(); }
  [[noreturn]] void end() const { TOLV_THROW(ex::DedupEngine::DedupException, "end of iterator[%s]", name().c_str()); }
  // Only resets the position; the buffer still holds the old batch until readBuf() is called.
  void rewind() {
    index = 0;
    crc = 0;
    bufferPos = 0;
    fd->lseek(static_cast<int64_t>(sectionPos + header->getRecordStartOffset()), SEEK_SET);
  }
};

RecordIterator::RecordIterator(const tolvkit::Path& path, bool remote, const RecordHeaderFactory& factory,
                               uint64_t sectionPos)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.fd = openReadFile(path, remote);
  d.sectionPos = sectionPos;
  d.header = factory(*d.fd);
  d.recLength = d.header->getRecordLength();
  d.recNum = d.header->getRecNum();
  const uint64_t start = d.header->getRecordStartOffset();
  // A start inside the header would hand out header bytes as records, and a length of 0 would give
  // records without data.
  if (d.recLength == 0 || start < IndexHeader::SIZE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid header[%s]", d.name().c_str());
  }
  if (d.recNum > 0) {
    // The list ends at sectionPos + S + N x L; the file must reach that far.
    const auto size = static_cast<uint64_t>(d.fd->getSize());
    // In 64 bits a count of 2^61 with length 8 would wrap to 0 and pass the check. Only a minimum
    // is required, as a trailer may follow the records.
    const unsigned __int128 needed = static_cast<unsigned __int128>(d.recNum) * d.recLength + start + sectionPos;
    if (size < needed) {
      TOLV_THROW(ex::DataCorrupt, "invalid file size[%llu], recNum[%u], [%s]", static_cast<unsigned long long>(size),
                 static_cast<unsigned>(d.recNum), d.name().c_str());
    }
  }
  d.buffer.resize(BATCH_RECORDS * d.recLength);
  d.rewind();
  readBuf();
}

RecordIterator::~RecordIterator() = default;

void RecordIterator::readBuf() {
  Impl& d = *impl_;
  // The inner min keeps the subtraction from wrapping. At index 10 of 10 the result is 0 records,
  // and nothing is read.
  const uint64_t records = std::min(d.recNum - std::min(d.index, d.recNum), BATCH_RECORDS);
  const uint64_t want = records * d.recLength;
  const size_t got = want == 0 ? 0 : d.fd->read(d.buffer.data(), want);
  if (got != want) {
    TOLV_THROW(ex::DataCorrupt, "short record batch[%s], expected[%llu], got[%llu]", d.name().c_str(),
               static_cast<unsigned long long>(want), static_cast<unsigned long long>(got));
  }
  // Continues from the previous batch, so the final value is the CRC of the whole list whatever
  // the batch size.
  d.crc = crc32(d.crc, d.buffer.data(), got);
  d.bufferSize = got;
  d.bufferPos = 0;
}

void RecordIterator::advance() {
  Impl& d = *impl_;
  if (d.index >= d.recNum) d.end();
  d.bufferPos += d.recLength;
  ++d.index;
  // The last record has been consumed, so crc now covers the whole list. The index is already at
  // the end, and isEnd() stays true even if the comparison throws.
  if (d.index == d.recNum) {
    if (d.header->getRecCrc() != d.crc) {
      TOLV_THROW(ex::DataCorrupt, "invalid record crc[%s][%u][%u]", d.name().c_str(), d.header->getRecCrc(), d.crc);
    }
    return;
  }
  // A batch holds whole records, so bufferPos meets bufferSize exactly after its last one.
  if (d.bufferPos >= d.bufferSize) readBuf();
}

const char* RecordIterator::data() const {
  const Impl& d = *impl_;
  if (d.index >= d.recNum) d.end();
  // Points into the batch buffer: a refill by advance() or resetToBegin() overwrites the bytes, so
  // callers must copy what they keep.
  return d.buffer.data() + d.bufferPos;
}

bool RecordIterator::isEnd() const { return impl_->index == impl_->recNum; }

// Reads the first batch from the file again and restarts the CRC, so a second full pass is checked
// like the first.
void RecordIterator::resetToBegin() {
  impl_->rewind();
  readBuf();
}

uint64_t RecordIterator::size() const { return impl_->recNum; }
uint64_t RecordIterator::index() const { return impl_->index; }
uint32_t RecordIterator::getRecordLength() const { return static_cast<uint32_t>(impl_->recLength); }
const RecordHeader& RecordIterator::header() const { return *impl_->header; }
const tolvkit::Path& RecordIterator::getPath() const { return impl_->fd->getPath(); }

}  // namespace DedupEngine
