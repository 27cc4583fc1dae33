/*
 * Stores encrypted data keys in numbered files and, beside each, a reference file that records
 * which bucket ranges use them. DataKeyWriter collects new keys, replacements for committed keys
 * and bucket ranges per file id, and flush() writes complete new versions of the touched files
 * under the write root, reading the old ones from the committed root. The reference file's header
 * holds the key count and the CRC of the key file, so the two files have to be replaced together.
 * The DataKeyTempFile that flush() returns then lists the written files and the moves that put
 * them in place.
 */
#include <tolvdedup-engine/repository/data_key.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/record_write.h>
#include <tolvdedup-engine/util/redundancy.h>

#include "repository/key_dir.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

constexpr size_t KEY_START_OFFSET = 20;
constexpr size_t KEY_CRC_OFFSET = 24;

tolvkit::Path dataKeyFile(const tolvkit::Path& root, uint64_t fileId, const char* extension) {
  return tolvkit::Path(root).join(DATAKEY_DIRNAME).join(std::to_string(fileId) + extension);
}

// Creates the key directory when needed, while dataKeyFile only composes the path. Use this one
// for a target that is about to be written or moved to.
tolvkit::Path prepareDataKeyFile(const tolvkit::Path& root, uint64_t fileId, const char* extension) {
  return makeKeyDir(root, tolvkit::Path(DATAKEY_DIRNAME)).join(std::to_string(fileId) + extension);
}

// Keys are copied into the file image with a fixed length, so a shorter string would be read past
// its end. The check is repeated outside the DataKeyInfo constructor because a moved-from object
// has an empty key.
void checkKeySize(const DataKeyInfo& key) {
  if (key.key.size() != ENC_DATA_KEY_SIZE) {
    TOLV_THROW(DedupException, "Error: key[%llu] size[%zu] is not [%zu]Byte", static_cast<unsigned long long>(key.id),
               key.key.size(), static_cast<size_t>(ENC_DATA_KEY_SIZE));
  }
}

// A reference-file writer whose file is owner-only before anything is written into it.
class ReferenceWrite : public RecordWriteAdv {
 public:
  ReferenceWrite(const tolvkit::Path& path, std::unique_ptr<RecordHeader> header)
      : RecordWriteAdv(path, std::move(header), DATAKEY_REFERENCE_COVERAGE) {
    if (::fchmod(file().getFd(), KEY_FILE_MODE) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to fchmod[%s]", path.posix_str().c_str());
    }
  }

  void put(const RangeRecord& record) {
    char bytes[8];
    be::store64(bytes, record.value);
    write(bytes, sizeof(bytes));
  }

  // [first, end) of one stream as records of at most 65535 buckets.
  void putRange(uint8_t stream, uint64_t first, uint64_t end) {
    // A record has 16 bits for the count, so longer ranges are cut: 0 to 70000 becomes (0, 65535)
    // and (65535, 4465). An empty range writes nothing.
    while (first < end) {
      const uint64_t count = std::min(end - first, DATAKEY_RANGE_MAX_COUNT);
      put(RangeRecord(stream, first, static_cast<uint16_t>(count)));
      first += count;
    }
  }
};

