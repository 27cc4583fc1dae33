/*
 * Keeps a sample of chunk keys in a bounded array, finds them through a cuckoo hash and stores
 * them with a checksummed header and hot-info list. SampleIndexWrite thins out candidates by the
 * sampling rate and passes them to SampleIndex, which under its lock asks SampleData for a slot,
 * fills it and enters it in the hash. Once the array is full, a cursor overwrites old records in
 * widening strides and the rate doubles as each new stride begins. Flushing reorders the records
 * so that a reloaded file goes on where the cursor stood.
 */
#include <tolvdedup-engine/repository/sample_index.h>

#include <fcntl.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include "util/header_field.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

using Section = tolvkit::CriticalSection;
using Guard = tolvkit::CriticalSection::Guard;

constexpr char SAMPLE_MAGIC[4] = {'s', 'M', 'P', 'l'};
constexpr uint16_t MAJOR = 0;
constexpr uint16_t MINOR = 1;

constexpr size_t RATE_OFFSET = 16;
constexpr size_t REC_OFF_OFFSET = 20;
constexpr size_t HOT_INFO_NUM_OFFSET = 24;
// The checksum fills bytes 28 to 31, so it shares 29 to 31 with the flag word below; setting the
// flag must leave those bytes as they are.
constexpr size_t HOT_INFO_CRC_OFFSET = 28;
// The flag is bit 0 of the big-endian word at 29..32, i.e. of byte 32.
constexpr size_t EXTENT_WORD_OFFSET = 29;

constexpr uint32_t MIN_MAX_HASH_NUM = 1u << 21;

