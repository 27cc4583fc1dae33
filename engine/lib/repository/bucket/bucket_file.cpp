/*
 * Writes and reads bucket files: a header region, the chunks back to back and a parity block, with
 * a table of chunk sizes in the header region when the bucket is compressed. The writer queues
 * chunks while ParityStore folds them into its slots; flush() then appends the parity and fills
 * the header last, since count and table CRC are final only then. The reader loads header and
 * table in its constructor and works out from them where a chunk lies. checkParity() runs the
 * stored chunks through the same ParityStore and compares the result with the stored block.
 */
#include <tolvdedup-engine/repository/bucket_file.h>

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <tolvkit/checksum/scoped_checksum_fd.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/file_io.h>
#include <tolvkit/remote_file/scoped_partition_remote_file.h>
#include <tolvkit/scoped_resource/scoped_dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/chunk_size.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/layer_path.h>
#include <tolvdedup-engine/util/redundancy.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

// Byte positions of the header fields, which have to match the packing in the BucketFileHeader
// constructor: three 32-bit values, a 64-bit key id and one type byte, 21 bytes in a row from
// offset 8 to 28.
constexpr size_t FLAGS_OFFSET = 8;
constexpr size_t COUNT_OFFSET = 12;
constexpr size_t TABLE_CRC_OFFSET = 16;
constexpr size_t KEY_ID_OFFSET = 20;
constexpr size_t TYPE_OFFSET = 28;
// Also the largest number of iovec entries handed over in one call; Linux accepts no more than
// 1024 for a single writev.
constexpr size_t PENDING_LIMIT = 1024;
constexpr uint16_t PARITY_READ_CHUNKS = 16;
constexpr uint64_t REMOTE_PARTITION_SIZE = 1048576;

// Body offset for a mode, shared with the reader through the same two constants. The compressed
// region is larger because it holds the size table too: at 15 bits a chunk, 8192 chunks need 15360
// bytes behind the 64-byte header, which fits in 16384.
uint32_t headerSizeOf(uint32_t mode) {
  return (mode & BUCKET_MODE_COMPRESS) != 0 ? BUCKET_COMPRESSED_HEADER_SIZE : BUCKET_PLAIN_HEADER_SIZE;
}

uint32_t field32(const IndexHeader& header, size_t offset) { return be::load32(header.get(offset)); }

void walkPool(uint8_t pool, const tolvkit::Path& dir, BucketSet& buckets);

// Opens a directory of the pool tree; a file where a directory belongs is skipped.
std::unique_ptr<tolvkit::ScopedDir> openPoolDir(const tolvkit::Path& dir) {
  // Only NotDir is turned into a null result, which callers take as nothing to list. Other errors,
  // such as a missing directory, go on to the caller.
  try {
    return std::make_unique<tolvkit::ScopedDir>(dir);
  } catch (const ex::NotDir&) {
    TOLV_LOG_WARN("Invalid file[%s] in Pool", dir.posix_str().c_str());
    return nullptr;
  }
}

// Collects bucket ids below one pool directory by recursion. The id comes from the file name
// alone, the layer directories are not checked against it: 3/1/1500.buk sets bit 1500 of pool 3.
void walkPool(uint8_t pool, const tolvkit::Path& dir, BucketSet& buckets) {
  const auto listing = openPoolDir(dir);
  if (!listing) return;
  for (const char* entry; (entry = listing->read()) != nullptr;) {
    const std::string name(entry);
    if (endswith(name, BUCKET_FILE_EXTENSION)) {
      // Length of the leading run of digits. A name without one is skipped here, because stoull
      // would throw invalid_argument for it, which the handler below does not catch.
      const size_t digits = name.find_first_not_of("0123456789");
      if (digits == 0) continue;
      // Ids past 2^64 are no bucket of ours.
      try {
        buckets[pool].set(std::stoull(name.substr(0, digits)), true);
      } catch (const std::out_of_range&) {
        TOLV_LOG_WARN("Invalid file[%s] in Pool", tolvkit::Path(dir).join(name).posix_str().c_str());
      }
    } else if (isNumber(name)) {
      // A regular file with a number as its name also gets here; openPoolDir() logs and skips it.
      walkPool(pool, tolvkit::Path(dir).join(name), buckets);
    }
  }
}

}  // namespace

