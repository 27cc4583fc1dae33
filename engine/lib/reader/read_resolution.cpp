// Where every byte of a read is found: the local buffer (not yet committed), this backup's committed chunk maps,
// or the file's previous version; the cloud's share fetched in one request and decoded into the read segment.
#include <algorithm>
#include <cstring>
#include <vector>

#include <tolvdedup-engine/reader/backup_composition_buffer.h>
#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/composition_read_data.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include "read_worker.h"

namespace DedupEngine::reader {

namespace tex = tolvkit::exception;

// Guards a source before bytes are taken from it: a missing, null or empty buffer means that the
// ranges and the data disagree. The offset serves the message alone.
void checkParams(const std::unique_ptr<DataWrap>& wrap, uint64_t offset) {
  if (wrap == nullptr || wrap->data == nullptr || wrap->len == 0) {
    TOLV_THROW(tex::Exception, "impossible, last data offset [%lld]", static_cast<long long>(offset));
  }
}

// Returns the end of what can be read: the larger of the previous version's size and the write
// offset. With 10 MiB before and 4 MiB written so far, reads reach 10 MiB. An absent composition
// buffer means that no file is open. The mutex is released on return, so _readMeta takes it again.
uint64_t ReadWorker::_checkBeforeRead(const ReadRequest& request) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_compBuffer == nullptr) {
    TOLV_THROW(tex::Exception, "file [%s] has not been prepared req offset [%lld], req len [%lld]",
               _filePath.posix_str().c_str(), static_cast<long long>(request.offset),
               static_cast<long long>(request.length));
  }
  return std::max(_lastVersion != nullptr ? _lastVersion->fileSize() : 0, _writeOff);
}

// Answers one request in three steps: _readMeta lists the ranges and collects local bytes, the
// cloud is asked once for the chunk maps among them, and _copyData packs the data into the shared
// segment. The flag returned tells run() that the cloud was reached, which postpones the next
// keep-alive.
std::pair<MetaResult, bool> ReadWorker::_read(const ReadRequest& request) {
  MetaResult result;
  result.offset = request.offset;
  const uint64_t readable = _checkBeforeRead(request);
  // Stops at UINT64_MAX instead of wrapping: offset 4096 with length UINT64_MAX ends at
  // UINT64_MAX, not at 4095.
  const uint64_t requestEnd = request.offset + std::min(request.length, UINT64_MAX - request.offset);
  // Entirely past the readable end: the answer has no pieces and its end offset is that of the
  // request.
  if (request.offset >= readable) {
    result.endOffset = requestEnd;
    return {result, false};
  }
  // The segment size is the data budget, so a large request can be answered in part; the end
  // offset then tells where to go on.
  auto [records, local] = _readMeta(request.offset, std::min(readable, requestEnd), _readShmSize);

  // Kept in record order, zero maps included, because _copyData walks the fetched metas in step
  // with the records.
  std::list<ChunkMapRead> maps;
  for (const MetaRecord& record : records) {
    if (record.map) maps.push_back(*record.map);
  }
  std::unique_ptr<DataWrap> cloud;
  std::list<ChunkMeta> metas;
  if (!maps.empty()) {
    if (_isUnitTest) {
      cloud = _fetchData(maps);
    } else {
      // Runs without the mutex held and may call the function again on a new stream; the results
      // are assigned once a fetch has returned.
      _retryDecorator([&](const tolvkit::AuthInfo& auth) {
        ChunkDataResult fetched = CompositionReadData::readData(auth, maps, _bucketSeq);
        metas = std::move(fetched.metas);
        cloud = std::move(fetched.data);
      });
    }
  }
  const bool fromCloud = !_isUnitTest && cloud != nullptr;
  result.dataSize = _copyData(records, std::move(local), std::move(cloud), metas,
                              static_cast<char*>(_readShm->map->get()), _readShmSize);
  // With records the answer ends at the last one, even if the request went further. Without
  // records the whole range is a hole.
  result.endOffset = records.empty() ? requestEnd : records.back().cbt.offset + records.back().cbt.len;
  for (const MetaRecord& record : records) result.cbts.push_back(record.cbt);
  return {std::move(result), fromCloud};
}