// Rounds up: 5 by 2 gives 3, and 0 gives 0. The divisor must not be 0.
uint64_t ceilDiv(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

tolvkit::Path getSamplePath(const tolvkit::Path& dir) { return tolvkit::Path(dir).join(SAMPLE_INDEX_FILE_NAME); }

// ---- SampleIndexHeader ----

SampleIndexHeader::SampleIndexHeader() : RecordHeader(SAMPLE_MAGIC, MAJOR, MINOR) {}

SampleIndexHeader::SampleIndexHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordHeader(fd, SAMPLE_MAGIC, SampleIndexVersion(), action) {}

uint32_t SampleIndexHeader::getSampleRate() const { return header_field::get32(*this, RATE_OFFSET); }
void SampleIndexHeader::setSampleRate(uint32_t rate) { header_field::set32(*this, RATE_OFFSET, rate); }
uint32_t SampleIndexHeader::getRecOff() const { return header_field::get32(*this, REC_OFF_OFFSET); }
void SampleIndexHeader::setRecOffset(uint32_t offset) { header_field::set32(*this, REC_OFF_OFFSET, offset); }
uint32_t SampleIndexHeader::getHotInfoNum() const { return header_field::get32(*this, HOT_INFO_NUM_OFFSET); }

// A count over the limit is refused before the header changes.
void SampleIndexHeader::setHotInfoNum(uint32_t count) {
  if (count > SAMPLE_INDEX_MAX_HOT_INFO) TOLV_THROW(ex::InvalidArgument, "Too many hot info[%u]", count);
  header_field::set32(*this, HOT_INFO_NUM_OFFSET, count);
}

uint32_t SampleIndexHeader::getHotInfoCrc() const { return header_field::get32(*this, HOT_INFO_CRC_OFFSET); }
void SampleIndexHeader::setHotInfoCrc(uint32_t crc) { header_field::set32(*this, HOT_INFO_CRC_OFFSET, crc); }

bool SampleIndexHeader::isExtentIdxUpdated() const {
  return (header_field::get32(*this, EXTENT_WORD_OFFSET) & 1u) != 0;
}

void SampleIndexHeader::setExtentIdxUpdated(bool updated) { header_field::setBit0(*this, EXTENT_WORD_OFFSET, updated); }

// ---- SampleDataWrite ----

SampleDataWrite::SampleDataWrite(const tolvkit::Path& path)
    : RecordWriteAdv(path, std::make_unique<SampleIndexHeader>(), COVERAGE) {}

// Completes the file after the records have been written, and returns their number. With an empty
// hot-info list no meta block is written, and its count and checksum stay as the new header had
// them.
uint32_t SampleDataWrite::flush(uint32_t sampleRate, uint32_t recOff, const std::list<HotInfo>& hotInfos,
                                bool extentIdxUpdated) {
  auto& header = getHeader<SampleIndexHeader>();
  header.setSampleRate(sampleRate);
  header.setRecOffset(recOff);
  header.setExtentIdxUpdated(extentIdxUpdated);
  if (!hotInfos.empty()) {
    if (hotInfos.size() > SAMPLE_INDEX_MAX_HOT_INFO) {
      TOLV_THROW(ex::InvalidArgument, "Too many hot info[%u]", static_cast<unsigned>(hotInfos.size()));
    }
    std::vector<char> bytes(hotInfos.size() * HotInfo::ENCODED_SIZE);
    char* out = bytes.data();
    for (const HotInfo& info : hotInfos) {
      // Each entry is stored big-endian in eight bytes: hotID 1, minPopular 5 and flags 3 become
      // 00 01 00 00 00 05 00 03.
      be::store16(out, info.hotID);
      be::store32(out + 2, info.minPopular);
      be::store16(out + 6, info.flags);
      out += HotInfo::ENCODED_SIZE;
    }
    header.setHotInfoNum(static_cast<uint32_t>(hotInfos.size()));
    header.setHotInfoCrc(crc32(0, bytes.data(), bytes.size()));
    writeMeta(bytes.data(), bytes.size());
  }
  return static_cast<uint32_t>(RecordWriteAdv::flush());
}

// ---- SampleData::Cursor ----

void SampleData::Cursor::begin(uint32_t newLimit, uint32_t newRecNum, uint32_t newRecOff) {
  limit = newLimit;
  recNum = newRecNum;
  recOff = newRecOff;
  // An offset at the limit means the first round was already complete when the file was written,
  // so the next add must overwrite.
  if (recOff == limit) _goNextRound();
}

// Round r starts at slot r, and the stride doubles whenever the round number reaches it. Round 0
// visits each slot, round 1 slots 1, 3, 5 with stride 2, round 2 slots 2, 6, 10 and round 3 slots
// 3, 7, 11 with stride 4.
void SampleData::Cursor::_goNextRound() {
  ++round;
  recOff = round;
  // From this round on the start slot would lie outside the array.
  if (round >= limit) TOLV_THROW(ex::DedupEngine::DedupException, "too many round[%u]", round);
  if (round == step) step *= 2;
}

// ---- SampleData ----

SampleData::SampleData(const tolvkit::Path& dir, uint32_t maxRecords) {
  const tolvkit::Path path = getSamplePath(dir);
  const std::string name = path.posix_str();
  tolvkit::ScopedFd fd(path, O_RDONLY);
  SampleIndexHeader header(fd, OpenAction::Control);

  // Keeps a 128th of the maximum free: 1024 gives 1016. The product is formed in 64 bits so it
  // cannot overflow. A maximum of 1 gives 0, which is refused below unless the file itself holds
  // records.
  uint64_t limit = uint64_t{maxRecords} * 127 / 128;
  const uint32_t count = static_cast<uint32_t>(header.getRecNum());
  // The records must be in the file before anything is sized from their count.
  const auto fileSize = static_cast<uint64_t>(fd.getSize());
  if (count > 0 && (fileSize < SampleIndexHeader::RECORD_START ||
                    (fileSize - SampleIndexHeader::RECORD_START) / SampleRecord::SIZE < count)) {
    TOLV_THROW(ex::DataCorrupt, "failed to read, recNum[%zu][%s]", static_cast<size_t>(count), name.c_str());
  }
  if (count > limit) {
    TOLV_LOG_WARN("Sample index record number[%u] exceed limit[%u]", count, static_cast<unsigned>(limit));
    // Raises the limit rather than dropping records, so that the whole file still loads.
    limit = count;
  }
  // The cuckoo hash holds at most 2^29 records, and every slot must be addressable.
  if (limit == 0 || limit >= CuckooHash::MAX_RECORDS) {
    TOLV_THROW(ex::InvalidArgument, "invalid sample index limit[%llu], maxRecords[%u], [%s]",
               static_cast<unsigned long long>(limit), maxRecords, name.c_str());
  }
  // Finds the first power of two above the limit, starting at 2^21: a limit of 3,000,000 gives
  // 4,194,304.
  maxHashNum_ = MIN_MAX_HASH_NUM;
  while (maxHashNum_ <= limit) maxHashNum_ *= 2;

  sampleRate_ = header.getSampleRate();
  // Reserving up to the limit means later appends do not move the records; prepareAdd relies on
  // this and treats the capacity as a hard bound.
  records_.reserve(static_cast<size_t>(limit));
  records_.resize(count);
  // Files of version 0.0 count as not updated, whatever their flag byte holds.
  extentIdxUpdated_ = header.getVer() != std::pair<uint16_t, uint16_t>{0, 0} && header.isExtentIdxUpdated();

  const size_t bytes = static_cast<size_t>(count) * SampleRecord::SIZE;
  if (bytes > 0 && fd.pread(records_.data(), bytes, SampleIndexHeader::RECORD_START) != bytes) {
    TOLV_THROW(ex::DataCorrupt, "failed to read, recNum[%zu][%s]", static_cast<size_t>(count), name.c_str());
  }
  if (crc32(0, records_.data(), bytes) != header.getRecCrc()) {
    TOLV_THROW(ex::DataCorrupt, "Wrong sample index record crc[%s]", name.c_str());
  }
  const uint32_t recOff = header.getRecOff();
  // An offset equal to the count is valid: the next add then appends, or starts a new round if the
  // limit is reached.
  if (recOff > count) {
    TOLV_THROW(ex::DataCorrupt, "invalid sample index record offset[%u], recNum[%u], [%s]", recOff, count,
               name.c_str());
  }
  cursor_.begin(static_cast<uint32_t>(limit), count, recOff);
}

SampleData::~SampleData() {
  // Stays quiet while an exception unwinds, since an unflushed index is expected then.
  if (dirty_ && std::uncaught_exceptions() == 0) TOLV_LOG_WARN("destruct sample index data without flush to disk");
}

// Returns the slot for the next record and whether it holds an old one to replace. With a limit of
// 4 and no records, the calls append slots 0, 1, 2, 3, then replace 1 and 3, then 2; the call
// after that runs out of rounds and throws. The rate doubles at slots 1 and 2 of the replacing
// rounds.
std::pair<uint32_t, bool> SampleData::prepareAdd() {
  Cursor& c = cursor_;
  const uint32_t slot = c.recOff;
  c.recOff += c.step;
  bool append = false;
  bool phaseStart = false;
  if (c.round == 0) {
    // A loaded file may have its cursor before the end; those slots are overwritten first, and
    // appending starts when the cursor passes the last record.
    if (c.recNum < c.recOff && c.recNum < c.limit) {
      append = true;
      c.recNum += c.step;
    }
  } else {
    // True at the first slot of a round that began with a doubled stride, such as slot 2 with
    // stride 4. It has to be worked out before _goNextRound, which may change the stride.
    phaseStart = slot == c.step / 2;
  }
  if (c.recOff >= c.limit) c._goNextRound();
  if (phaseStart) {
    const uint32_t rate = sampleRate_.load(std::memory_order_relaxed);
    // Doubling past 2^31 would wrap the rate to 0.
    if (rate > 0x7FFFFFFFu) TOLV_THROW(ex::DedupEngine::DedupException, "too many data");
    sampleRate_.store(rate * 2, std::memory_order_relaxed);
  }
  if (append) {
    // An append must land exactly at the end of the vector, or slot numbers and records would
    // drift apart.
    if (records_.size() != slot || records_.size() >= records_.capacity()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "bug in sample cursor[%zu][%u]", records_.size(), slot);
    }
    // Only makes room; the caller has to fill the slot through add or _addOldIndex.
    records_.emplace_back();
  }
  return {slot, !append};
}

