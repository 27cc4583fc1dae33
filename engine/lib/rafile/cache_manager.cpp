#include <tolvdedup-engine/rafile/cache_manager.h>

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <lib/rafile/cachemeta.pb.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t kRefVersionAt = 8;
constexpr size_t kVersionAt = 16;
constexpr size_t kPayloadCrcAt = 24;
// The cache holds image data: only its owner may read it.
constexpr mode_t kCacheFileMode = 0600;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

uint64_t CacheMeta::getKey() const {
  switch (status) {
    case VersionStatus::NotSet: return 0;
    case VersionStatus::Current: return offset;
    case VersionStatus::Reference: return offset + 1;
  }
  TOLV_THROW(ex::Exception, "bug: unknown version status: %d", static_cast<int>(status));
}

bool CacheMeta::readData(const tolvkit::Path& file, uint64_t shift, char* buf, uint64_t len, bool verifyCrc) const {
  if (status == VersionStatus::NotSet) return false;
  if (shift + len > CACHE_DATA_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "CacheMeta readData out of range: shift[%llu], size[%llu]", ull(shift), ull(len));
  }
  std::vector<char> slot(CACHE_DATA_SIZE);
  try {
    if (!file.exists()) return false;
    tolvkit::ScopedFd fd(file, O_RDONLY);
    if (fd.pread(slot.data(), slot.size(), uint64_t{dataIdx} * CACHE_DATA_SIZE) < CACHE_DATA_SIZE) return false;
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("CacheMeta readData catch error [%s]", e.what());
    return false;
  }
  if (verifyCrc && crc32(0, slot.data(), slot.size()) != dataCrc) {
    TOLV_LOG_ERROR("CacheMeta readData check crc fail");
    return false;
  }
  std::copy_n(slot.data() + shift, len, buf);
  return true;
}

void CacheMeta::writeData(const tolvkit::Path& file, uint64_t shift, const char* buf, uint64_t len, bool updateCrc) {
  if (status == VersionStatus::NotSet) return;
  if (shift + len > CACHE_DATA_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "CacheMeta writeData out of range: shift[%llu], size[%llu]", ull(shift), ull(len));
  }
  const uint64_t slotAt = uint64_t{dataIdx} * CACHE_DATA_SIZE;
  tolvkit::ScopedFd out(file, O_WRONLY | O_CREAT, kCacheFileMode);
  tolvkit::os::pwriteAdv(out.getFd(), buf, len, slotAt + shift);
  if (!updateCrc) return;
  if (len == CACHE_DATA_SIZE) {
    dataCrc = crc32(0, buf, len);
    return;
  }
  std::vector<char> slot(CACHE_DATA_SIZE);
  tolvkit::ScopedFd in(file, O_RDONLY);
  if (in.pread(slot.data(), slot.size(), slotAt) < CACHE_DATA_SIZE) {
    TOLV_THROW(ex::Exception, "CacheMeta writeData read failed fot crc update");
  }
  dataCrc = crc32(0, slot.data(), slot.size());
}

bool CacheMetaLRU::has(uint64_t key) { return _lru.peek(key) != nullptr; }

CacheMeta* CacheMetaLRU::get(uint64_t key, bool touch) {
  std::unique_ptr<CacheMeta>* found = touch ? _lru.get(key) : _lru.peek(key);
  return found == nullptr ? nullptr : found->get();
}

CacheMeta* CacheMetaLRU::add(std::unique_ptr<CacheMeta>&& meta) {
  if (!meta || meta->status == CacheMeta::VersionStatus::NotSet) {
    TOLV_THROW(ex::InvalidArgument, "add failed: meta is null or not set");
  }
  const uint64_t key = meta->getKey();
  if (has(key)) TOLV_THROW(ex::InvalidArgument, "add failed: key[%llu] already set", ull(key));
  if (_lru.size() >= CACHE_DATA_COUNT) {
    TOLV_THROW(ex::Exception, "cache is full, max size[%llu] _lru.size()[%llu], ", ull(CACHE_DATA_COUNT),
               ull(_lru.size()));
  }
  return _lru.set(key, std::move(meta))->get();
}

std::unique_ptr<CacheMeta> CacheMetaLRU::unset(uint64_t key) {
  std::unique_ptr<CacheMeta>* found = _lru.peek(key);
  if (found == nullptr) TOLV_THROW(ex::InvalidArgument, "unset meta not found");
  std::unique_ptr<CacheMeta> meta = std::move(*found);
  _lru.erase(key);
  meta->dataCrc = 0;
  meta->offset = 0;
  meta->status = CacheMeta::VersionStatus::NotSet;
  return meta;
}

