#include <tolvdedup-engine/util/memory_record.h>

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include <tolvkit/checksum/crc32.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t RESERVED_RECORDS = 1024;

// 64 + N x L without overflow; false when it cannot be the image size.
bool imageFits(uint64_t recNum, uint64_t recLength, size_t imageSize) {
  const unsigned __int128 expected = static_cast<unsigned __int128>(recNum) * recLength + IndexHeader::SIZE;
  return expected == imageSize;
}

std::unique_ptr<RecordHeader> headerOf(const std::string& image, const MemoryHeaderFactory& factory) {
  // The factory reads 64 bytes from the image's start.
  if (image.size() < IndexHeader::SIZE) {
    TOLV_THROW(ex::DataCorrupt, "failed to read index header[memory image], buf_size[%zd], ret[%zd]",
               static_cast<ssize_t>(IndexHeader::SIZE), static_cast<ssize_t>(image.size()));
  }
  auto header = factory(image);
  if (!header || header->getRecordLength() == 0) TOLV_THROW(ex::InvalidArgument, "invalid record header");
  return header;
}

}  // namespace

MemoryRecordWrite::MemoryRecordWrite(std::unique_ptr<RecordHeader> header) : header_(std::move(header)) {
  if (!header_ || header_->getRecordLength() == 0) TOLV_THROW(ex::InvalidArgument, "invalid record header");
  recLength_ = header_->getRecordLength();
  records_.reserve(RESERVED_RECORDS);
}

MemoryRecordWrite::MemoryRecordWrite(const std::string& image, const MemoryHeaderFactory& factory)
    : header_(headerOf(image, factory)), recLength_(header_->getRecordLength()) {
  const uint64_t recNum = header_->getRecNum();
  if (!imageFits(recNum, recLength_, image.size())) {
    TOLV_THROW(ex::DataCorrupt, "invalid header file size[%llu], recNum[%u], recLeng[%zu]",
               static_cast<unsigned long long>(image.size()), static_cast<unsigned>(recNum), recLength_);
  }
  const char* body = image.data() + IndexHeader::SIZE;
  const uint32_t crc = crc32(0, body, image.size() - IndexHeader::SIZE);
  if (crc != header_->getRecCrc()) {
    TOLV_THROW(ex::DataCorrupt, "invalid record crc[%u][%u]", crc, header_->getRecCrc());
  }
  crc_ = crc;
  records_.reserve(std::max<size_t>(RESERVED_RECORDS, recNum));
  for (uint64_t i = 0; i < recNum; ++i) {
    auto copy = std::make_unique<char[]>(recLength_);
    std::memcpy(copy.get(), body + i * recLength_, recLength_);
    records_.push_back(std::move(copy));
  }
  folded_ = records_.size();
}

void MemoryRecordWrite::write(const char* record, size_t length) {
  if (length != recLength_) {
    TOLV_THROW(ex::DedupEngine::DedupException, "record size not match cbRec[%zu], _recLeng[%zu]", length, recLength_);
  }
  auto copy = std::make_unique<char[]>(recLength_);
  std::memcpy(copy.get(), record, recLength_);
  records_.push_back(std::move(copy));
}

uint64_t MemoryRecordWrite::getRecordDataSize() const { return records_.size() * recLength_; }

void MemoryRecordWrite::_updateCrc(const char* data, size_t length) { crc_ = crc32(crc_, data, length); }

MemoryRecordWrite::Image MemoryRecordWrite::flush() {
  for (; folded_ < records_.size(); ++folded_) _updateCrc(records_[folded_].get(), recLength_);
  header_->setRecNum(records_.size());
  header_->setRecCrc(crc_);
  Image image;
  image.recNum = records_.size();
  image.size = IndexHeader::SIZE + records_.size() * recLength_;
  image.data = std::make_unique<char[]>(image.size);
  std::memcpy(image.data.get(), header_->output(), IndexHeader::SIZE);
  char* out = image.data.get() + IndexHeader::SIZE;
  for (const auto& record : records_) {
    std::memcpy(out, record.get(), recLength_);
    out += recLength_;
  }
  return image;
}

// ---- RecordMemoryIterator ----

RecordMemoryIterator::RecordMemoryIterator(const std::string& image, const MemoryHeaderFactory& factory)
    : header_(headerOf(image, factory)), recLength_(header_->getRecordLength()), recNum_(header_->getRecNum()) {
  if (!imageFits(recNum_, recLength_, image.size())) {
    TOLV_THROW(ex::DataCorrupt, "invalid file size[%zu], recNum[%u]", image.size(), static_cast<unsigned>(recNum_));
  }
  records_ = image.substr(IndexHeader::SIZE);
  const uint32_t crc = crc32(0, records_.data(), records_.size());
  if (crc != header_->getRecCrc()) {
    TOLV_THROW(ex::DataCorrupt, "invalid record crc[%u][%u]", header_->getRecCrc(), crc);
  }
}

RecordMemoryIterator::~RecordMemoryIterator() = default;

void RecordMemoryIterator::advance() {
  if (isEnd()) TOLV_THROW(ex::DedupEngine::DedupException, "end of iterator");
  ++index_;
}

const char* RecordMemoryIterator::data() const {
  if (isEnd()) TOLV_THROW(ex::DedupEngine::DedupException, "end of iterator");
  return records_.data() + index_ * recLength_;
}

}  // namespace DedupEngine