void SampleData::add(uint32_t slot, const uint8_t* key, ChunkAddress address, uint16_t hotID) {
  if (slot >= records_.size()) TOLV_THROW(ex::InvalidArgument, "slot ID out of range[%u][%zu]", slot, records_.size());
  records_[slot].replace(key, address, hotID);
  dirty_ = true;
}

void SampleData::_addOldIndex(uint32_t slot, const uint8_t* key, ChunkAddress address, uint16_t hotID) {
  if (slot >= records_.size()) TOLV_THROW(ex::InvalidArgument, "slot ID out of range[%u][%zu]", slot, records_.size());
  records_[slot]._replaceOldIndex(key, address, hotID);
  dirty_ = true;
}

void SampleData::addPopular(uint32_t index) {
  // An index out of range throws here, before the data is marked as changed.
  records_.at(index).addPopular();
  dirty_ = true;
}

// Writes the records grouped by position modulo the stride, so that a reload, which begins at
// stride 1, replaces them in the same order as this cursor would. With 8 records, stride 4, round
// 2 and the cursor at slot 6, the file order is 0, 4, 1, 5, 2, 6, 3, 7 and the stored offset is 2
// + 2 + 1 = 5, which is where record 6 now stands.
void SampleData::flush(const std::list<HotInfo>& hotInfos, const tolvkit::Path& dir) {
  const Cursor& c = cursor_;
  // Where the cursor stands in file order, where records are grouped by position mod step.
  uint64_t newOff = 0;
  // Adds up the groups of the finished rounds. The comparison keeps the unsigned difference from
  // wrapping when there are fewer records than groups.
  for (uint32_t i = 0; i < c.round; ++i) newOff += c.recNum > i ? ceilDiv(c.recNum - i, c.step) : 0;
  // Adds the slots already visited in the current round.
  newOff += ceilDiv(c.recOff - c.round, c.step);
  if (newOff > c.recNum || newOff < c.recNum / 2) {
    TOLV_THROW(ex::InvalidArgument, "recNum[%u], recOff[%u]", c.recNum, static_cast<unsigned>(newOff));
  }
  SampleDataWrite writer(getSamplePath(dir));
  for (uint32_t group = 0; group < c.step; ++group) {
    for (uint64_t p = group; p < c.recNum; p += c.step) {
      writer.write(reinterpret_cast<const char*>(records_[p].data()), SampleRecord::SIZE);
    }
  }
  const uint32_t written = writer.flush(getSampleRate(), static_cast<uint32_t>(newOff), hotInfos, extentIdxUpdated_);
  if (written != c.recNum) TOLV_THROW(ex::DedupEngine::DedupException, "sample index number not match[%u]", c.recNum);
  // Reached only if the count matched, so a failed flush leaves the data marked as changed.
  dirty_ = false;
}

