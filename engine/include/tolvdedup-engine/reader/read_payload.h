// The read-result payload of the cloud restore service and the decoding of its stored chunks.
//
// Payload (big-endian): a signed 32-bit meta length M, M bytes of chunk-meta records (a 20-byte chunk-map record,
// the data key id, one 16-bit compress word per chunk of the run's unit), then the data area: the stored bytes of
// every record's unit, back to back. Each stored chunk is AES-256-CTR encrypted under the IV of its own address.
//
// The payload comes from the network, so every size in it is checked before it is used: a malformed payload raises
// DataCorrupt and nothing is read or written outside the given buffers. Free functions, no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/restore_meta.h>

namespace DedupEngine {

class DecryptKey;

// One data run of a payload: its chunk map, one compress info per chunk of its unit, its data key id.
struct ChunkMeta {
  ChunkMapRead chunkMap;
  std::vector<CompressInfo> compressInfos;
  uint64_t dataKeyId = 0;
};

namespace reader {

struct ParsedReadResult {
  std::unique_ptr<char[]> data;  // the data area, owned
  uint64_t dataLen = 0;
  std::vector<ChunkMeta> metas;
};

// Raises Exception "impossible, dataSize ..." when M exceeds the payload, DataCorrupt for a negative M or a record
// that runs past the meta area, and the chunk-map parser's errors for a malformed record.
ParsedReadResult parseReadStr(const std::string& payload);

// Stored size of chunk i of the unit: 4096 uncompressed, the stored size for Zstandard and LZ4; compacted chunks
// are refused ("failed to decompress: Compacted. chunkmap: [...]"), unknown kinds size as 0.
uint32_t getChunkSizeAfterDecrypt(const ChunkMeta& meta, int i);
// Stored size of the whole unit.
uint64_t getSizeAfterDecrypt(const ChunkMeta& meta);

// Decrypts the unit's stored bytes from src (srcSize bytes available) into dst; returns the bytes written.
// Raises Exception when the unit does not fit either buffer.
uint32_t decryptByChunkMeta(const ChunkMeta& meta, const DecryptKey* key, const char* src, uint64_t srcSize, char* dst,
                            uint64_t dstSize);

// Expands the unit's decrypted bytes into 4096-byte chunks. Returns (bytes written << 32) | bytes consumed.
// Every chunk must decode to exactly 4096 bytes; never writes past dst.
uint64_t decompressByChunkMeta(const ChunkMeta& meta, const char* src, uint32_t srcSize, char* dst, uint32_t dstSize);

// "offset:o, len:l, type:t".
std::string toStr(const ChunkMapRead& map);
// Each kind followed by ", ".
std::string toStr(const std::vector<CompressInfo>& infos);

}  // namespace reader
}  // namespace DedupEngine