// ---- header ----

uint16_t BucketFileVersion::_codeMinor(uint16_t major) const {
  if (major != 1) TOLV_THROW(ex::InvalidArgument, "Invald bucket major branch[%u]", unsigned{major});
  return 0;
}

BucketFileHeader::BucketFileHeader(uint16_t major, uint32_t flags, uint32_t count, CompressType type, uint32_t tableCrc,
                                   uint64_t keyId)
    : IndexHeader(BUCKET_FILE_MAGIC, major, BucketFileVersion()._codeMinor(major)) {
  // Collected in one buffer and stored with one set() call, so the positions here are the header
  // offsets minus 8: the key id at 12 lands at 20, the type at 20 lands at 28.
  char fields[21];
  be::store32(fields, flags);
  be::store32(fields + 4, count);
  be::store32(fields + 8, tableCrc);
  be::store64(fields + 12, keyId);
  fields[20] = static_cast<char>(type);
  set(FLAGS_OFFSET, fields, sizeof(fields));
}

BucketFileHeader::BucketFileHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, BUCKET_FILE_MAGIC, BucketFileVersion(), action) {}

uint32_t BucketFileHeader::getFlags() const { return field32(*this, FLAGS_OFFSET); }
uint32_t BucketFileHeader::getChunkCount() const { return field32(*this, COUNT_OFFSET); }
uint32_t BucketFileHeader::getTableCrc() const { return field32(*this, TABLE_CRC_OFFSET); }
uint64_t BucketFileHeader::getKeyId() const { return be::load64(get(KEY_ID_OFFSET)); }
CompressType BucketFileHeader::getCompressType() const {
  // The detour through uint8_t keeps a type byte above 127 from being sign-extended where char is
  // signed.
  return static_cast<CompressType>(static_cast<uint8_t>(*get(TYPE_OFFSET)));
}

// ---- parity ----

ParityStore::ParityStore() : slots_(new char[size_t{BUCKET_PARITY_SLOTS} * BUCKET_CHUNK_SIZE]()) {}

ParityStore::~ParityStore() = default;

// XORs a chunk into the slot of its index, modulo 32. The slot's length becomes that of its
// longest chunk: chunk 0 with 4096 bytes and chunk 32 with 1284 leave 4096, where the bytes from
// 1284 on come from chunk 0 alone. The slots start zeroed, so a first chunk goes in unchanged.
void ParityStore::add(uint16_t index, const char* data, size_t length) {
  if (length > BUCKET_CHUNK_SIZE) TOLV_THROW(ex::InvalidArgument, "Invalid chunk size[%zu]", length);
  const uint32_t slot = index % BUCKET_PARITY_SLOTS;
  // Chunks of length 0 are the removed ones of a compacted bucket; they leave their slot
  // untouched.
  if (length != 0) calculateParity(data, length, slots_.get() + size_t{slot} * BUCKET_CHUNK_SIZE);
  lengths_[slot] = std::max<uint64_t>(lengths_[slot], length);
}

// Packs the slots one after another, each cut to its own length, so the block has no padding:
// chunks of 4096, 1000 and 500 bytes give 5596. An empty store gives length 0. The slots are not
// reset.
std::pair<std::unique_ptr<char[]>, size_t> ParityStore::flush() const {
  size_t total = 0;
  for (const uint64_t length : lengths_) total += length;
  std::unique_ptr<char[]> block(new char[std::max<size_t>(total, 1)]);
  size_t at = 0;
  for (uint32_t slot = 0; slot < BUCKET_PARITY_SLOTS; ++slot) {
    std::memcpy(block.get() + at, slots_.get() + size_t{slot} * BUCKET_CHUNK_SIZE, lengths_[slot]);
    at += lengths_[slot];
  }
  return {std::move(block), total};
}