// ---- SampleIndex ----

SampleIndex::SampleIndex(const tolvkit::Path& dir, uint32_t maxRecords)
    : data_(std::make_shared<SampleData>(dir, maxRecords)), lock_(std::make_shared<tolvkit::CriticalSection>()) {
  // Enters the loaded records in a first hash. No lock is taken, as no other thread can know the
  // object yet.
  rehashLocked(hashFunc_);
}

SampleIndex::~SampleIndex() = default;

void SampleIndex::create(const tolvkit::Path& dir) {
  SampleDataWrite writer(getSamplePath(dir));
  // Writes a file with a header and no records; any other count means the new file was not empty.
  if (writer.flush(SAMPLE_INDEX_INITIAL_RATE, 0, {}, true) != 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "should be no record");
  }
}

template <class Fill>
std::pair<bool, SampleRecord> SampleIndex::addWith(const uint8_t* key, Fill fill) {
  // One exclusive hold covers the lookup, the cursor step and the hash change, so two adds of the
  // same key cannot both get a slot.
  const Guard hold(Section::EXCLUSIVE_PRIORITY, tolvkit::kWaitForever, *lock_, nullptr);
  // A known key leaves the index as it is. The result is the same as for a plain append, so
  // callers learn only whether a record was displaced.
  if (hash_->find(key).first != CuckooHash::NOT_FOUND) return {false, SampleRecord()};
  const auto [slot, replace] = data_->prepareAdd();
  SampleRecord replaced;
  if (replace) {
    if (slot >= data_->recordCount()) throw std::out_of_range("sample slot out of range");
    replaced = data_->record(slot);
    // Erasing must come before fill: the hash is given only the slot number and takes the key from
    // the data, which fill overwrites.
    if (!hash_->erase(slot)) TOLV_THROW(ex::DedupEngine::DedupException, "failed to erase record, slot[%u]", slot);
  }
  fill(slot);
  // The new record is already in the data, so a rebuild after a failed insert picks it up as well.
  if (!hash_->insert(slot)) rehashLocked(hashFunc_);
  return {replace, replaced};
}

std::pair<bool, SampleRecord> SampleIndex::add(const uint8_t* key, ChunkAddress address, uint16_t hotID) {
  return addWith(key, [&](uint32_t slot) { data_->add(slot, key, address, hotID); });
}

std::pair<bool, SampleRecord> SampleIndex::_addOldIndex(const uint8_t* key, ChunkAddress address, uint16_t hotID) {
  return addWith(key, [&](uint32_t slot) { data_->_addOldIndex(slot, key, address, hotID); });
}

void SampleIndex::rehash(std::pair<uint8_t, uint8_t> start) {
  const Guard hold(Section::EXCLUSIVE_PRIORITY, tolvkit::kWaitForever, *lock_, nullptr);
  rehashLocked(start);
}

