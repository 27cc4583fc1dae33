// Data-key files: the wrapped (RSA, 512-byte) stream data keys of a repository, 128
// per key file, and beside each key file its reference file listing the bucket ranges
// written under its keys.
//
// Key id k lives in key file k >> 7, slot k & 127. Under a root (the repository's
// "encrypt" directory for committed files):
//   data_key/<n>.dky   slot s at s * 512 for the k slots in use, a hole up to 65536,
//                      then the redundancy trailer (block 4096) of the k * 512 key bytes
//   data_key/<n>.drf   record file "dTkY" 0.0: record count u64 @8, record CRC u32 @16,
//                      key start index k u32 @20 (slots in use), CRC-32 of the k * 512
//                      key bytes u32 @24; 8-byte records from 64, redundancy trailer
//                      (block 512)
// A record, as one big-endian u64 v: stream v >> 56, first bucket (v >> 16) & (2^40 - 1),
// bucket count v & 0xFFFF. Records of a file are in ascending order of v.
//
// Key files are owner-only (0600, directory 0700). The writer side produces new
// versions in a write root and the moves that install them; a committed file is never
// changed in place. Writers and iterators belong to one thread and take no locks.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repository.h>  // DATAKEY_DIRNAME
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/record_iterator.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

inline constexpr char DATAKEY_MAGIC[4] = {'d', 'T', 'k', 'Y'};
inline constexpr char DATAKEY_EXTENSION[] = ".dky";
inline constexpr char DATAKEY_REFERENCE_EXTENSION[] = ".drf";
inline constexpr uint32_t DATAKEY_SLOTS = 128;
// Key bytes of a full key file; the trailer always starts here.
inline constexpr uint64_t DATAKEY_FILE_DATA_SIZE = DATAKEY_SLOTS * ENC_DATA_KEY_SIZE;
inline constexpr uint32_t DATAKEY_TRAILER_COVERAGE = 4096;
inline constexpr uint32_t DATAKEY_REFERENCE_COVERAGE = 512;
// Buckets one reference record can cover.
inline constexpr uint64_t DATAKEY_RANGE_MAX_COUNT = 65535;

inline uint64_t get_key_file_id(uint64_t keyId) { return keyId >> 7; }
inline uint64_t getEncryptKeyFileId(uint64_t keyId) { return keyId >> 7; }
inline uint32_t get_key_index(uint64_t keyId) { return static_cast<uint32_t>(keyId & (DATAKEY_SLOTS - 1)); }

tolvkit::Path get_key_path_by_file_id(const tolvkit::Path& root, uint64_t fileId);
tolvkit::Path get_header_path_by_file_id(const tolvkit::Path& root, uint64_t fileId);
// The same paths after creating root/data_key (owner-only).
tolvkit::Path prepare_datakey_path_by_file_id(const tolvkit::Path& root, uint64_t fileId);
tolvkit::Path prepare_datakey_header_path_by_file_id(const tolvkit::Path& root, uint64_t fileId);

// One reference record.
struct RangeRecord {
  uint64_t value = 0;

  RangeRecord() = default;
  explicit RangeRecord(uint64_t v) : value(v) {}
  // `count` is at most DATAKEY_RANGE_MAX_COUNT; the bucket id keeps its low 40 bits.
  RangeRecord(uint8_t stream, uint64_t firstBucket, uint16_t count);

  uint8_t stream() const { return static_cast<uint8_t>(value >> 56); }
  uint64_t firstBucket() const { return (value >> 16) & 0xFFFFFFFFFFULL; }
  uint16_t count() const { return static_cast<uint16_t>(value); }

  auto operator<=>(const RangeRecord&) const = default;
};

// The reference-file header.
class DataKeyHeader : public RecordN64Header {
 public:
  DataKeyHeader();  // "dTkY" 0.0, everything else zero
  // Reads and validates the header at the descriptor's position (default version policy).
  DataKeyHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint32_t getRecordLength() const override { return 8; }

  uint32_t getKeyStartIndex() const;
  void setKeyStartIndex(uint32_t index);
  uint32_t getKeyCrc() const;
  void setKeyCrc(uint32_t crc);
  // DataCorrupt "invalid datakey CRC[crc], original CRC[stored]" when they differ.
  void checkKeyCrc(uint32_t crc) const;
};