// Merges the committed records with the new ranges into one stream, which relies on both sides
// arriving in ascending order of stream and bucket.
void mergeReferences(const tolvkit::Path& committedRoot, uint64_t fileId, const KeyFileCtx& ctx,
                     ReferenceWrite& writer) {
  std::unique_ptr<DataKeyReferenceIterator> old;
  try {
    old = std::make_unique<DataKeyReferenceIterator>(committedRoot, fileId, OpenAction::Read, false);
  } catch (const ex::FileNotExist&) {
    // A missing reference file is normal only for a key file that is being created; old then stays
    // null and just the new ranges are written.
    if (!ctx.createNewFile) throw;
  }
  auto next = ctx.ranges.begin();
  while (next != ctx.ranges.end() && old && !old->isEnd()) {
    const RangeRecord added = *next;
    const RangeRecord kept(be::load64(old->data()));
    if (added.stream() < kept.stream()) {
      writer.put(added);
      ++next;
    } else if (added.stream() > kept.stream()) {
      writer.put(kept);
      old->advance();
    } else {
      const uint64_t keptEnd = kept.firstBucket() + kept.count();
      // Within a stream new ranges may only follow what is already recorded. With buckets 10 to 19
      // kept, keptEnd is 20, and an added range starting at 19 or lower is treated as corruption.
      if (added.firstBucket() < keptEnd) {
        TOLV_THROW(ex::DataCorrupt,
                   "invalid new record : stream %hhu, bucket %llu, count %hustream %hhu, bucket %llu, count %hu",
                   added.stream(), static_cast<unsigned long long>(added.firstBucket()), added.count(), kept.stream(),
                   static_cast<unsigned long long>(kept.firstBucket()), kept.count());
      }
      // Adjoining ranges are joined: kept 10 to 19 plus added 20 to 24 is written as one range of
      // 15 buckets. putRange splits the sum again if it exceeds what one record can count.
      if (added.firstBucket() == keptEnd) {
        writer.putRange(added.stream(), kept.firstBucket(), added.firstBucket() + added.count());
        ++next;
        old->advance();
      } else {
        // There is a gap between the two, so the kept record goes out unchanged and the added one
        // waits, since the next kept record may still come before it or adjoin it.
        writer.put(kept);
        old->advance();
      }
    }
  }
  // The loop above stops when one side runs out, so at most one of these two loops has anything
  // left to copy.
  for (; next != ctx.ranges.end(); ++next) writer.put(*next);
  for (; old && !old->isEnd(); old->advance()) writer.put(RangeRecord(be::load64(old->data())));
}

}  // namespace

tolvkit::Path get_key_path_by_file_id(const tolvkit::Path& root, uint64_t fileId) {
  return dataKeyFile(root, fileId, DATAKEY_EXTENSION);
}

tolvkit::Path get_header_path_by_file_id(const tolvkit::Path& root, uint64_t fileId) {
  return dataKeyFile(root, fileId, DATAKEY_REFERENCE_EXTENSION);
}

tolvkit::Path prepare_datakey_path_by_file_id(const tolvkit::Path& root, uint64_t fileId) {
  return prepareDataKeyFile(root, fileId, DATAKEY_EXTENSION);
}

tolvkit::Path prepare_datakey_header_path_by_file_id(const tolvkit::Path& root, uint64_t fileId) {
  return prepareDataKeyFile(root, fileId, DATAKEY_REFERENCE_EXTENSION);
}

// Packs 8 bits of stream, 40 bits of bucket and 16 bits of count, so comparing the values orders
// records by stream and then bucket. RangeRecord(1, 2, 3) is 0x0100000000020003. The stream is
// widened before the shift, because shifting an int by 56 is undefined, and bucket bits above the
// 40th are masked off.
RangeRecord::RangeRecord(uint8_t stream, uint64_t firstBucket, uint16_t count)
    : value(uint64_t{stream} << 56 | (firstBucket & 0xFFFFFFFFFFULL) << 16 | count) {}

// ---- header ----

DataKeyHeader::DataKeyHeader() : RecordN64Header(DATAKEY_MAGIC, 0, 0) {}

DataKeyHeader::DataKeyHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RecordN64Header(fd, DATAKEY_MAGIC, DefaultVersion(), action) {}

// The index of the next free key slot, which equals the number of keys in the key file. It also
// tells how many bytes the stored CRC covers, so the two fields must change together.
uint32_t DataKeyHeader::getKeyStartIndex() const { return be::load32(get(KEY_START_OFFSET)); }

void DataKeyHeader::setKeyStartIndex(uint32_t index) {
  char bytes[4];
  be::store32(bytes, index);
  set(KEY_START_OFFSET, bytes, sizeof(bytes));
}

uint32_t DataKeyHeader::getKeyCrc() const { return be::load32(get(KEY_CRC_OFFSET)); }

void DataKeyHeader::setKeyCrc(uint32_t crc) {
  char bytes[4];
  be::store32(bytes, crc);
  set(KEY_CRC_OFFSET, bytes, sizeof(bytes));
}

void DataKeyHeader::checkKeyCrc(uint32_t crc) const {
  if (crc != getKeyCrc()) TOLV_THROW(ex::DataCorrupt, "invalid datakey CRC[%u], original CRC[%u]", crc, getKeyCrc());
}

// ---- key info ----

DataKeyInfo::DataKeyInfo(uint64_t keyId, std::string bytes) : id(keyId), key(std::move(bytes)) {
  if (key.size() != ENC_DATA_KEY_SIZE)
    TOLV_THROW(DedupException, "Error: data key info size[%zu] is not 512B", key.size());
}