std::unique_ptr<CacheMeta> CacheMetaLRU::pop() {
  if (_lru.size() == 0) TOLV_THROW(ex::Exception, "failed to pop from empty lru");
  return _lru.popFront().second;
}

CacheMetaHeader::~CacheMetaHeader() = default;

CacheManager::CacheManager(const tolvkit::Path& base, uint64_t version, uint64_t refVersion)
    : base_(base),
      version_(version),
      refVersion_(refVersion),
      header_(std::make_unique<CacheMetaHeader>(CacheMetaHeader::HEADER_MAGIC, 0, 0)),
      records_(std::make_unique<CacheMetaLRU>()) {
  if (refVersion_ == 0 || !file(POSTFIX_META).exists()) return;
  try {
    _load();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("exception occur, drop cache: %s", e.what());
    drop();
  }
}

CacheManager::~CacheManager() {
  try {
    forceUnlink(file(POSTFIX_META_TMP));
    forceUnlink(file(POSTFIX_DATA_TMP));
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to remove the temporary files of cache[%s]: %s", base_.posix_str().c_str(), e.what());
  }
}

tolvkit::Path CacheManager::file(const char* postfix) const { return tolvkit::Path(base_.posix_str() + postfix); }

void CacheManager::_load() {
  tolvkit::ScopedFd fd(file(POSTFIX_META), O_RDONLY);
  header_ = std::make_unique<CacheMetaHeader>(fd, CacheMetaHeader::HEADER_MAGIC, DefaultVersion(), OpenAction::Read);
  const auto fileSize = static_cast<uint64_t>(fd.getSize());
  if (fileSize <= IndexHeader::SIZE) TOLV_THROW(ex::Exception, "empty meta record");
  std::string payload(fileSize - IndexHeader::SIZE, '\0');
  if (fd.pread(payload.data(), payload.size(), IndexHeader::SIZE) != payload.size()) {
    TOLV_THROW(ex::DataCorrupt, "read meta record error");
  }
  if (crc32(0, payload.data(), payload.size()) != be::load32(header_->get(kPayloadCrcAt))) {
    TOLV_THROW(ex::DataCorrupt, "meta crc check fail");
  }
  proto::readBuffer::cacheMeta message;
  if (!message.ParseFromString(payload)) TOLV_THROW(ex::DataCorrupt, "failed to deserialized meta record");
  if (static_cast<uint64_t>(message.records_size()) > CACHE_DATA_COUNT) {
    TOLV_THROW(ex::Exception, "meta count out of limit");
  }
  for (const auto& record : message.records()) {
    auto meta = std::make_unique<CacheMeta>(record.data_idx(), record.data_crc(), record.offset(),
                                            static_cast<CacheMeta::VersionStatus>(record.version_status()));
    if (meta->status == CacheMeta::VersionStatus::NotSet) {
      free_.push_back(std::move(meta));
    } else {
      records_->add(std::move(meta));
    }
  }

  if (refVersion_ == be::load64(header_->get(kRefVersionAt))) {
    TOLV_LOG_ERROR("CacheManager drop last version: %llu", ull(be::load64(header_->get(kVersionAt))));
    _dropVersion1();
  } else if (refVersion_ == be::load64(header_->get(kVersionAt))) {
    _dropVersion0();
  } else {
    TOLV_THROW(ex::Exception, "ref version not found");
  }
}

void CacheManager::release(uint64_t key) { free_.push_back(records_->unset(key)); }

void CacheManager::_dropVersion1() {
  std::vector<uint64_t> current;
  records_->forEach([&](CacheMeta& meta) {
    if (meta.status == CacheMeta::VersionStatus::Current) current.push_back(meta.getKey());
  });
  for (uint64_t key : current) release(key);
}

void CacheManager::_dropVersion0() {
  std::set<uint64_t> superseded;
  std::set<uint64_t> promoted;
  records_->forEach([&](CacheMeta& meta) {
    if (meta.status != CacheMeta::VersionStatus::Current) return;
    if (records_->has(meta.offset + 1)) superseded.insert(meta.offset + 1);
    promoted.insert(meta.offset);
  });
  for (uint64_t key : superseded) release(key);
  for (size_t n = records_->size(); n > 0; --n) {
    std::unique_ptr<CacheMeta> meta = records_->pop();
    if (promoted.count(meta->getKey()) != 0) meta->status = CacheMeta::VersionStatus::Reference;
    records_->add(std::move(meta));
  }
}

bool CacheManager::has(uint64_t offset, bool ref) {
  return records_->has(alignment_to_cache_offset(offset) + (ref ? 1 : 0));
}