// One wrapped data key.
struct DataKeyInfo {
  uint64_t id = 0;
  std::string key;

  // DedupException "Error: data key info size[..] is not 512B" for another length.
  DataKeyInfo(uint64_t id, std::string bytes);
  DataKeyInfo(const DataKeyInfo&) = default;
  DataKeyInfo& operator=(const DataKeyInfo&) = default;
  // The source is left without bytes.
  DataKeyInfo(DataKeyInfo&& other) noexcept;
  DataKeyInfo& operator=(DataKeyInfo&& other) noexcept;

  bool operator==(const DataKeyInfo& other) const { return id == other.id && key == other.key; }
};

// What one flush does to one key file.
struct KeyFileCtx {
  std::list<DataKeyInfo> newKeys;        // appended from the key start index on
  std::list<DataKeyInfo> committedKeys;  // replace slots in use
  std::set<RangeRecord> ranges;          // merged into the reference file
  bool hasKeyData = false;               // the key file is rewritten
  bool createNewFile = false;            // the key file does not exist yet
};

// One key file written by a flush.
struct DataKeyTmpContext {
  uint64_t fileId = 0;
  bool hasKeyData = false;
  bool createNewFile = false;
};

// The records of a reference file, validated as a DataKeyHeader file.
class DataKeyReferenceIterator : public RecordIterator {
 public:
  // FileNotExist for a missing local file; remote files open through the remote-file cache.
  DataKeyReferenceIterator(const tolvkit::Path& root, uint64_t fileId, OpenAction action, bool remote);
  ~DataKeyReferenceIterator() override;
};

// The files one flush wrote, for the commit.
class DataKeyTempFile {
 public:
  explicit DataKeyTempFile(const std::list<DataKeyTmpContext>& files);

  // The written paths in the write root: each .drf, and the .dky when it was rewritten.
  // DedupException "Key file exists[<committed .dky>]" for a new key file whose .drf or
  // .dky already exists in the committed root.
  std::list<tolvkit::Path> getCommitFile(const tolvkit::Path& committedRoot, const tolvkit::Path& writeRoot) const;
  // Appends the moves into the committed root: a safe rename for a new key file, a
  // forced one otherwise.
  void getFileMoved(const tolvkit::Path& committedRoot, const tolvkit::Path& writeRoot,
                    std::list<FileMoved>& out) const;

  const std::list<DataKeyTmpContext>& files() const { return files_; }

 private:
  std::list<DataKeyTmpContext> files_;
};

// Registers new keys, replaced keys and bucket ranges, then writes new versions of every
// affected key file under the write root in one flush.
class DataKeyWriter {
 public:
  DataKeyWriter(tolvkit::Path committedRoot, tolvkit::Path writeRoot);

  // Consecutive ids, 512 bytes each, split by key file. Once per writer (DedupException
  // "invalid usage: addKey multiple times"); an empty list does not count.
  void addEncryptedKey(const std::list<DataKeyInfo>& keys);
  // Replacements for slots in use.
  void updateCommittedKey(const std::list<DataKeyInfo>& keys);
  // Buckets [first, end) of the stream were written under key `keyId`.
  void addBucketReference(uint64_t keyId, const std::tuple<uint8_t, uint64_t, uint64_t>& buckets);
  // Writes every registered key file, in ascending file id.
  DataKeyTempFile flush();

  const std::map<uint64_t, KeyFileCtx>& contexts() const { return files_; }

 private:
  tolvkit::Path committedRoot_;
  tolvkit::Path writeRoot_;
  std::map<uint64_t, KeyFileCtx> files_;
  bool keysAdded_ = false;
};

// The grouping step of addEncryptedKey.
void split_keys_to_file_group(std::map<uint64_t, KeyFileCtx>& files, const std::list<DataKeyInfo>& keys);
// The flush of one key file; returns what was written.
DataKeyTmpContext update_key_range_record_and_data(const tolvkit::Path& committedRoot, const tolvkit::Path& writeRoot,
                                                   uint64_t fileId, const KeyFileCtx& ctx);

}  // namespace DedupEngine
