/*
 * Splits the payload of a read into chunk records and stored bytes, and turns those bytes back
 * into plain 4096-byte chunks. parseReadStr runs first; its records then steer decryption and
 * decompression, which take one record at a time and walk its chunks in order. For encrypted data,
 * decryption comes first, since the cipher covers the bytes as stored, compressed or not. No chunk
 * start is recorded: each one follows from the sizes of the chunks before it. The functions share
 * no state, and bad input ends in an exception.
 */
#include <tolvdedup-engine/reader/read_payload.h>

#include <zstd.h>

#include <cstring>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/exception/classes.h>

namespace DedupEngine::reader {

namespace tex = tolvkit::exception;

// The payload is a 4-byte big-endian meta length, the records, then the data. With 1000 bytes and
// a meta length of 60, two one-chunk records of 30 bytes each are parsed and the 936 bytes from
// offset 64 become the data.
ParsedReadResult parseReadStr(const std::string& payload) {
  if (payload.size() < 4) {
    TOLV_THROW(tex::DataCorrupt, "impossible, dataSize [%zd] should not be less then meta size [%d] + 4",
               payload.size(), 0);
  }
  const auto metaLen = static_cast<int32_t>(be::load32(payload.data()));
  // Must come before the size check. Widened to 64 bits, a length of -1 plus 4 would wrap to 3 and
  // pass.
  if (metaLen < 0) TOLV_THROW(tex::DataCorrupt, "invalid meta size [%d] in read result", metaLen);
  if (payload.size() < uint64_t(metaLen) + 4) {
    TOLV_THROW(tex::Exception, "impossible, dataSize [%zd] should not be less then meta size [%d] + 4", payload.size(),
               metaLen);
  }
  ParsedReadResult result;
  result.dataLen = payload.size() - 4 - uint64_t(metaLen);
  result.data = std::make_unique<char[]>(result.dataLen);
  // The data is copied, so the result does not depend on the payload's lifetime. It may be empty.
  std::memcpy(result.data.get(), payload.data() + 4 + metaLen, result.dataLen);

  const char* meta = payload.data() + 4;
  uint64_t p = 0;
  while (p < uint64_t(metaLen)) {
    const uint64_t left = uint64_t(metaLen) - p;
    // The fixed part must be there in full before it can be parsed, since the number of words that
    // follow is read from it.
    if (left < RestoreMetaWrapper::WORDS_OFFSET) {
      TOLV_THROW(tex::DataCorrupt, "chunk meta record at [%llu] runs past the meta area [%d]",
                 static_cast<unsigned long long>(p), metaLen);
    }
    // The wrapper reads a buffer of its own; a record is at most 28 + 2 * 65535 bytes.
    std::string record(meta + p, std::min<uint64_t>(left, RestoreMetaWrapper::WORDS_OFFSET + 2 * 65535));
    const ChunkMapRead map = ChunkMapRecord(record.data()).parse();
    const uint16_t n = map.getMapNum();  // a zero run has no unit and fails here
    if (n == 0) TOLV_THROW(tex::InvalidArgument, "Invalid argument[%p][%u]", static_cast<const void*>(meta + p), 0u);
    // One 2-byte word for each chunk follows the fixed part: 3 chunks take 28 + 6 = 34 bytes.
    const uint64_t recordLen = RestoreMetaWrapper::WORDS_OFFSET + 2 * uint64_t(n);
    if (recordLen > left) {
      TOLV_THROW(tex::DataCorrupt, "chunk meta record at [%llu] runs past the meta area [%d]",
                 static_cast<unsigned long long>(p), metaLen);
    }
    RestoreMetaWrapper wrapper(record.data(), recordLen);
    ChunkMeta chunkMeta{map, {}, wrapper.getDataKeyID()};
    chunkMeta.compressInfos.reserve(n);
    for (uint16_t i = 0; i < n; ++i) chunkMeta.compressInfos.push_back(wrapper.getCompressInfo(i));
    result.metas.push_back(std::move(chunkMeta));
    // Moves on by at least one word past the fixed part, so the loop ends, and by no more than
    // `left`, so p cannot pass the meta area.
    p += recordLen;
  }
  return result;
}

// The size of chunk i as stored, still compressed. Decryption in CTR mode keeps the length, so it
// holds before and after it. An index out of range, also a negative one, makes at() throw.
uint32_t getChunkSizeAfterDecrypt(const ChunkMeta& meta, int i) {
  const CompressInfo& info = meta.compressInfos.at(static_cast<size_t>(i));
  switch (static_cast<CompressType>(info.algorithm)) {
    case CompressType::Uncompressed: return CHUNK_SIZE;
    case CompressType::ZSTD:
    case CompressType::LZ4: return info.size;
    case CompressType::Compacted:
      TOLV_THROW(tex::Exception, "failed to decompress: Compacted. chunkmap: [%s]", toStr(meta.chunkMap).c_str());
  }
  return 0;  // unknown kinds store nothing we can decode; decompression refuses them
}

// An uncompressed chunk and a ZSTD chunk of 1000 bytes give 4096 + 1000 = 5096.
uint64_t getSizeAfterDecrypt(const ChunkMeta& meta) {
  uint64_t total = 0;
  for (size_t i = 0; i < meta.compressInfos.size(); ++i) total += getChunkSizeAfterDecrypt(meta, static_cast<int>(i));
  return total;
}

uint32_t decryptByChunkMeta(const ChunkMeta& meta, const DecryptKey* key, const char* src, uint64_t srcSize, char* dst,
                            uint64_t dstSize) {
  if (key == nullptr || src == nullptr || dst == nullptr) {
    TOLV_THROW(tex::Exception, "bad parameter [%d,%d,%d]. chunkmap: [%s]", key == nullptr, src == nullptr,
               dst == nullptr, toStr(meta.chunkMap).c_str());
  }
  const uint64_t total = getSizeAfterDecrypt(meta);
  // More source than needed is fine; only too little is refused, before a byte is written.
  if (total > srcSize) {
    TOLV_THROW(tex::DataCorrupt, "stored data too short: chunkmap[%s], stored size[%llu], data left[%llu]",
               toStr(meta.chunkMap).c_str(), static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(srcSize));
  }
  const ChunkAddress first = meta.chunkMap.getAddress();
  uint64_t done = 0;
  for (size_t i = 0; i < meta.compressInfos.size(); ++i) {
    // The initial vector comes from the chunk's own address: with a first index of 10, chunk i = 2
    // uses index 12. A wrong address would give garbage without an error, as CTR mode checks
    // nothing.
    const ChunkAddress address(first.getPoolID(), first.getBucketID(), static_cast<uint16_t>(first.getChunkIdx() + i));
    unsigned char iv[16];
    getInitialVector(address, iv);
    const uint32_t size = getChunkSizeAfterDecrypt(meta, static_cast<int>(i));
    // Checked for each chunk before it is written; the chunks before it are already in dst when
    // this throws.
    if (done + size > dstSize) {
      TOLV_THROW(tex::Exception, "size is too large: chunkmap[%s], dest buffer size[%llu], done[%llu], chunkLen[%u]",
                 toStr(meta.chunkMap).c_str(), static_cast<unsigned long long>(dstSize),
                 static_cast<unsigned long long>(done), size);
    }
    if (size > 0) aes256CtrDecrypt(src + done, size, key->key(), iv, dst + done);
    done += size;
  }
  return static_cast<uint32_t>(done);
}

// Expects decrypted bytes. Chunks are unpacked one after another, and each must yield exactly
// CHUNK_SIZE bytes.
uint64_t decompressByChunkMeta(const ChunkMeta& meta, const char* src, uint32_t srcSize, char* dst, uint32_t dstSize) {
  uint64_t consumed = 0;
  uint64_t produced = 0;
  for (size_t i = 0; i < meta.compressInfos.size(); ++i) {
    // Chunks remain but one side is used up. Past this check both subtractions below stay above 0.
    if (consumed >= srcSize || produced >= dstSize) {
      TOLV_THROW(tex::Exception, "impossible that doneSrc: [%d] > sizeSrc: [%d], doneDest[%d], sizeDest[%d]",
                 static_cast<int>(consumed), static_cast<int>(srcSize), static_cast<int>(produced),
                 static_cast<int>(dstSize));
    }
    const CompressInfo& info = meta.compressInfos[i];
    const auto kind = static_cast<CompressType>(info.algorithm);
    const uint64_t stored = kind == CompressType::Uncompressed ? CHUNK_SIZE : info.size;
    const uint64_t room = dstSize - produced;
    if (stored > srcSize - consumed) {
      TOLV_THROW(tex::DataCorrupt, "stored chunk runs past the data: chunkmap[%s], chunk[%zu], size[%llu]",
                 toStr(meta.chunkMap).c_str(), i, static_cast<unsigned long long>(stored));
    }
    const char* in = src + consumed;
    char* out = dst + produced;
    size_t got = 0;
    switch (kind) {
      case CompressType::Uncompressed:
        if (info.size != CHUNK_SIZE) {
          TOLV_THROW(tex::Exception, "failed to decompress: decompressSize[%zd]", static_cast<size_t>(info.size));
        }
        // With less room than a chunk this copies what fits, and the length check after the switch
        // then throws.
        got = std::min<uint64_t>(CHUNK_SIZE, room);
        std::memcpy(out, in, got);
        break;
      case CompressType::ZSTD: {
        // A frame without a declared size, or a broken one, gives a value near the top of the
        // 64-bit range. The min below cuts it down to the room left, and the comparison after
        // decoding refuses such a frame.
        const unsigned long long declared = ZSTD_getFrameContentSize(in, stored);
        const size_t capacity = std::min<unsigned long long>(declared, room);
        got = ZSTD_decompress(out, capacity, in, stored);
        if (ZSTD_isError(got)) {
          TOLV_THROW(tex::Exception,
                     "failed to decompress: compress size[%hd], [%s] chunk offset[%lld], chunk address[%s], [%d]th "
                     "chunk: decompressSize[%d], err[%s]",
                     static_cast<short>(info.size), tolvkit::blobToHex(std::string(in, stored)).c_str(),
                     static_cast<long long>(meta.chunkMap.getOffset()), meta.chunkMap.getAddress().str().c_str(),
                     static_cast<int>(i), static_cast<int>(got), ZSTD_getErrorName(got));
        }
        if (got != declared) {
          TOLV_THROW(tex::Exception, "failed to decompress: estimateSize[%lld], decompressSize[%lld]",
                     static_cast<long long>(declared), static_cast<long long>(got));
        }
        break;
      }
      case CompressType::LZ4:
        // Older versions stored chunks with LZ4; the block has no size of its own, a chunk is always 4096 bytes.
        if (room < CHUNK_SIZE) TOLV_THROW(tex::Exception, "failed to decompress: decompressSize[%zd]", size_t(0));
        got = lz4Decompress(in, stored, CHUNK_SIZE, out);
        break;
      case CompressType::Compacted:
        TOLV_THROW(tex::Exception, "failed to decompress: Compacted. chunkmap offset: [%lld]",
                   static_cast<long long>(meta.chunkMap.getOffset()));
      default: TOLV_THROW(tex::Exception, "failed to decompress: decompressSize[%zd]", size_t(0));
    }
    // Catches what a branch let through, such as a valid frame that holds 5000 bytes.
    if (got != CHUNK_SIZE) TOLV_THROW(tex::Exception, "failed to decompress: decompressSize[%zd]", got);
    produced += CHUNK_SIZE;
    consumed += stored;
  }
  // Output bytes in the upper 32 bits, input bytes in the lower. The 5096 bytes of the example
  // above give 8192 << 32 | 5096. Neither count can pass its 32-bit size argument, so the halves
  // do not overlap.
  return produced << 32 | consumed;
}

std::string toStr(const ChunkMapRead& map) {
  // The length is widened before the multiplication, so it is not cut to 32 bits.
  return "offset:" + std::to_string(map.getOffset()) +
         ", len:" + std::to_string(uint64_t{map.getLength()} * CHUNK_SIZE) +
         ", type:" + std::to_string(static_cast<unsigned>(map.getType()));
}

std::string toStr(const std::vector<CompressInfo>& infos) {
  std::string text;
  // Leaves a trailing separator: kinds 1 and 2 give "1, 2, ", and an empty list gives an empty
  // string.
  for (const auto& info : infos) text += std::to_string(unsigned{info.algorithm}) + ", ";
  return text;
}

}  // namespace DedupEngine::reader
