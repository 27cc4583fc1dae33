#include <tolvdedup-engine/reader/composition_read_data.h>

#include <algorithm>
#include <string>

#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine::reader {

namespace {

constexpr size_t kMaxMapsPerRead = 999;

uint64_t endOfMap(const ChunkMap& map) { return map.getOffset() + uint64_t{map.getLength()} * CHUNK_SIZE; }

}  // namespace

struct CompositionReadData::Impl {
  std::unique_ptr<CompositionRead> reader;
};

CompositionReadData::CompositionReadData(std::unique_ptr<CompositionRead> reader) : impl_(std::make_unique<Impl>()) {
  impl_->reader = std::move(reader);
}

CompositionReadData::~CompositionReadData() = default;

MapReadResult CompositionReadData::readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize) {
  if (len == 0 || maxDataSize == 0) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "bad parameter len[%llu], maxDataSize[%u]",
               static_cast<unsigned long long>(len), maxDataSize);
  }
  MapReadResult result;
  const uint64_t reqEnd = off + len;
  if (reqEnd <= off) {
    result.endOffset = off;
    return result;
  }
  uint64_t dataSize = 0;
  uint64_t cur = off;
  CompositionRead& reader = *impl_->reader;
  ChunkMapRead m = reader.seekMap(off);
  for (;;) {
    if (m.getLength() == 0) {
      m = reader.readMap();
      if (m.getLength() == 0) {
        result.endOffset = reqEnd;
        break;
      }
    }
    if (m.getOffset() != cur) {
      if (!result.maps.empty()) {
        result.endOffset = cur;
        break;
      }
      if (m.getOffset() >= reqEnd) {
        result.endOffset = reqEnd;
        break;
      }
    }
    if (cur < m.getOffset() || cur >= endOfMap(m)) {
      if (!result.maps.empty() || cur >= m.getOffset()) {
        TOLV_THROW(tolvkit::exception::Exception,
                   "impossible, offset [%lld] should not be smaller than offset of first chunk map [%lld]",
                   static_cast<long long>(off), static_cast<long long>(m.getOffset()));
      }
      cur = m.getOffset();
    }
    uint64_t stop = std::min(endOfMap(m), reqEnd);
    if (m.getType() == ChunkMap::Type::AddressMap) {
      stop = std::min(stop, cur + (maxDataSize - dataSize));
      dataSize += stop - cur;
    }
    if (cur == m.getOffset() && stop == endOfMap(m)) {
      result.maps.push_back(m);
    } else {
      for (auto& piece : m.trim(cur, stop)) result.maps.push_back(std::move(piece));
    }
    cur = endOfMap(result.maps.back());
    if (cur >= reqEnd || dataSize >= maxDataSize || result.maps.size() > kMaxMapsPerRead) {
      result.endOffset = cur;
      break;
    }
    m = reader.readMap();
  }
  result.dataSize = static_cast<uint32_t>(dataSize);
  return result;
}

ChunkDataResult::ChunkDataResult() = default;
ChunkDataResult::~ChunkDataResult() = default;
ChunkDataResult::ChunkDataResult(ChunkDataResult&&) noexcept = default;
ChunkDataResult& ChunkDataResult::operator=(ChunkDataResult&&) noexcept = default;

