/*
 * Reads data keys and the bucket ranges recorded for them from numbered pairs of reference file
 * and key file. The wrapped-key paths take the key start index k from the reference header, read k
 * slots of the key file and check their CRC before a slot is handed out. DataKeyReader instead
 * maps a key file, unwraps single slots with the private key and keeps the plain keys.
 * EncDataKeyReader returns keys still wrapped and, for a remote repository, fetches a pair again
 * when it is corrupt or too short for the key asked for. DataKeyRef answers from ranges it loads
 * once per file.
 */
#include <tolvdedup-engine/repository/data_key_reader.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/log/log.h>
#include <tolvkit/pool/critical_section.h>
#include <tolvkit/pool/job_queue.h>
#include <tolvkit/remote_file/remote_downloader.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/scoped_resource/scoped_mmap.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/retry.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

// Counts the first try as well, so a remote lookup backs off at most four times.
constexpr unsigned KEY_FILE_ATTEMPTS = 5;
constexpr size_t KEY_CACHE_SIZE = 64;
// A full key file is 128 slots of 512 bytes, so five cached files hold at most 320 KiB of wrapped
// keys.
constexpr size_t ENC_FILE_CACHE_SIZE = 5;
constexpr size_t ENC_KEY_CACHE_SIZE = 128;

// Reads the first k * 512 bytes of a key file; returns them and the bytes actually read
// (fewer only when the file is short, and then no array). The start index comes from a
// file, so it is held to the slots of a key file and to the key file's length before
// anything is allocated.
std::pair<std::unique_ptr<char[]>, size_t> readKeyBytes(tolvkit::ScopedFd& keyFd, uint32_t start) {
  // The index is a count of used slots, so 128 itself is valid and means a full file; 129 is the
  // first value refused.
  if (start > DATAKEY_SLOTS) {
    TOLV_THROW(ex::DataCorrupt, "key start index [%u] beyond the [%u] slots of [%s]", start, DATAKEY_SLOTS,
               keyFd.getPath().posix_str().c_str());
  }
  const size_t wanted = size_t{start} * ENC_DATA_KEY_SIZE;
  // A negative size is raised to 0 first; cast directly it would become a huge number and pass the
  // length test below.
  const auto size = static_cast<uint64_t>(std::max<int64_t>(keyFd.getSize(), 0));
  // With k = 100 and a file of 2048 bytes, 51200 are wanted and the result is null with 2048.
  // Callers must compare the count with k * 512 before they touch the array.
  if (size < wanted) return {nullptr, static_cast<size_t>(size)};
  std::unique_ptr<char[]> bytes(new char[std::max<size_t>(wanted, 1)]());
  const size_t got = keyFd.pread(bytes.get(), wanted, 0);
  return {std::move(bytes), got};
}

// The refresh flag matters only for remote files; a local open reads whatever is on disk.
std::unique_ptr<tolvkit::ScopedFd> openKeyFile(const tolvkit::Path& path, bool remote, bool refresh) {
  if (remote) return std::make_unique<tolvkit::ScopedRemoteFile>(path, refresh, REMOTE_RETRIES);
  return std::make_unique<tolvkit::ScopedFd>(path, O_RDONLY);
}

}  // namespace

// Returns the k checked slots together with k, which the caller needs to tell used slots from the
// rest. The key and file ids serve only the error messages.
std::pair<std::unique_ptr<char[]>, uint32_t> get_crc_checked_datakey(tolvkit::ScopedFd& referenceFd,
                                                                     tolvkit::ScopedFd& keyFd, uint64_t keyId,
                                                                     uint64_t fileId) {
  const DataKeyHeader header(referenceFd, OpenAction::Read);
  const uint32_t start = header.getKeyStartIndex();
  if (start == 0) {
    TOLV_THROW(DedupException, "start index should not be 0, keyid %zu, fileId %llu", static_cast<size_t>(keyId),
               static_cast<unsigned long long>(fileId));
  }
  auto [bytes, got] = readKeyBytes(keyFd, start);
  const size_t wanted = size_t{start} * ENC_DATA_KEY_SIZE;
  if (got != wanted) {
    TOLV_THROW(ex::DataCorrupt, "failed to read datakey data, keyid %zu, file id %llu, ret %zu",
               static_cast<size_t>(keyId), static_cast<unsigned long long>(fileId), got);
  }
  // Has to follow the length test, because the CRC runs over all wanted bytes and a short file
  // comes back without an array.
  header.checkKeyCrc(crc32(0, bytes.get(), wanted));
  return {std::move(bytes), start};
}

