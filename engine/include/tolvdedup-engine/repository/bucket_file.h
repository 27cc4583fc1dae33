// Bucket data files: up to 8192 chunks of one pool in one file "<bucket id>.buk" under
// the layered pool directory, with a parity block over the stored chunk bytes.
//
// Layout (big-endian), H = 16384 when compressed, else 4096:
//   0..63    header "bFiL" 1.0: mode flags u32 @8, chunk count u32 @12, CRC-32 of the size
//            table u32 @16 (0 uncompressed), data-key id u64 @20, CompressType u8 @28
//   64..     compressed only: the chunk size table, ceil(15n / 8) bytes; zeros up to H
//   H..      chunk data: chunk i after the stored bytes of chunks 0..i-1
//   ..       parity: 32 slots, chunk i XORed into slot i mod 32; each slot as long as the
//            longest chunk XORed into it, empty slots omitted
//   ..end    compressed only: the redundancy trailer (block 256) of the size table
//
// Chunk i is encrypted with AES-256-CTR from the counter block getInitialVector(its
// address). Files are written through the checksummed file layer: the body first, the
// header region last, segment checksums kept in extended attributes.
//
// A writer belongs to one thread; a reader is immutable after construction and each
// read is one positional read, so readers may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/index_header.h>

namespace tolvkit {
class ScopedFd;
class ScopedChecksumFdWithHeader;
}  // namespace tolvkit

namespace DedupEngine {

class BucketSet;
class ChunkSizeKeeper;
class SizeStore;

inline constexpr char BUCKET_FILE_MAGIC[4] = {'b', 'F', 'i', 'L'};
inline constexpr char BUCKET_FILE_EXTENSION[] = ".buk";
inline constexpr uint32_t BUCKET_MODE_COMPRESS = 0x01;
inline constexpr uint32_t BUCKET_MODE_ENCRYPT = 0x08;
inline constexpr uint32_t BUCKET_MODE_REQUIRED = 0x40;
inline constexpr uint32_t BUCKET_CHUNK_SIZE = 4096;
inline constexpr uint32_t BUCKET_COMPRESSED_HEADER_SIZE = 16384;
inline constexpr uint32_t BUCKET_PLAIN_HEADER_SIZE = 4096;
inline constexpr uint32_t BUCKET_PARITY_SLOTS = 32;
inline constexpr uint32_t BUCKET_SIZE_TABLE_COVERAGE = 256;
inline constexpr uint64_t NO_DATA_KEY_ID = UINT64_MAX;
inline constexpr uint64_t NO_SEQUENCE_ID = UINT64_MAX;

// Version 1.0; a major other than 1 is refused.
class BucketFileVersion : public IndexVersion {
 public:
  // InvalidArgument "Invald bucket major branch[..]" for another major.
  uint16_t _codeMajor() const override { return 1; }
  uint16_t _codeMinor(uint16_t major) const override;
};

class BucketFileHeader : public IndexHeader {
 public:
  BucketFileHeader(uint16_t major, uint32_t flags, uint32_t count, CompressType type, uint32_t tableCrc,
                   uint64_t keyId);
  BucketFileHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint32_t getFlags() const;
  uint32_t getChunkCount() const;
  uint32_t getTableCrc() const;
  uint64_t getKeyId() const;
  CompressType getCompressType() const;
};

// Parity of a bucket's chunks: 32 slots of 4096 bytes and their lengths.
class ParityStore {
 public:
  ParityStore();
  ~ParityStore();

  // XORs `length` bytes into slot index mod 32; InvalidArgument "Invalid chunk size[..]"
  // above 4096 bytes.
  void add(uint16_t index, const char* data, size_t length);
  // The parity block: each slot's bytes up to its length, slots in order.
  std::pair<std::unique_ptr<char[]>, size_t> flush() const;