ChunkDataResult CompositionReadData::readData(const tolvkit::AuthInfo& auth, const std::list<ChunkMapRead>& maps,
                                              const tolvkit::BucketSeqInfo& seqInfo) {
  using tolvkit::exception::DedupEngine::DedupException;
  if (maps.empty()) TOLV_THROW(DedupException, "no chunkmap provide [%s]", auth.accountId.c_str());
  std::string records;
  records.reserve(maps.size() * RestoreMetaWrapper::getRecLength());
  uint64_t wantDataSize = 0;
  for (const ChunkMapRead& map : maps) {
    if (map.isZeroMap()) continue;
    const ChunkMapRecord record(map);
    records.append(reinterpret_cast<const char*>(record.data()), record.size());
    wantDataSize += uint64_t{map.getLength()} * CHUNK_SIZE;
  }

  ChunkDataResult result;
  ParsedReadResult reply;
  if (!records.empty()) {
    tolvkit::KorviRestoreAgent agent(auth);
    reply = parseReadStr(agent.readBucketData(tolvkit::toBase64(records, tolvkit::Base64Mode::Standard), seqInfo));
    // Stored chunks are never larger than the plain ones, so a longer reply cannot belong to these maps; the
    // carrier of the bytes counts in 32 bits.
    if (reply.dataLen > std::min<uint64_t>(wantDataSize, UINT32_MAX)) {
      TOLV_THROW(DedupException, "Failed! wantDataSize[%llu] < retDataSize[%llu], chunkmap[%s]",
                 static_cast<unsigned long long>(wantDataSize), static_cast<unsigned long long>(reply.dataLen),
                 toStr(maps.front()).c_str());
    }
  }
  auto returned = reply.metas.begin();
  for (const ChunkMapRead& map : maps) {
    if (map.isZeroMap()) {
      result.metas.push_back(ChunkMeta{map, {}, 0});
      continue;
    }
    if (returned == reply.metas.end()) {
      TOLV_THROW(DedupException, "Failed! no data meta anymore, chunkmap[%s]", toStr(map).c_str());
    }
    if (!(returned->chunkMap == map)) {
      TOLV_THROW(DedupException, "Failed! chunkmap not match, local ckmap[%s], korvi ckmap[%s]", toStr(map).c_str(),
                 toStr(returned->chunkMap).c_str());
    }
    result.metas.push_back(ChunkMeta{map, std::move(returned->compressInfos), returned->dataKeyId});
    ++returned;
  }
  if (returned != reply.metas.end()) {
    TOLV_THROW(DedupException, "Failed! counts of data meta does NOT sync with chunkmap[%s], korvi ckmap[%s]",
               toStr(maps.back()).c_str(), toStr(returned->chunkMap).c_str());
  }
  if (reply.dataLen > 0) {
    result.data = std::make_unique<DataWrap>(std::move(reply.data), static_cast<uint32_t>(reply.dataLen));
  }
  return result;
}

ReferCompositionRead::ReferCompositionRead(const tolvkit::Path& root, const tolvkit::Path& file) : file_(file) {
  FileInfo info;
  try {
    FileMapRead fileMap(getFileMapPath(Repository::getRepoPath(root)), false);
    info = fileMap.get(file);
  } catch (const tolvkit::exception::SqlNoRec&) {
    TOLV_THROW(tolvkit::exception::FileNotExist, "file not exist[%s][%s]", root.posix_str().c_str(),
               file.posix_str().c_str());
  }
  auto reader = std::make_unique<CompositionRead>(Repository::getCompPath(root), info.streamId,
                                                  static_cast<uint64_t>(info.sessionId), true, false, false);
  const auto [status, hotId, count] = reader->prepare(static_cast<uint64_t>(info.offset));
  if (status == 1) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException,
               "invalid composition status for composition that have been backup done. last version file [%s]",
               file.posix_str().c_str());
  }
  data_ = std::make_unique<CompositionReadData>(std::move(reader));
  fileSize_ = info.size;
}

ReferCompositionRead::~ReferCompositionRead() = default;

MapReadResult ReferCompositionRead::readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize) {
  // Compared without the sum, which could wrap.
  if (off > fileSize_ || len > fileSize_ - off) {
    TOLV_THROW(tolvkit::exception::Exception,
               "invalid request offset:  file [%s], req offset [%llu], len [%llu], _fileSize[%llu]",
               file_.posix_str().c_str(), static_cast<unsigned long long>(off), static_cast<unsigned long long>(len),
               static_cast<unsigned long long>(fileSize_));
  }
  return data_->readUntilHole(off, len, maxDataSize);
}

}  // namespace DedupEngine::reader