// Caches nothing: each call opens both files and checks all k slots, even for one key. The output
// is written only by the last statement, so it is untouched when anything throws.
void getEncryptedDataKey(const tolvkit::Path& root, uint64_t keyId, unsigned char (&out)[ENC_DATA_KEY_SIZE]) {
  const uint64_t fileId = get_key_file_id(keyId);
  tolvkit::ScopedFd referenceFd(get_header_path_by_file_id(root, fileId), O_RDONLY);
  tolvkit::ScopedFd keyFd(get_key_path_by_file_id(root, fileId), O_RDONLY);
  const DataKeyHeader header(referenceFd, OpenAction::Read);
  const uint32_t start = header.getKeyStartIndex();
  if (start == 0) TOLV_THROW(DedupException, "start index should not be 0, keyid %zu", static_cast<size_t>(keyId));
  // Only the k slots in use were read and checked; a later slot holds no key.
  const uint32_t slot = get_key_index(keyId);
  // Tested before the key file is read, so an absent key costs only the header. With k = 4, slot 3
  // is the last one accepted.
  if (slot >= start)
    TOLV_THROW(ex::DedupEngine::DataNotExist, "Key id not found[%llu]", static_cast<unsigned long long>(keyId));
  auto [bytes, got] = readKeyBytes(keyFd, start);
  const size_t wanted = size_t{start} * ENC_DATA_KEY_SIZE;
  if (got != wanted) {
    TOLV_THROW(ex::DataCorrupt, "failed to read datakey data, keyid %zu, ret %zu", static_cast<size_t>(keyId), got);
  }
  header.checkKeyCrc(crc32(0, bytes.get(), wanted));
  std::memcpy(out, bytes.get() + size_t{slot} * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE);
}

// Each record is one big-endian 64-bit word, returned in file order; a file without records gives
// an empty list.
std::list<RangeRecord> getRangeRecords(const tolvkit::Path& root, uint64_t fileId, bool remote) {
  std::list<RangeRecord> records;
  for (DataKeyReferenceIterator it(root, fileId, OpenAction::Read, remote); !it.isEnd(); it.advance()) {
    records.emplace_back(be::load64(it.data()));
  }
  return records;
}

// ---- DataKeyReader ----

struct DataKeyReader::Impl {
  tolvkit::Path root;
  std::shared_ptr<DecryptKey> privateKey;
  // At most one key file is mapped at a time. This and the path below change together, as the path
  // tells whether the mapping can be reused.
  std::unique_ptr<tolvkit::ScopedMmap> mapped;
  tolvkit::Path mappedPath;
  tolvkit::LRUCache<uint64_t, std::unique_ptr<DecryptKey>, KEY_CACHE_SIZE> keys;
};

DataKeyReader::DataKeyReader(tolvkit::Path root, std::shared_ptr<DecryptKey> privateKey)
    : impl_(std::make_unique<Impl>()) {
  // Refused here so that getKey can use the private key without a null check.
  if (!privateKey) TOLV_THROW(DedupException, "invalid parameter: private key should not be null");
  impl_->root = std::move(root);
  impl_->privateKey = std::move(privateKey);
}

DataKeyReader::~DataKeyReader() = default;

// The returned pointer belongs to the key cache and is good only while that entry stays there;
// after 64 other keys it may be gone. Callers must not delete it or keep it for long.
const DecryptKey* DataKeyReader::getKey(uint64_t keyId) {
  Impl& d = *impl_;
  if (auto* hit = d.keys.get(keyId)) return hit->get();
  const tolvkit::Path path = get_key_path_by_file_id(Repository::getRepoEncryptPath(d.root), get_key_file_id(keyId));
  if (!d.mapped || d.mappedPath.posix_str() != path.posix_str()) {
    // The trailer starts at 65536, so every key file is at least that long.
    auto fresh = std::make_unique<tolvkit::ScopedMmap>(path, 0, DATAKEY_FILE_DATA_SIZE, PROT_READ, MAP_PRIVATE, false,
                                                       std::nullopt);
    // Replaced only once the new mapping exists, so a missing file throws and leaves the previous
    // mapping and its path usable.
    d.mapped = std::move(fresh);
    d.mappedPath = path;
  }
  // Key 200 lies in file 1 at slot 72, that is at byte 36864 of the mapping.
  const std::string wrapped(
      static_cast<const char*>(d.mapped->cget()) + size_t{get_key_index(keyId)} * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE);
  std::string pem(reinterpret_cast<const char*>(d.privateKey->key()), d.privateKey->keySize());
  // Declared after the string it takes, so it is destroyed first, also when unwrapping throws,
  // while the string still exists.
  const ScopedWipe wipePem(pem);
  std::string plain = RSADecrypt(wrapped, pem, false);
  const ScopedWipe wipePlain(plain);
  return d.keys.set(keyId, std::make_unique<DecryptKey>(plain))->get();
}