// ---- paths, IVs, listing ----

tolvkit::Path getBucketFilePath(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId) {
  return tolvkit::Path(poolDir).join(getPoolIDLayerPath(pool, bucketId).concat(BUCKET_FILE_EXTENSION));
}

// Unlike getBucketFilePath(), this creates the missing layer directories, so it is for the writer;
// looking up a bucket leaves the tree alone.
tolvkit::Path prepareBucketFilePath(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId) {
  return tolvkit::prepareDir(poolDir, getPoolIDLayerPath(pool, bucketId).concat(BUCKET_FILE_EXTENSION));
}

// Fills both halves with the big-endian chunk address. In CTR mode a 4096-byte chunk uses 256
// counter blocks, counted up from the low end, and the differing upper half keeps them apart from
// a neighbour's. Stored chunks decrypt only with the same layout, so it cannot change for existing
// buckets.
void getInitialVector(const ChunkAddress& address, unsigned char (&iv)[16]) {
  be::store64(iv, address.value());
  be::store64(iv + 8, address.value());
}

void traverseBucketFile(const tolvkit::Path& poolDir, BucketSet& buckets) {
  const auto listing = openPoolDir(poolDir);
  if (!listing) return;
  for (const char* entry; (entry = listing->read()) != nullptr;) {
    const std::string name(entry);
    // The length limit comes before stoul, so the conversion cannot overflow. Three digits can
    // still exceed a pool id: 300 passes here and is dropped two lines on.
    if (!isNumber(name) || name.size() > 3) continue;
    const unsigned long pool = std::stoul(name);
    if (pool > 255) continue;
    walkPool(static_cast<uint8_t>(pool), tolvkit::Path(poolDir).join(name), buckets);
  }
}

// ---- writer ----

BucketFileWrite::BucketFileWrite(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId, uint32_t mode,
                                 uint64_t keyId)
    : mode_(mode), keyId_(keyId) {
  // Checked before the path is prepared, so a refused mode creates neither directory nor file.
  if ((mode & BUCKET_MODE_REQUIRED) == 0) TOLV_THROW(ex::InvalidArgument, "Invalid bucket mode");
  path_ = prepareBucketFilePath(poolDir, pool, bucketId);
  // O_EXCL makes an existing bucket an error instead of overwriting it. The header size tells the
  // checksum file where the body begins.
  file_ = std::make_unique<tolvkit::ScopedChecksumFdWithHeader>(path_, O_WRONLY | O_CREAT | O_EXCL, headerSizeOf(mode));
  pending_.reserve(PENDING_LIMIT);
  if ((mode & BUCKET_MODE_COMPRESS) != 0) {
    // From here on a non-null sizes_ is what marks the bucket as compressed, in writeBuf() and in
    // flush().
    sizes_ = std::make_unique<SizeStore>("bucket");
    // Reserves the header region, which is filled last.
    const tolvkit::ScopedFd fd(path_, O_WRONLY);
    if (tolvkit::os::fallocate(fd.getFd(), 0, 0, BUCKET_COMPRESSED_HEADER_SIZE) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to fallocate[%s]", path_.posix_str().c_str());
    }
  }
}

BucketFileWrite::~BucketFileWrite() = default;

const tolvkit::Path& BucketFileWrite::getPath() const { return path_; }