// Walks from begin to end and asks, for each position, the source that owns it: committed maps
// below the commit offset, the local buffer up to the write offset, the previous version for gaps
// and beyond. Records come out in file order, and local bytes are joined in the same order. The
// mutex is held throughout, so a commit cannot move bytes between the sources halfway.
std::pair<std::list<MetaRecord>, std::unique_ptr<DataWrap>> ReadWorker::_readMeta(uint64_t begin, uint64_t end,
                                                                                  uint32_t budget) {
  std::list<MetaRecord> records;
  std::unique_ptr<DataWrap> local;
  if (begin >= end || budget == 0) return {std::move(records), std::move(local)};

  std::lock_guard<std::mutex> lock(_mutex);
  const uint64_t writeOff = _writeOff;
  const uint64_t commitOff = _commitOff;
  uint64_t total = 0;
  uint64_t a = begin;

  // Bytes [a, gapEnd) that this backup does not hold: the previous version answers those it has. Its lookup is
  // clipped at its size, since a file that grew has no previous bytes past its old end.
  auto fromLastVersion = [&](uint64_t gapEnd, uint64_t left) {
    const uint64_t lastSize = _lastVersion != nullptr ? _lastVersion->fileSize() : 0;
    // Nothing to show here, so the gap is skipped without a record. With a previous size of 8192
    // and a gap of [8192, 20480), the position jumps to 20480.
    if (a >= lastSize) {
      a = gapEnd;
      return;
    }
    // May stop before the end of the gap; the loop then looks again from the new position.
    const MapReadResult found = _lastVersion->readUntilHole(a, std::min(gapEnd, lastSize) - a,
                                                            static_cast<uint32_t>(left));
    _add_meta(CBT::Source::LastVersion, found.maps, records);
    total += found.dataSize;
    a = found.endOffset;
  };

  while (a < end && total < budget) {
    const uint64_t left = budget - total;
    const uint64_t before = a;
    // Beyond the bytes of this backup, what remains can come from the previous version alone.
    if (a >= writeOff) {
      if (_lastVersion == nullptr || a >= _lastVersion->fileSize()) break;
      fromLastVersion(end, left);
    } else {
      const bool committed = a < commitOff;
      // Cut at the border between the two buffers, so one lookup stays within one of them. At 4096
      // with a commit offset of 16384 and an end of 65536, n is 12288.
      const uint64_t n = std::min(committed ? commitOff : writeOff, end) - a;
      const auto [found, first] = committed ? _compBuffer->getFirstOffset(a, n) : _dataBuffer->getFirstOffset(a, n);
      if (found && first < a) {
        TOLV_THROW(tex::Exception, "impossible case [%lld], buffer[%lld]", static_cast<long long>(a),
                   static_cast<long long>(first));
      }
      // The buffer has nothing at this position. The gap lasts until its first entry, or to the
      // end of the lookup range if that comes sooner.
      if (!found || first > a) {
        fromLastVersion(found ? std::min(first, a + n) : a + n, left);
      } else if (committed) {
        const MapReadResult maps = _compBuffer->readUntilHole(a, n, static_cast<uint32_t>(left));
        // The lookup above reported an entry covering this position, so the result has to start
        // exactly here.
        if (maps.maps.empty() || maps.maps.front().getOffset() != a) {
          TOLV_THROW(tex::Exception, "impossible case ==> offset doesn't aligned to the result [%lld]",
                     static_cast<long long>(a));
        }
        _add_meta(CBT::Source::BackupComposition, maps.maps, records);
        total += maps.dataSize;
        a = maps.endOffset;
      } else {
        DataReadResult data = _dataBuffer->readUntilHole(a, n, static_cast<uint32_t>(left));
        if (data.cbts.empty() || data.cbts.front().offset != a) {
          TOLV_THROW(tex::Exception,
                     "impossible case ==> offset doesn't aligned to the result [%lld], [%lld], retBufData is null[%d]",
                     static_cast<long long>(a),
                     static_cast<long long>(data.cbts.empty() ? 0 : data.cbts.front().offset),
                     data.data == nullptr ? 1 : 0);
        }
        // Null when the result has no data bytes to add. Otherwise the bytes go behind those
        // already collected, where _copyData expects them.
        if (data.data != nullptr) {
          total += data.data->len;
          if (local == nullptr) {
            local = std::move(data.data);
          } else {
            local->append(data.data);
          }
        }
        // The empty map marks the record as local, which is how _copyData picks its source.
        for (CBT cbt : data.cbts) {
          cbt.src = CBT::Source::BackupTemp;
          records.push_back(MetaRecord{cbt, std::nullopt});
        }
        a = data.endOffset;
      }
    }
    // Every source answers at least one byte or ends the gap; anything else would spin here for ever.
    if (a <= before) {
      TOLV_THROW(tex::Exception, "impossible, read position [%llu] did not move", static_cast<unsigned long long>(a));
    }
  }
  return {std::move(records), std::move(local)};
}