// Builds a fresh hash over all records with the current pair of hash functions and moves on to the
// next pair until one attempt takes every record. Reaching the start pair again means the choices
// are used up, and it throws with the previous hash still in place. Apart from the constructor,
// callers must hold the lock exclusively.
void SampleIndex::rehashLocked(std::pair<uint8_t, uint8_t> start) {
  for (;;) {
    auto hash = std::make_shared<CuckooHash>(data_, std::vector<uint8_t>{hashFunc_.first, hashFunc_.second});
    const auto count = static_cast<uint32_t>(data_->recordCount());
    bool complete = true;
    for (uint32_t i = 0; i < count && complete; ++i) complete = hash->insert(i);
    TOLV_LOG_DEBUG("rehash[%u][%u]", hashFunc_.first, hashFunc_.second);
    // Advances after a success too, so hashFunc_ names the pair for the next attempt and not the
    // one in use.
    makeHashFunc(INDEX_KEY_SIZE, hashFunc_);
    if (complete) {
      hash_ = std::move(hash);
      return;
    }
    if (hashFunc_ == start) TOLV_THROW(ex::DedupEngine::DedupException, "failed to rehash sample index");
  }
}

bool SampleIndex::addPopular(const uint8_t* key, uint64_t addrID) {
  const Guard hold(Section::EXCLUSIVE_PRIORITY, tolvkit::kWaitForever, *lock_, nullptr);
  const auto [slot, record] = hash_->find(key);
  // The address must match as well as the key, so a hit on the same key in another bucket is not
  // counted.
  if (slot == CuckooHash::NOT_FOUND || data_->record(record).getAddrID() != addrID) return false;
  data_->addPopular(record);
  return true;
}

void SampleIndex::flush(const std::list<HotInfo>& hotInfos, const tolvkit::Path& dir) {
  // A shared hold is enough to keep out add, addPopular and rehash, which take the lock
  // exclusively.
  const Guard hold(Section::SHARED, tolvkit::kWaitForever, *lock_, nullptr);
  data_->flush(hotInfos, dir);
}

SampleIndexRead SampleIndex::getSampleIndexRead() const {
  // Hash and data are taken under one hold so that they belong together even if a rehash is
  // waiting. The reader gets the same lock to coordinate with later changes.
  const Guard hold(Section::SHARED, tolvkit::kWaitForever, *lock_, nullptr);
  return SampleIndexRead(hash_, data_, lock_);
}

// Reads the rate without the lock, which works because it is atomic; a concurrent add may double
// it right afterwards.
uint32_t SampleIndex::getSampleRate() const { return data_->getSampleRate(); }

std::pair<uint8_t, uint8_t> SampleIndex::hashFunc() const {
  const Guard hold(Section::SHARED, tolvkit::kWaitForever, *lock_, nullptr);
  return hashFunc_;
}

const SampleData& SampleIndex::data() const { return *data_; }

// ---- SampleIndexWrite ----

std::list<SampleRecord> SampleIndexWrite::addSample(uint32_t candidateRate, std::list<SampleCandidate>& candidates) {
  // Batches are taken one at a time, so the candidates of two callers do not mix.
  std::lock_guard<std::mutex> hold(mutex_);
  std::list<SampleRecord> replaced;
  uint32_t position = candidateRate;
  for (const auto& [key, address, hotID] : candidates) {
    // Takes the candidates whose running position is a multiple of the sampling rate: with
    // candidate rate 64 and sampling rate 256 the positions are 64, 128, 192, 256 and only the
    // fourth is added. The mask works only for a power of two. The rate is read anew each time
    // because an add in this loop may double it.
    if ((position & (index_->getSampleRate() - 1)) == 0) {
      auto [wasReplaced, record] = index_->add(key.data(), address, hotID);
      if (wasReplaced) replaced.push_back(record);
    }
    position += candidateRate;
  }
  // The list is emptied whether or not its entries were taken; if an add throws, it stays as it
  // was.
  candidates.clear();
  return replaced;
}

// ---- SampleIndexIterator ----

SampleIndexIterator::SampleIndexIterator(const tolvkit::Path& dir, OpenAction action, bool remote)
    : RecordIterator(getSamplePath(dir), remote, [action](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
        return std::make_unique<SampleIndexHeader>(fd, action);
      }) {}

// Returns a copy of the bytes, so the record stays valid after the iterator moves on.
SampleRecord SampleIndexIterator::record() const {
  SampleRecord record;
  std::memcpy(record.data(), data(), SampleRecord::SIZE);
  return record;
}

}  // namespace DedupEngine