// Takes over the chunk and returns its index in the bucket, counted from 0. The bytes may stay
// queued until 1024 chunks are waiting or flush() is called.
uint16_t BucketFileWrite::writeBuf(CompressType type, Chunk chunk) {
  if (flushed_) TOLV_THROW(DedupException, "invalid workflow, bucket flushed[%s]", path_.posix_str().c_str());
  if (count_ > MAX_BUCKET_CHUNKS - 1) TOLV_THROW(DedupException, "too much chunk[%u]", count_);
  const size_t length = chunk.size();
  // Every check comes before anything changes, so a refused chunk leaves the bucket as it was.
  if (length > BUCKET_CHUNK_SIZE) TOLV_THROW(ex::InvalidArgument, "Invalid chunk size[%zu]", length);
  if (sizes_) {
    sizes_->add(type, static_cast<uint16_t>(length));
  } else if (length != BUCKET_CHUNK_SIZE) {
    // Plain buckets store no sizes; the reader computes offsets from the index, so a short chunk
    // would shift the ones behind it.
    TOLV_THROW(DedupException, "Invalid chunk size[%zu]", length);
  }
  // Has to come before the move into pending_, after which the chunk no longer holds its data.
  parity_.add(static_cast<uint16_t>(count_), chunk.cdata(), length);
  totalSize_ += static_cast<uint32_t>(length);
  pending_.push_back(std::move(chunk));
  if (pending_.size() == PENDING_LIMIT) _flushBuf();
  return static_cast<uint16_t>(count_++);
}

void BucketFileWrite::_flushBuf() {
  if (pending_.empty()) return;
  if (pending_.size() > PENDING_LIMIT) {
    TOLV_THROW(DedupException, "Invalid buffered chunk size[%u]", static_cast<unsigned>(pending_.size()));
  }
  // The entries point into the buffers of the chunks. Moving the vector below hands over its
  // element array as it is, so the pointers stay valid.
  std::vector<struct iovec> vectors(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    vectors[i].iov_base = pending_[i].data();
    vectors[i].iov_len = pending_[i].size();
  }
  // The checksum's MD5 runs beside the next chunks' parity and writes: the chunks stay alive for it.
  auto written = std::make_shared<std::vector<Chunk>>(std::move(pending_));
  pending_ = std::vector<Chunk>();
  pending_.reserve(PENDING_LIMIT);
  file_->writevDigestLater(vectors.data(), static_cast<int>(vectors.size()), std::move(written));
}

// Ends the bucket and may succeed only once. The order fixes the layout: queued chunks, parity,
// trailer of the size table, then the header region. The returned size counts chunk bytes alone,
// without header, parity or trailer.
std::pair<uint16_t, uint32_t> BucketFileWrite::flush() {
  if (flushed_) TOLV_THROW(DedupException, "invalid workflow, bucket flushed[%s]", path_.posix_str().c_str());
  _flushBuf();
  const auto [parity, parityLength] = parity_.flush();
  if (parityLength != 0) file_->write(parity.get(), parityLength);
  if (sizes_) {
    const size_t tableLength = chunkSizeTableBytes(count_);
    Redundancy redundancy(BUCKET_SIZE_TABLE_COVERAGE);
    redundancy.scan(sizes_->_chunkData(), tableLength);
    // One scan of the table yields both the trailer data, stored behind the parity, and the CRC,
    // stored in the header, so the header cannot be built earlier.
    const Redundancy::Trailer trailer = redundancy.flush();
    file_->write(trailer.data.get(), trailer.size);
    BucketFileHeader header(major_, mode_, count_, CompressType::ZSTD, trailer.crc, keyId_);
    // The two calls append to each other: the table has to follow directly, because readers expect
    // it at offset 64.
    file_->appendHeader(header.output(), IndexHeader::SIZE);
    file_->appendHeader(sizes_->_chunkData(), tableLength);
  } else {
    BucketFileHeader header(major_, mode_, count_, CompressType::Uncompressed, 0, keyId_);
    file_->appendHeader(header.output(), IndexHeader::SIZE);
  }
  flushed_ = true;
  return {static_cast<uint16_t>(count_), totalSize_};
}

// ---- reader ----