bool CacheManager::get(uint64_t offset, char* buf, uint64_t len, bool ref) {
  const uint64_t block = alignment_to_cache_offset(offset);
  const uint64_t key = block + (ref ? 1 : 0);
  CacheMeta* meta = records_->get(key, true);
  if (meta == nullptr) return false;
  if (meta->readData(file(ref ? POSTFIX_DATA : POSTFIX_DATA_TMP), offset - block, buf, len, true)) return true;
  release(key);
  return false;
}

void CacheManager::set(uint64_t offset, const char* buf, uint64_t len) {
  if (offset % CACHE_DATA_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "offset[%llu] should be aligned with %llu", ull(offset), ull(CACHE_DATA_SIZE));
  }
  if (len != CACHE_DATA_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "size[%llu] should been %llu", ull(len), ull(CACHE_DATA_SIZE));
  }
  if (records_->has(offset)) TOLV_THROW(ex::InvalidArgument, "offset[%llu] already set", ull(offset));

  std::unique_ptr<CacheMeta> meta;
  if (!free_.empty()) {
    meta = std::move(free_.back());
    free_.pop_back();
  } else if (records_->size() < CACHE_DATA_COUNT) {
    meta = std::make_unique<CacheMeta>(static_cast<uint32_t>(records_->size()), 0, 0, CacheMeta::VersionStatus::NotSet);
  } else {
    meta = records_->pop();
    if (meta->status == CacheMeta::VersionStatus::Current && records_->has(meta->offset + 1)) {
      TOLV_THROW(ex::Exception, "bug: poped offset[%llu] still has ref version in cache", ull(meta->offset));
    }
  }
  meta->offset = offset;
  meta->dataCrc = 0;
  meta->status = CacheMeta::VersionStatus::Current;
  records_->add(std::move(meta))->writeData(file(POSTFIX_DATA_TMP), 0, buf, CACHE_DATA_SIZE, true);
}

bool CacheManager::update(uint64_t offset, const char* buf, uint64_t len) {
  const uint64_t block = alignment_to_cache_offset(offset);
  CacheMeta* meta = records_->get(block, false);
  if (meta == nullptr) return false;
  meta->writeData(file(POSTFIX_DATA_TMP), offset - block, buf, len, true);
  return true;
}

void CacheManager::save() {
  proto::readBuffer::cacheMeta message;
  auto addRecord = [&](const CacheMeta& meta) {
    auto* record = message.add_records();
    record->set_version_status(static_cast<uint32_t>(meta.status));
    record->set_offset(meta.offset);
    record->set_data_idx(meta.dataIdx);
    record->set_data_crc(meta.dataCrc);
  };
  for (const auto& meta : free_) addRecord(*meta);
  records_->forEach(addRecord);
  std::string payload;
  if (!message.SerializeToString(&payload)) TOLV_THROW(ex::Exception, "Failed to serialized cache metaBuff");

  char field[8];
  be::store64(field, version_);
  header_->set(kVersionAt, field, 8);
  be::store64(field, refVersion_);
  header_->set(kRefVersionAt, field, 8);
  be::store32(field, crc32(0, payload.data(), payload.size()));
  header_->set(kPayloadCrcAt, field, 4);

  const tolvkit::Path metaTmp = file(POSTFIX_META_TMP);
  {
    // Truncated: a longer leftover of an interrupted save would fail the payload CRC.
    tolvkit::ScopedFd out(metaTmp, O_WRONLY | O_CREAT | O_TRUNC, kCacheFileMode);
    out.write(header_->output(), IndexHeader::SIZE);
    out.write(payload.data(), payload.size());
  }
  forceRename(metaTmp, file(POSTFIX_META));

  const tolvkit::Path dataTmp = file(POSTFIX_DATA_TMP);
  const tolvkit::Path data = file(POSTFIX_DATA);
  std::vector<char> slot(CACHE_DATA_SIZE);
  records_->forEach([&](CacheMeta& meta) {
    if (meta.status != CacheMeta::VersionStatus::Current) return;
    if (meta.readData(dataTmp, 0, slot.data(), CACHE_DATA_SIZE, false)) {
      meta.writeData(data, 0, slot.data(), CACHE_DATA_SIZE, false);
    }
  });
  forceUnlink(dataTmp);
}

void CacheManager::drop() {
  header_ = std::make_unique<CacheMetaHeader>(CacheMetaHeader::HEADER_MAGIC, 0, 0);
  records_ = std::make_unique<CacheMetaLRU>();
  free_.clear();
  forceUnlink(file(POSTFIX_META));
  forceUnlink(file(POSTFIX_DATA));
}

}  // namespace DedupEngine