// ---- EncDataKeyReader ----

struct EncDataKeyReader::Impl {
  // Holds the first start slots of one file, CRC checked. Only slots below start may be read from
  // bytes.
  struct KeyFile {
    std::unique_ptr<char[]> bytes;
    uint32_t start = 0;
  };

  tolvkit::Path root;
  bool remote = false;
  // Guards both caches. It is taken in getEncKeys, and update and remember rely on it being held.
  tolvkit::CriticalSection section;
  tolvkit::LRUCache<uint64_t, KeyFile, ENC_FILE_CACHE_SIZE> files;
  tolvkit::LRUCache<uint64_t, DataKeyInfo, ENC_KEY_CACHE_SIZE> keys;

  // The caller must have checked that the slot is below file.start. The key is copied out, so the
  // result outlives the eviction or replacement of the file's buffer.
  DataKeyInfo remember(uint64_t id, const KeyFile& file) {
    DataKeyInfo info(id,
                     std::string(file.bytes.get() + size_t{get_key_index(id)} * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE));
    keys.set(id, DataKeyInfo(info));
    return info;
  }

  // Also backs off for a time derived from the attempt number, so it is called only when another
  // attempt will follow.
  void logRetry(unsigned attempt, uint64_t fileId, uint64_t id) {
    TOLV_LOG_ERROR("retry[%u] to updated header&key file [%llu], requested key id [%llu]", attempt,
                   static_cast<unsigned long long>(fileId), static_cast<unsigned long long>(id));
    tolvkit::retryBackOff(tolvkit::exponential_retry_seconds(attempt));
  }

  DataKeyInfo update(uint64_t id);
};

namespace {

// Forgets the cached copies of a key file pair found corrupt, so the next attempt fetches them.
void dropLocalCopies(const tolvkit::Path& dir, uint64_t fileId) {
  // Both files go, since a CRC mismatch does not tell which of the two is stale. A failed discard
  // is only logged: the caller is handling DataCorrupt and may still have to rethrow it.
  for (const tolvkit::Path& path : {get_header_path_by_file_id(dir, fileId), get_key_path_by_file_id(dir, fileId)}) {
    try {
      tolvkit::ScopedRemoteFile::getDownloader(path)->discardLocal(path);
    } catch (const ex::Exception& e) {
      TOLV_LOG_WARN("failed to drop the local copy of [%s]: %s", path.posix_str().c_str(), e.what());
    }
  }
}

}  // namespace

// Looks in the key cache, then the file cache, then the files themselves. A cached file without
// the slot is not final, as keys may have been added since it was read.
DataKeyInfo EncDataKeyReader::Impl::update(uint64_t id) {
  if (const DataKeyInfo* hit = keys.get(id)) return *hit;
  const uint64_t fileId = get_key_file_id(id);
  const uint32_t slot = get_key_index(id);
  if (const KeyFile* file = files.get(fileId); file != nullptr && slot < file->start) return remember(id, *file);
  const tolvkit::Path dir = Repository::getRepoEncryptPath(root);
  for (unsigned attempt = 0; attempt < KEY_FILE_ATTEMPTS; ++attempt) {
    uint32_t start = 0;
    try {
      // A retry always looks for a newer object: re-reading the copy that just failed
      // cannot succeed.
      const bool refresh = files.get(fileId) != nullptr || attempt > 0;
      const auto referenceFd = openKeyFile(get_header_path_by_file_id(dir, fileId), remote, refresh);
      const auto keyFd = openKeyFile(get_key_path_by_file_id(dir, fileId), remote, refresh);
      auto [bytes, k] = get_crc_checked_datakey(*referenceFd, *keyFd, id, fileId);
      start = k;
      // Reached only after the CRC check, so a failed read leaves the earlier cached file in
      // place.
      if (KeyFile* cached = files.get(fileId)) {
        cached->bytes = std::move(bytes);
        cached->start = k;
      } else {
        files.set(fileId, KeyFile{std::move(bytes), k});
      }
    } catch (const ex::DataCorrupt&) {
      // A local file has no other copy to fetch, so corruption is final there. Exceptions of other
      // types are not retried in either case.
      if (!remote) throw;
      dropLocalCopies(dir, fileId);
      if (attempt + 1 == KEY_FILE_ATTEMPTS) {
        TOLV_LOG_ERROR("Error: retry reach Max[%u], DataCorrupt key id [%llu]", KEY_FILE_ATTEMPTS,
                       static_cast<unsigned long long>(id));
        throw;
      }
      logRetry(attempt, fileId, id);
      continue;
    }
    // The cache entry exists here, because this attempt has just stored it.
    if (slot < start) return remember(id, *files.get(fileId));
    if (!remote) {
      TOLV_THROW(ex::DedupEngine::DataNotExist, "Key id not found[%llu]", static_cast<unsigned long long>(id));
    }
    if (attempt + 1 == KEY_FILE_ATTEMPTS) {
      TOLV_THROW(DedupException,
                 "Error: retry reach Max[%u], requested key id[%llu] index[%llu] >= headerKeyStartIdx[%u]",
                 KEY_FILE_ATTEMPTS, static_cast<unsigned long long>(id), static_cast<unsigned long long>(slot), start);
    }
    // The reference file may be newer than the cached copy of the key file, or the other way round.
    logRetry(attempt, fileId, id);
  }
  // Not reached with a nonzero attempt count, since the last attempt returns or throws.
  TOLV_THROW(DedupException, "Invalid workflow key id[%llu]", static_cast<unsigned long long>(id));
}