 private:
  std::unique_ptr<char[]> slots_;
  uint64_t lengths_[BUCKET_PARITY_SLOTS] = {};
};

// {pool dir}/{layers}/{bucket id}.buk; prepareBucketFilePath creates the directories.
tolvkit::Path getBucketFilePath(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId);
tolvkit::Path prepareBucketFilePath(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId);

// The counter block of a chunk: its packed address, big-endian, twice.
void getInitialVector(const ChunkAddress& address, unsigned char (&iv)[16]);

// Adds every "<id>.buk" below the pool directories ("0" .. "255") of `poolDir` to the
// set of its pool; other names are ignored, a non-directory where one is expected is
// logged and skipped.
void traverseBucketFile(const tolvkit::Path& poolDir, BucketSet& buckets);

class BucketFileWrite {
 public:
  // Creates the bucket file exclusively (FileExist when it exists). InvalidArgument
  // "Invalid bucket mode" without BUCKET_MODE_REQUIRED.
  BucketFileWrite(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId, uint32_t mode, uint64_t keyId);
  ~BucketFileWrite();
  BucketFileWrite(const BucketFileWrite&) = delete;
  BucketFileWrite& operator=(const BucketFileWrite&) = delete;

  // Adds one stored chunk (4096 bytes when uncompressed, else its stored length) and
  // returns its index. DedupException "too much chunk[8192]" past 8192 chunks,
  // "Invalid chunk size[..]" for a chunk of another size in an uncompressed bucket.
  uint16_t writeBuf(CompressType type, Chunk chunk);
  // Writes the pending chunks, the parity and (compressed) the size table trailer, and
  // fills the header region; returns (chunk count, stored bytes). The file is complete
  // when the writer is destroyed. Adding or flushing again afterwards raises
  // DedupException "invalid workflow, bucket flushed[..]".
  std::pair<uint16_t, uint32_t> flush();

  const tolvkit::Path& getPath() const;

 private:
  void _flushBuf();

  uint16_t major_ = 1;
  uint32_t mode_;
  tolvkit::Path path_;
  std::unique_ptr<tolvkit::ScopedChecksumFdWithHeader> file_;
  uint32_t count_ = 0;
  uint32_t totalSize_ = 0;
  ParityStore parity_;
  std::unique_ptr<SizeStore> sizes_;
  std::vector<Chunk> pending_;
  uint64_t keyId_;
  bool flushed_ = false;
};

class BucketFileRead {
 public:
  // Opens and checks the header. Remote: the file in the object store of `seqId`, read
  // in 1 MiB partitions. Local: DedupException "local bucket file does NOT support
  // sequence id: ..." for any seqId but NO_SEQUENCE_ID.
  BucketFileRead(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId, bool remote,
                 uint64_t seqId = NO_SEQUENCE_ID);
  ~BucketFileRead();
  BucketFileRead(const BucketFileRead&) = delete;
  BucketFileRead& operator=(const BucketFileRead&) = delete;

  bool hasCompress() const { return (mode_ & BUCKET_MODE_COMPRESS) != 0; }
  uint32_t getMode() const { return mode_; }
  uint32_t getChunkCount() const { return count_; }
  // NO_DATA_KEY_ID unless the bucket is encrypted.
  uint64_t getKeyId() const { return keyId_; }
  const tolvkit::Path& getPath() const;

  // Uncompressed buckets: `length` bytes of chunk `index` from byte `skip`. InvalidArgument
  // for an index past the chunk count or a range past the chunk; DataCorrupt "invalid
  // bucket size [..]" on a short read.
  size_t read(uint16_t index, uint64_t skip, char* buffer, size_t length) const;
  // Compressed buckets: the stored bytes of chunks first..first+count-1 and each chunk's
  // (type, stored size). Compacted chunks are refused unless allowed.
  std::pair<std::unique_ptr<char[]>, std::list<std::pair<CompressType, uint16_t>>> read(uint16_t first, uint16_t count,
                                                                                        bool allowCompacted) const;
  // Compressed buckets: (file offset, length) of those chunks.
  std::pair<uint64_t, uint32_t> getReadPos(uint16_t first, uint16_t count) const;
  // Recomputes the parity from the chunks; DataCorrupt "Invalid Bucket file[path]" when
  // it differs from the stored block.
  void checkParity() const;

 private:
  std::unique_ptr<tolvkit::ScopedFd> file_;
  uint32_t mode_ = 0;
  uint32_t count_ = 0;
  uint64_t keyId_ = NO_DATA_KEY_ID;
  std::unique_ptr<ChunkSizeKeeper> sizes_;
};

}  // namespace DedupEngine