// The source string is cleared explicitly, because the standard leaves a moved-from string in an
// unspecified state. An emptied key is then recognised by the size checks.
DataKeyInfo::DataKeyInfo(DataKeyInfo&& other) noexcept : id(other.id), key(std::move(other.key)) { other.key.clear(); }

DataKeyInfo& DataKeyInfo::operator=(DataKeyInfo&& other) noexcept {
  id = other.id;
  key = std::move(other.key);
  other.key.clear();
  return *this;
}

// ---- reference iterator ----

DataKeyReferenceIterator::DataKeyReferenceIterator(const tolvkit::Path& root, uint64_t fileId, OpenAction action,
                                                   bool remote)
    : RecordIterator(get_header_path_by_file_id(root, fileId), remote,
                     [action](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
                       return std::make_unique<DataKeyHeader>(fd, action);
                     }) {}

DataKeyReferenceIterator::~DataKeyReferenceIterator() = default;

// ---- writer ----

void split_keys_to_file_group(std::map<uint64_t, KeyFileCtx>& files, const std::list<DataKeyInfo>& keys) {
  std::vector<std::list<DataKeyInfo>> groups;
  const DataKeyInfo* previous = nullptr;
  for (const DataKeyInfo& key : keys) {
    checkKeySize(key);
    if (previous != nullptr && key.id != previous->id + 1) {
      TOLV_THROW(DedupException, "Error: key id not continuous, key id[%llu], current key id[%llu]",
                 static_cast<unsigned long long>(key.id), static_cast<unsigned long long>(previous->id));
    }
    // Index 0 is the first slot of a key file, so reaching it begins the next group. The first key
    // opens a group whatever its index, which covers appending to a partly filled file.
    if (groups.empty() || get_key_index(key.id) == 0) groups.emplace_back();
    groups.back().push_back(key);
    previous = &key;
  }
  // Everything was checked before the map changes.
  for (auto& group : groups) {
    const uint64_t fileId = get_key_file_id(group.back().id);
    // Only a group that starts at slot 0 creates its file; any other first index means that the
    // file already has keys in front.
    const bool createNewFile = get_key_index(group.front().id) == 0;
    // An entry made earlier by addBucketReference is reused and keeps its ranges; only the key
    // list and the two flags are set here.
    KeyFileCtx& ctx = files[fileId];
    ctx.newKeys = std::move(group);
    ctx.hasKeyData = true;
    ctx.createNewFile = createNewFile;
  }
}