BucketFileRead::BucketFileRead(const tolvkit::Path& poolDir, uint8_t pool, uint64_t bucketId, bool remote,
                               uint64_t seqId) {
  const tolvkit::Path path = getBucketFilePath(poolDir, pool, bucketId);
  if (remote) {
    file_ = std::make_unique<tolvkit::ScopedPartitionRemoteFile>(path, seqId, false, 0, REMOTE_PARTITION_SIZE,
                                                                 REMOTE_RETRIES);
  } else {
    // Refused before the open, so the error is the same whether or not the bucket exists.
    if (seqId != NO_SEQUENCE_ID) {
      TOLV_THROW(DedupException, "local bucket file does NOT support sequence id: [%u][%llu], seqId[%llu]",
                 unsigned{pool}, static_cast<unsigned long long>(bucketId), static_cast<unsigned long long>(seqId));
    }
    file_ = std::make_unique<tolvkit::ScopedFd>(path, O_RDONLY);
  }
  // mode_ and count_ have to be set from the header first, as hasCompress() and the parsing of the
  // size table depend on them. A table that does not match its CRC makes the constructor throw.
  const BucketFileHeader header(*file_, OpenAction::Read);
  mode_ = header.getFlags();
  count_ = header.getChunkCount();
  if (hasCompress()) {
    sizes_ = std::make_unique<ChunkSizeKeeper>(parseChunkSize(*file_, count_, header.getTableCrc()),
                                               header.getCompressType());
  }
  // For an unencrypted bucket the stored key id is not taken over, and getKeyId() keeps its
  // default.
  if ((mode_ & BUCKET_MODE_ENCRYPT) != 0) keyId_ = header.getKeyId();
}

BucketFileRead::~BucketFileRead() = default;

const tolvkit::Path& BucketFileRead::getPath() const { return file_->getPath(); }

// Reads part of one chunk of a plain bucket, returning either the full length or an exception, not
// a short count. The bytes come as stored, so an encrypted chunk is still encrypted.
size_t BucketFileRead::read(uint16_t index, uint64_t skip, char* buffer, size_t length) const {
  if (hasCompress()) TOLV_THROW(DedupException, "Invalid usage for compressed bucket");
  // A read must stay inside one stored chunk: anything else would hand out the parity
  // block or another chunk's bytes as data.
  if (index >= count_) {
    TOLV_THROW(ex::InvalidArgument, "Invalid chunk index[%u], chunk count[%u], path[%s]", unsigned{index}, count_,
               getPath().posix_str().c_str());
  }
  // skip is tested first, otherwise the unsigned subtraction could wrap. Skip 4096 with length 0
  // passes; skip 4000 with length 200 fails, as only 96 bytes are left.
  if (skip > BUCKET_CHUNK_SIZE || length > BUCKET_CHUNK_SIZE - skip) {
    TOLV_THROW(ex::InvalidArgument, "Invalid read range: skip[%llu], length[%zu], path[%s]",
               static_cast<unsigned long long>(skip), length, getPath().posix_str().c_str());
  }
  const uint64_t offset = BUCKET_PLAIN_HEADER_SIZE + uint64_t{BUCKET_CHUNK_SIZE} * index + skip;
  if (file_->pread(buffer, length, offset) != length) {
    TOLV_THROW(ex::DataCorrupt, "invalid bucket size [%zu], cdIdx [%u], cbSkip [%zu], cbBuf [%zu]",
               static_cast<size_t>(file_->getSize()), unsigned{index}, static_cast<size_t>(skip), length);
  }
  return length;
}

std::pair<std::unique_ptr<char[]>, std::list<std::pair<CompressType, uint16_t>>> BucketFileRead::read(
    uint16_t first, uint16_t count, bool allowCompacted) const {
  if (!hasCompress()) TOLV_THROW(DedupException, "Invalid usage for non-compressed bucket");
  // Adds up the table entries to find where the run starts in the body and how long it is, so one
  // pread covers all its chunks. The caller splits the buffer with the returned sizes and does any
  // decryption or decompression itself.
  const ChunkSizeKeeper::Position position = sizes_->getChunkPos(first, count, allowCompacted);
  std::unique_ptr<char[]> bytes(new char[std::max<uint32_t>(position.length, 1)]);
  if (file_->pread(bytes.get(), position.length, uint64_t{BUCKET_COMPRESSED_HEADER_SIZE} + position.start) !=
      position.length) {
    TOLV_THROW(ex::DataCorrupt, "Invalid bucket size offset[%u], length[%u], path[%s]", position.start, position.length,
               getPath().posix_str().c_str());
  }
  std::list<std::pair<CompressType, uint16_t>> chunks(position.chunks.begin(), position.chunks.end());
  return {std::move(bytes), std::move(chunks)};
}