EncDataKeyReader::EncDataKeyReader(tolvkit::Path root, bool remote) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->remote = remote;
}

EncDataKeyReader::~EncDataKeyReader() = default;

std::list<DataKeyInfo> EncDataKeyReader::getEncKeys(const std::list<uint64_t>& keyIds) {
  // The ids {7, 9, 7} make a set of two against a list of three and are refused before any file is
  // opened. An empty list passes and gives an empty result.
  if (std::set<uint64_t>(keyIds.begin(), keyIds.end()).size() < keyIds.size()) {
    TOLV_THROW(ex::InvalidArgument, "data key id duplicate");
  }
  std::list<DataKeyInfo> result;
  for (const uint64_t id : keyIds) {
    // Taken anew for each id, so other threads can get in between two keys, but held through all
    // retries of one. Results keep the order of the request.
    const tolvkit::CriticalSection::Guard guard(tolvkit::CriticalSection::EXCLUSIVE, tolvkit::kWaitForever,
                                                impl_->section, nullptr);
    result.push_back(impl_->update(id));
  }
  return result;
}

// ---- DataKeyRef ----

struct DataKeyRef::Impl {
  struct Range {
    uint64_t start;  // stream << 40 | first bucket
    uint16_t count;
  };

  tolvkit::Path root;
  // Entries are never dropped or reloaded, so later changes to a reference file are not seen by
  // this object.
  std::map<uint64_t, std::vector<Range>> files;
  std::mutex mutex;

  // Needs the mutex held. If reading throws, nothing is stored and the next call tries again; the
  // returned reference stays valid because map nodes do not move.
  const std::vector<Range>& load(uint64_t fileId) {
    if (auto found = files.find(fileId); found != files.end()) return found->second;
    std::vector<Range> ranges;
    for (const RangeRecord& record : getRangeRecords(root, fileId, false)) {
      // The low 16 bits of a record hold the count; shifting them out leaves stream and first
      // bucket in the form that include compares with.
      ranges.push_back(Range{record.value >> 16, record.count()});
    }
    const auto [slot, inserted] = files.emplace(fileId, std::move(ranges));
    if (!inserted) {
      TOLV_THROW(DedupException, "Invalid workflow keyFileID[%llu]", static_cast<unsigned long long>(fileId));
    }
    return slot->second;
  }
};

DataKeyRef::DataKeyRef(tolvkit::Path root) : impl_(std::make_unique<Impl>()) { impl_->root = std::move(root); }

DataKeyRef::~DataKeyRef() = default;

bool DataKeyRef::include(uint64_t keyId, uint64_t position) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto& ranges = impl_->load(get_key_file_id(keyId));
  // The binary search needs ranges in ascending order without overlap. It finds the first range
  // ending after the position: for buckets 100 to 104, start 100 plus count 5 gives 105, so 104
  // stops here and 105 moves on.
  const auto found = std::partition_point(ranges.begin(), ranges.end(), [position](const Impl::Range& range) {
    return range.start + range.count <= position;
  });
  // The range found may begin after the position, as for 99 before a range at 100, so its start is
  // tested too.
  return found != ranges.end() && found->start <= position && position < found->start + found->count;
}

}  // namespace DedupEngine