// Writes the new version of one reference file and, if keys changed, of its key file. Committed
// files are only read, so an exception on the way leaves them as they were.
DataKeyTmpContext update_key_range_record_and_data(const tolvkit::Path& committedRoot, const tolvkit::Path& writeRoot,
                                                   uint64_t fileId, const KeyFileCtx& ctx) {
  std::unique_ptr<DataKeyHeader> header;
  if (ctx.createNewFile) {
    header = std::make_unique<DataKeyHeader>();
  } else {
    tolvkit::ScopedFd committed(get_header_path_by_file_id(committedRoot, fileId), O_RDONLY);
    header = std::make_unique<DataKeyHeader>(committed, OpenAction::Read);
  }
  ReferenceWrite writer(prepare_datakey_header_path_by_file_id(writeRoot, fileId), std::move(header));
  mergeReferences(committedRoot, fileId, ctx, writer);

  // With nothing but ranges to add, the key file is not rewritten, and the header keeps the count
  // and CRC it was loaded with.
  if (!ctx.hasKeyData) {
    writer.flush();
    return {fileId, ctx.hasKeyData, ctx.createNewFile};
  }
  DataKeyHeader& head = writer.getHeader<DataKeyHeader>();
  const uint32_t start = head.getKeyStartIndex();
  // A replacement must hit a slot that is already filled. This also rejects replacements in a
  // newly created file, where no slot is filled yet.
  for (const DataKeyInfo& key : ctx.committedKeys) {
    if (get_key_index(key.id) >= start) {
      TOLV_THROW(DedupException, "key start index, expect [%u], current key id [%u], get_key_index(key.id)[%u] ", start,
                 static_cast<uint32_t>(key.id), get_key_index(key.id));
    }
  }
  uint32_t count = start;
  if (!ctx.newKeys.empty()) {
    const uint32_t first = get_key_index(ctx.newKeys.front().id);
    // New keys have to continue right after the last stored one, otherwise slots without a key
    // would remain. With start 5 and new keys in slots 5 to 7, count becomes 8.
    if (first != start) {
      TOLV_THROW(DedupException,
                 "key start index inconsistent, expect [%u], current first add [%u], newKeys counts[%zd]", start, first,
                 static_cast<ssize_t>(ctx.newKeys.size()));
    }
    count = get_key_index(ctx.newKeys.back().id) + 1;
    const size_t newDataSize = size_t{count} * ENC_DATA_KEY_SIZE;
    if (newDataSize < (size_t{start} + 1) * ENC_DATA_KEY_SIZE) {
      TOLV_THROW(DedupException, "invalid workflow: newDataSize[%zd], key index[%u]", static_cast<ssize_t>(newDataSize),
                 start);
    }
  }
  // Image of all key slots. The first start slots come from the committed file and the rest from
  // newKeys, so every slot is filled in the end.
  std::vector<char> keys(size_t{count} * ENC_DATA_KEY_SIZE, 0);
  if (!ctx.createNewFile) {
    tolvkit::ScopedFd committed(get_key_path_by_file_id(committedRoot, fileId), O_RDONLY);
    const size_t wanted = size_t{start} * ENC_DATA_KEY_SIZE;
    const size_t got = committed.read(keys.data(), wanted);
    if (got != wanted) {
      TOLV_THROW(ex::DataCorrupt, "failed to read data key file, fileId %zu, ret %zu", static_cast<size_t>(fileId),
                 got);
    }
    // Checked before replacements are copied in, because the stored CRC describes the old
    // contents, and only the first start keys of them.
    head.checkKeyCrc(crc32(0, keys.data(), wanted));
  }
  // The two lists cannot overwrite each other: committed keys lie below start and new keys at
  // start or above.
  for (const auto* list : {&ctx.newKeys, &ctx.committedKeys}) {
    for (const DataKeyInfo& key : *list) {
      checkKeySize(key);
      std::memcpy(keys.data() + size_t{get_key_index(key.id)} * ENC_DATA_KEY_SIZE, key.key.data(), ENC_DATA_KEY_SIZE);
    }
  }
  // Both fields are set before writer.flush(), so that the reference file is written with the
  // values matching the key file produced below.
  head.setKeyCrc(crc32(0, keys.data(), keys.size()));
  head.setKeyStartIndex(count);
  writer.flush();

  Redundancy redundancy(DATAKEY_TRAILER_COVERAGE);
  // The trailer is computed over the filled slots only, not over the unused space behind them.
  redundancy.scan(keys.data(), keys.size());
  const Redundancy::Trailer trailer = redundancy.flush();
  // O_EXCL makes an already existing file under the write root an error instead of overwriting it,
  // and the mode applies from the moment the file is created.
  tolvkit::ScopedFd out(prepare_datakey_path_by_file_id(writeRoot, fileId), O_WRONLY | O_CREAT | O_EXCL, KEY_FILE_MODE);
  out.write(keys.data(), keys.size());
  // The trailer has a fixed position whatever the number of keys. Seeking past the end of a partly
  // filled file leaves a gap that reads as zeros.
  out.lseek(static_cast<int64_t>(DATAKEY_FILE_DATA_SIZE), SEEK_SET);
  out.write(trailer.data.get(), trailer.size);
  out.fsync();
  return {fileId, ctx.hasKeyData, ctx.createNewFile};
}

DataKeyWriter::DataKeyWriter(tolvkit::Path committedRoot, tolvkit::Path writeRoot)
    : committedRoot_(std::move(committedRoot)), writeRoot_(std::move(writeRoot)) {}

void DataKeyWriter::addEncryptedKey(const std::list<DataKeyInfo>& keys) {
  if (keysAdded_) TOLV_THROW(DedupException, "invalid usage: addKey multiple times");
  // An empty list does not use up the single permitted call. Neither does a rejected one, since
  // the flag is set last and the split changes files_ only after its checks.
  if (keys.empty()) return;
  split_keys_to_file_group(files_, keys);
  keysAdded_ = true;
}