// Gives an absolute file offset for a run of chunks without reading them. With chunks of 4096,
// 1000 and 500 bytes, first 1 and count 2 give offset 16384 + 4096 and length 1500. A run that
// includes a removed chunk throws.
std::pair<uint64_t, uint32_t> BucketFileRead::getReadPos(uint16_t first, uint16_t count) const {
  if (!hasCompress()) TOLV_THROW(DedupException, "Invalid usage for non-compressed bucket");
  const ChunkSizeKeeper::Position position = sizes_->getChunkPos(first, count, false);
  return {uint64_t{BUCKET_COMPRESSED_HEADER_SIZE} + position.start, position.length};
}

void BucketFileRead::checkParity() const {
  if ((mode_ & BUCKET_MODE_REQUIRED) == 0) TOLV_THROW(DedupException, "Not support check parity");
  ParityStore parity;
  uint64_t parityOffset = 0;
  if (hasCompress()) {
    uint64_t end = 0;
    for (uint32_t first = 0; first < count_; first += PARITY_READ_CHUNKS) {
      const auto n = static_cast<uint16_t>(std::min<uint32_t>(PARITY_READ_CHUNKS, count_ - first));
      // Removed chunks are allowed here. Their size is 0, so they change neither parity nor
      // offset, but they still advance the index and keep later chunks in the right slots.
      const auto [bytes, chunks] = read(static_cast<uint16_t>(first), n, true);
      uint32_t index = first;
      size_t at = 0;
      for (const auto& [type, size] : chunks) {
        parity.add(static_cast<uint16_t>(index++), bytes.get() + at, size);
        at += size;
      }
      // The sum of all chunk sizes, which is where the parity block starts behind the header
      // region.
      end += at;
    }
    parityOffset = BUCKET_COMPRESSED_HEADER_SIZE + end;
  } else {
    std::vector<char> bytes(size_t{PARITY_READ_CHUNKS} * BUCKET_CHUNK_SIZE);
    for (uint32_t first = 0; first < count_; first += PARITY_READ_CHUNKS) {
      const uint32_t n = std::min<uint32_t>(PARITY_READ_CHUNKS, count_ - first);
      const size_t length = size_t{n} * BUCKET_CHUNK_SIZE;
      const uint64_t offset = BUCKET_PLAIN_HEADER_SIZE + uint64_t{BUCKET_CHUNK_SIZE} * first;
      if (file_->pread(bytes.data(), length, offset) != length) {
        TOLV_THROW(ex::DataCorrupt, "Invalid Bucket file[%s]", getPath().posix_str().c_str());
      }
      for (uint32_t i = 0; i < n; ++i) {
        parity.add(static_cast<uint16_t>(first + i), bytes.data() + size_t{i} * BUCKET_CHUNK_SIZE, BUCKET_CHUNK_SIZE);
      }
    }
    parityOffset = BUCKET_PLAIN_HEADER_SIZE + uint64_t{BUCKET_CHUNK_SIZE} * count_;
  }
  const auto [expected, length] = parity.flush();
  std::vector<char> stored(std::max<size_t>(length, 1));
  // The stored block has no length field; it is read with the length just computed. A bucket
  // without chunk bytes compares zero bytes and passes.
  if (file_->pread(stored.data(), length, parityOffset) != length ||
      std::memcmp(stored.data(), expected.get(), length) != 0) {
    TOLV_THROW(ex::DataCorrupt, "Invalid Bucket file[%s]", getPath().posix_str().c_str());
  }
}

}  // namespace DedupEngine