// The length counts chunks with repeats included: two chunks standing three times are 6 * 4096 =
// 24576 bytes. It is widened to 64 bits before the multiplication, and validate() refuses a data
// range of 4 GiB or more.
void ReadWorker::_add_meta(CBT::Source source, const std::list<ChunkMapRead>& maps, std::list<MetaRecord>& records) {
  for (const ChunkMapRead& map : maps) {
    const CBT cbt(map.getOffset(), uint64_t{map.getLength()} * CHUNK_SIZE, map.isZeroMap(), source);
    cbt.validate();
    records.push_back(MetaRecord{cbt, map});
  }
}

// Packs the data of the records into out without gaps and returns the byte count. Three positions
// advance independently: localAt in the local bytes, cloudAt in the fetched bytes, and meta in the
// list describing them. Skipping one of them for a record would pair later records with the wrong
// data.
uint32_t ReadWorker::_copyData(const std::list<MetaRecord>& records, std::unique_ptr<DataWrap>&& local,
                               std::unique_ptr<DataWrap>&& cloud, const std::list<ChunkMeta>& chunkMetas, char* out,
                               uint32_t outSize) const {
  uint64_t done = 0;
  uint64_t lastEnd = 0;
  uint64_t localAt = 0;
  uint64_t cloudAt = 0;
  auto meta = chunkMetas.begin();
  bool first = true;
  for (const MetaRecord& record : records) {
    const CBT& cbt = record.cbt;
    // Records must ascend without overlap; gaps are allowed.
    if (!first && cbt.offset < lastEnd) {
      TOLV_THROW(tex::Exception, "impossible, offset [%lld] is not incremental: lastOff [%lld]",
                 static_cast<long long>(cbt.offset), static_cast<long long>(lastEnd));
    }
    first = false;
    lastEnd = cbt.offset + cbt.len;
    if (cbt.isZero) {
      // A zero map was part of the fetch and has its own meta, which is stepped over. A local zero
      // range has none.
      if (record.map && !_isUnitTest) ++meta;
      continue;
    }
    const uint64_t len = cbt.len;
    if (done + len > outSize) {
      TOLV_THROW(tex::Exception, "impossible, offset [%lld, %lld], done[%d], cbBuf[%d] ",
                 static_cast<long long>(cbt.offset), static_cast<long long>(len), static_cast<int>(done),
                 static_cast<int>(outSize));
    }
    if (len >= UINT32_MAX) {
      TOLV_THROW(tex::Exception, "impossible data len, offset [%lld, %lld]", static_cast<long long>(cbt.offset),
                 static_cast<long long>(len));
    }
    if (record.map && _isUnitTest) {
      TOLV_LOG_DEBUG("COMP CBT[%s], _isUnitTest[%d]", cbt.str().c_str(), 1);
      checkParams(cloud, lastEnd);
      // The injected fetch supplies plaintext, so bytes are copied as they are. cloudAt does not
      // exceed the length, so the subtraction cannot wrap.
      if (cloud->len - cloudAt < len) {
        TOLV_THROW(tex::Exception, "impossible, last data offset [%lld], cbt len[%u], DataWrapPtr size[%u], data have "
                   "done [%u]", static_cast<long long>(lastEnd), static_cast<unsigned>(len), cloud->len,
                   static_cast<unsigned>(cloudAt));
      }
      std::memcpy(out + done, cloud->get() + cloudAt, len);
      cloudAt += len;
    } else if (record.map) {
      TOLV_LOG_DEBUG("COMP CBT[%s], _isUnitTest[%d]", cbt.str().c_str(), 0);
      const ChunkMapRead& map = *record.map;
      // The metas must describe the requested maps in the same order; a mismatch would put the
      // bytes of one range at the place of another.
      if (meta == chunkMetas.end() || !(meta->chunkMap == map)) {
        TOLV_THROW(tex::Exception, "composition not match, cbt[%s], meta.comp[%s], compMetaIt[%s]",
                   cbt.str().c_str(), toStr(map).c_str(),
                   meta == chunkMetas.end() ? "" : toStr(meta->chunkMap).c_str());
      }
      checkParams(cloud, lastEnd);
      // Compared before decrypting, so data stored under another key is reported as such.
      if (_dataKey == nullptr || meta->dataKeyId != _dataKeyId) {
        TOLV_THROW(tex::Exception, "data key id not match: dataKeyId[%u], ckMeta.dataKeyId[%u], chunk map[%s]",
                   static_cast<unsigned>(_dataKeyId), static_cast<unsigned>(meta->dataKeyId), toStr(map).c_str());
      }
      const uint64_t stored = getSizeAfterDecrypt(*meta);
      std::vector<char> decrypted(stored);
      const uint32_t got = decryptByChunkMeta(*meta, _dataKey.get(), cloud->get() + cloudAt, cloud->len - cloudAt,
                                              decrypted.data(), stored);
      if (got != stored) {
        TOLV_THROW(tex::Exception, "return size not match: decrypt size[%u], ret[%u], chunk map[%s]",
                   static_cast<unsigned>(stored), got, toStr(map).c_str());
      }
      // Size of the unit without repeats. For two chunks with repeat 2 it is 8192, and the range
      // is 3 * 8192 = 24576.
      const uint32_t unitSize = uint32_t{map.getMapNum()} * CHUNK_SIZE;
      std::vector<char> unit(unitSize);
      const uint64_t counts =
          decompressByChunkMeta(*meta, decrypted.data(), static_cast<uint32_t>(stored), unit.data(), unitSize);
      const auto produced = static_cast<uint32_t>(counts >> 32);
      const auto consumed = static_cast<uint32_t>(counts);
      // The unit must be filled completely and the stored bytes used up completely.
      if (produced != unitSize || consumed != stored) {
        TOLV_THROW(tex::Exception,
                   "return size not match: decompress size[%u], decryptSize[%u], ret[%u, %u], chunk map[%s]", unitSize,
                   static_cast<unsigned>(stored), produced, consumed, toStr(map).c_str());
      }
      const uint64_t times = uint64_t{map.getRepeat()} + 1;
      if (times * unitSize != len) {
        TOLV_THROW(tex::Exception, "size not match: chunkmap's size[%u], range size[%u], chunk map[%s]",
                   static_cast<unsigned>(times * unitSize), static_cast<unsigned>(len), toStr(map).c_str());
      }
      // The unit is fetched and decoded once and then copied for each repeat, so cloudAt moves by
      // the stored size a single time.
      for (uint64_t i = 0; i < times; ++i) std::memcpy(out + done + i * unitSize, unit.data(), unitSize);
      cloudAt += stored;
      ++meta;
    } else {
      TOLV_LOG_DEBUG("DATABUF CBT[%s]", cbt.str().c_str());
      checkParams(local, lastEnd);
      if (local->len - localAt < len) {
        TOLV_THROW(tex::Exception, "impossible, last data offset [%lld], cbt len[%u], DataWrapPtr size[%u], data have "
                   "done [%u]", static_cast<long long>(lastEnd), static_cast<unsigned>(len), local->len,
                   static_cast<unsigned>(localAt));
      }
      std::memcpy(out + done, local->get() + localAt, len);
      localAt += len;
    }
    done += len;
  }
  // Fits 32 bits, since done was held to outSize.
  return static_cast<uint32_t>(done);
}

}  // namespace DedupEngine::reader