void DataKeyWriter::updateCommittedKey(const std::list<DataKeyInfo>& keys) {
  for (const DataKeyInfo& key : keys) {
    checkKeySize(key);
    const uint64_t fileId = get_key_file_id(key.id);
    auto found = files_.find(fileId);
    if (found == files_.end()) {
      KeyFileCtx ctx;
      ctx.committedKeys.push_back(key);
      ctx.hasKeyData = true;
      files_.emplace(fileId, std::move(ctx));
      continue;
    }
    // A file that is being created has no committed keys to replace. This catches the case where
    // addEncryptedKey ran first; in the other order the slot check in
    // update_key_range_record_and_data raises.
    if (found->second.createNewFile) {
      TOLV_THROW(DedupException,
                 "Error: error params for committed key file: key_id[%llu], fileId[%llu], createNewFile[%d]",
                 static_cast<unsigned long long>(key.id), static_cast<unsigned long long>(fileId), 1);
    }
    found->second.hasKeyData = true;
    found->second.committedKeys.push_back(key);
  }
}

// The end bucket is exclusive. Equal bounds add no range, but the file still gets an entry in
// files_, so flush() processes it too.
void DataKeyWriter::addBucketReference(uint64_t keyId, const std::tuple<uint8_t, uint64_t, uint64_t>& buckets) {
  const auto& [stream, first, end] = buckets;
  KeyFileCtx& ctx = files_[get_key_file_id(keyId)];
  if (end < first) {
    TOLV_THROW(ex::InvalidArgument, "Error bucket endId[%llu] > bucketId [%llu]", static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(first));
  }
  for (uint64_t at = first; at < end;) {
    const uint64_t count = std::min(end - at, DATAKEY_RANGE_MAX_COUNT);
    ctx.ranges.insert(RangeRecord(stream, at, static_cast<uint16_t>(count)));
    at += count;
  }
}

// Only ids and flags are handed on, not paths, so the caller has to pass the same two roots to the
// DataKeyTempFile methods.
DataKeyTempFile DataKeyWriter::flush() {
  std::list<DataKeyTmpContext> written;
  for (const auto& [fileId, ctx] : files_) {
    written.push_back(update_key_range_record_and_data(committedRoot_, writeRoot_, fileId, ctx));
  }
  return DataKeyTempFile(written);
}

// ---- commit lists ----

DataKeyTempFile::DataKeyTempFile(const std::list<DataKeyTmpContext>& files) : files_(files) {}

std::list<tolvkit::Path> DataKeyTempFile::getCommitFile(const tolvkit::Path& committedRoot,
                                                        const tolvkit::Path& writeRoot) const {
  std::list<tolvkit::Path> paths;
  for (const DataKeyTmpContext& file : files_) {
    // A file written as new must not meet a committed one with the same id; either of the pair
    // existing is enough to refuse.
    if (file.createNewFile && (get_header_path_by_file_id(committedRoot, file.fileId).exists() ||
                               get_key_path_by_file_id(committedRoot, file.fileId).exists())) {
      TOLV_THROW(DedupException, "Key file exists[%s]",
                 get_key_path_by_file_id(committedRoot, file.fileId).posix_str().c_str());
    }
    paths.push_back(get_header_path_by_file_id(writeRoot, file.fileId));
    if (file.hasKeyData) paths.push_back(get_key_path_by_file_id(writeRoot, file.fileId));
  }
  return paths;
}

void DataKeyTempFile::getFileMoved(const tolvkit::Path& committedRoot, const tolvkit::Path& writeRoot,
                                   std::list<FileMoved>& out) const {
  for (const DataKeyTmpContext& file : files_) {
    // Files created here use the safe action and updated ones the forced action, since an update
    // has to replace the committed file of the same name.
    const MoveFile::ACTION action = file.createNewFile ? MoveFile::SAFE_RENAME : MoveFile::FORCE_RENAME;
    // The source path is only composed, while the prepare function for the target also creates the
    // committed key directory, so calling this method already touches the committed root.
    out.push_back(FileMoved{get_header_path_by_file_id(writeRoot, file.fileId).posix_str(),
                            prepare_datakey_header_path_by_file_id(committedRoot, file.fileId).posix_str(), action,
                            true});
    if (file.hasKeyData) {
      out.push_back(FileMoved{get_key_path_by_file_id(writeRoot, file.fileId).posix_str(),
                              prepare_datakey_path_by_file_id(committedRoot, file.fileId).posix_str(), action, true});
    }
  }
}

}  // namespace DedupEngine
