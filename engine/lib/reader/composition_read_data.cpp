#include <tolvdedup-engine/reader/composition_read_data.h>

#include <algorithm>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvkit/exception/classes.h>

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
