#include <tolvdedup-engine/restore/fuse_data_reader.h>

#include <zstd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/restore/korvi_reader.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine::API {

namespace tex = tolvkit::exception;

namespace {

constexpr uint64_t kMountChunk = 4096;

unsigned long long mountUll(uint64_t v) { return static_cast<unsigned long long>(v); }

// Copies the part of the chunk at file offset `at` that falls in the caller's window [offset, offset + length).
void place(const char* chunk, uint64_t at, uint64_t offset, uint64_t length, char* buf) {
  const uint64_t from = std::max(at, offset);
  const uint64_t to = std::min(at + kMountChunk, offset + length);
  if (from < to) std::memcpy(buf + (from - offset), chunk + (from - at), to - from);
}

}  // namespace

class FuseDataReader::Impl {
 public:
  Impl(const tolvkit::AuthInfo& authInfo, const std::string& password, const std::string& privateKey)
      : authInfo(authInfo), topLevelKey(Restore::getTopLevelKey(authInfo, {password, privateKey})) {}

  void read(int fd, uint64_t offset, uint64_t length, char* buf);

 private:
  // Keys of different accounts may share an id: the store is keyed by both.
  using KeyName = std::pair<std::string, uint64_t>;

  void _storeDataKey(const std::vector<ChunkMeta>& records);
  std::shared_ptr<const DecryptKey> _getDatakey(uint64_t keyId);
  // Decodes one stored chunk into the 4096 bytes of `chunk` (zero-filled beyond what it decodes to).
  static void decode(const ChunkMeta& record, uint16_t j, const ChunkAddress& address, const char* plain,
                     uint64_t storedSize, char* chunk);

  static std::mutex _lock;
  static std::map<KeyName, std::shared_ptr<const DecryptKey>> _decryptKeyStore;

  const tolvkit::AuthInfo authInfo;
  const std::unique_ptr<DecryptKey> topLevelKey;
};

std::mutex FuseDataReader::Impl::_lock;
std::map<FuseDataReader::Impl::KeyName, std::shared_ptr<const DecryptKey>> FuseDataReader::Impl::_decryptKeyStore;

void FuseDataReader::Impl::_storeDataKey(const std::vector<ChunkMeta>& records) {
  std::lock_guard<std::mutex> lock(_lock);
  std::set<uint64_t> missing;
  for (const ChunkMeta& record : records) {
    if (_decryptKeyStore.count({authInfo.accountId, record.dataKeyId}) == 0) missing.insert(record.dataKeyId);
  }
  if (missing.empty()) return;
  const std::string pem(reinterpret_cast<const char*>(topLevelKey->key()), topLevelKey->keySize());
  for (const auto& [id, wrapped] : tolvkit::KorviServiceAgent::getEncryptDataKey(authInfo, missing)) {
    _decryptKeyStore[{authInfo.accountId, id}] = std::make_shared<const DecryptKey>(RSADecrypt(wrapped, pem, false));
  }
}

std::shared_ptr<const DecryptKey> FuseDataReader::Impl::_getDatakey(uint64_t keyId) {
  std::lock_guard<std::mutex> lock(_lock);
  const auto found = _decryptKeyStore.find({authInfo.accountId, keyId});
  if (found == _decryptKeyStore.end()) {
    TOLV_THROW(tex::Exception, "failed to get data key. keyId: [%lld]", static_cast<long long>(keyId));
  }
  return found->second;
}

void FuseDataReader::Impl::decode(const ChunkMeta& record, uint16_t j, const ChunkAddress& address, const char* plain,
                                  uint64_t storedSize, char* chunk) {
  std::memset(chunk, 0, kMountChunk);
  switch (static_cast<CompressType>(record.compressInfos[j].algorithm)) {
    case CompressType::ZSTD: {
      const size_t ret = ZSTD_decompress(chunk, kMountChunk, plain, storedSize);
      if (ZSTD_isError(ret)) {
        TOLV_THROW(tex::Exception, "failed to decompress, mapNum[%llu], address[%s] ret[%zu]", mountUll(j),
                   address.str().c_str(), ret);
      }
      // The decoder may use the room past its output as scratch: a short chunk must still read as zeros there.
      std::memset(chunk + ret, 0, kMountChunk - ret);
      return;
    }
    case CompressType::LZ4: lz4Decompress(plain, storedSize, kMountChunk, chunk); return;
    case CompressType::Compacted: TOLV_THROW(tex::Exception, "The chunk has been compacted.");
    default:
      if (storedSize != kMountChunk) {
        TOLV_THROW(tex::DataCorrupt, "chunk [%s] stored as is holds [%llu] bytes, not a whole chunk",
                   address.str().c_str(), mountUll(storedSize));
      }
      std::memcpy(chunk, plain, kMountChunk);
  }
}

void FuseDataReader::Impl::read(int fd, uint64_t offset, uint64_t length, char* buf) {
  reader::ParsedReadResult answer;
  {
    KorviFileReader cloud(authInfo, fd);
    answer = cloud.getData(offset, offset + length);
  }
  _storeDataKey(answer.metas);
  // Whatever the answer does not cover reads as zero, never as what the buffer held before.
  std::memset(buf, 0, length);
  std::vector<char> scratch;
  char chunk[kMountChunk];
  uint64_t cursor = 0;
  bool firstChecked = false;
  for (const ChunkMeta& record : answer.metas) {
    ChunkAddress address = record.chunkMap.getAddress();
    const uint16_t mapNum = record.chunkMap.getMapNum();
    const uint64_t repeat = record.chunkMap.getRepeat();
    const uint64_t mapOffset = record.chunkMap.getOffset();
    for (uint16_t j = 0; j < mapNum; ++j) {
      const uint64_t storedSize = record.compressInfos.at(j).size;
      if (storedSize > answer.dataLen - cursor) {
        TOLV_THROW(tex::DataCorrupt, "chunk [%s] of [%llu] bytes runs past the answer's [%llu] stored bytes",
                   address.str().c_str(), mountUll(storedSize), mountUll(answer.dataLen));
      }
      unsigned char iv[16];
      getInitialVector(address, iv);
      const std::shared_ptr<const DecryptKey> key = _getDatakey(record.dataKeyId);
      scratch.assign(storedSize, '\0');
      if (storedSize > 0) aes256CtrDecrypt(answer.data.get() + cursor, storedSize, key->key(), iv, scratch.data());
      decode(record, j, address, scratch.data(), storedSize, chunk);
      if (!firstChecked) {
        const uint64_t head = mapOffset + uint64_t{j} * kMountChunk;
        if (head != offset) {
          TOLV_THROW(tex::Exception, "Error: fist chunkmap head[%llu] is not aligned with offset[%llu]", mountUll(head),
                     mountUll(offset));
        }
        firstChecked = true;
      }
      for (uint64_t r = 0; r <= repeat; ++r) {
        const uint64_t at = mapOffset + (r * mapNum + j) * kMountChunk;
        if (at >= offset + length) break;
        place(chunk, at, offset, length, buf);
      }
      address =
          ChunkAddress(address.getPoolID(), address.getBucketID(), static_cast<uint16_t>(address.getChunkIdx() + 1));
      cursor += storedSize;
    }
  }
}

FuseDataReader::FuseDataReader(const tolvkit::AuthInfo& authInfo, const std::string& password,
                               const std::string& privateKey)
    : impl_(std::make_unique<Impl>(authInfo, password, privateKey)) {}

FuseDataReader::~FuseDataReader() = default;

void FuseDataReader::read(int fd, uint64_t offset, uint64_t length, char* buf) { impl_->read(fd, offset, length, buf); }

}  // namespace DedupEngine::API
