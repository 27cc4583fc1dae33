// Readers of the data-key files (data_key.h): a usable data key for a key id, wrapped
// keys checked against their reference header, and the bucket ranges of a key file.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/data_key.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

class DecryptKey;

// Unwraps data keys with the repository's RSA private key (PEM, in guarded memory).
// Keeps one key file mapped and the last 64 unwrapped keys. Not locked: one reader
// belongs to one thread.
class DataKeyReader {
 public:
  // DedupException "invalid parameter: private key should not be null" for none.
  DataKeyReader(tolvkit::Path root, std::shared_ptr<DecryptKey> privateKey);
  ~DataKeyReader();
  DataKeyReader(const DataKeyReader&) = delete;
  DataKeyReader& operator=(const DataKeyReader&) = delete;

  // The 32-byte data key of `keyId`, owned by the reader's cache: valid until 64 other
  // keys were fetched after it or the reader goes. A slot never written fails in the
  // unwrapping (CryptoFail).
  const DecryptKey* getKey(uint64_t keyId);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands out wrapped keys, each key file checked against the key CRC of its reference
// header, caching 5 key files and 128 keys. A remote reader reads the repository in the
// object store and retries while its two files disagree. Every lookup holds the
// reader's lock, pauses between remote attempts included.
class EncDataKeyReader {
 public:
  EncDataKeyReader(tolvkit::Path root, bool remote);
  ~EncDataKeyReader();
  EncDataKeyReader(const EncDataKeyReader&) = delete;
  EncDataKeyReader& operator=(const EncDataKeyReader&) = delete;

  // The keys in request order. InvalidArgument "data key id duplicate" for a repeated
  // id. A key beyond the key start index: DataNotExist "Key id not found[..]" locally;
  // remotely five attempts with exponential pauses, then DedupException "Error: retry
  // reach Max[5], ...". A DataCorrupt key file is retried the same way when remote.
  std::list<DataKeyInfo> getEncKeys(const std::list<uint64_t>& keyIds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first k * 512 bytes of a key file after checking them against the key CRC of the
// reference header, and k. DedupException "start index should not be 0, ..." for k = 0;
// DataCorrupt for a short read or a CRC mismatch.
std::pair<std::unique_ptr<char[]>, uint32_t> get_crc_checked_datakey(tolvkit::ScopedFd& referenceFd,
                                                                     tolvkit::ScopedFd& keyFd, uint64_t keyId,
                                                                     uint64_t fileId);

// Copies the wrapped key of `keyId` from root/data_key into `out`, after the CRC check.
// DataNotExist "Key id not found[..]" when its slot is at or beyond the key start index.
void getEncryptedDataKey(const tolvkit::Path& root, uint64_t keyId, unsigned char (&out)[ENC_DATA_KEY_SIZE]);

// The records of a reference file in file order.
std::list<RangeRecord> getRangeRecords(const tolvkit::Path& root, uint64_t fileId, bool remote);

// Whether a bucket was written under the keys of a key file. Loads each reference file
// once; thread-safe.
class DataKeyRef {
 public:
  // `root` holds "data_key".
  explicit DataKeyRef(tolvkit::Path root);
  ~DataKeyRef();
  DataKeyRef(const DataKeyRef&) = delete;
  DataKeyRef& operator=(const DataKeyRef&) = delete;

  // `position` = stream << 40 | bucket id.
  bool include(uint64_t keyId, uint64_t position);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
