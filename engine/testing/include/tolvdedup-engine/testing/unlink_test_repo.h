// Shared by the unlink tests: a real repository tree built with the project's writers
// (compositions, file-map rows, extent reference tables, sample index), so an unlink
// subtracts real references and reads real records.
#pragma once

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <tolvkit/records/transfer_info.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/comp_address.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/chunk_map.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine::testing {

// Every regular file below `dir` with its content, by relative path.
inline std::map<std::string, std::string> fileTree(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = readFile(entry.path().string());
    }
  }
  return files;
}

// The names in `dir`, sorted.
inline std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An address map of `count` chunks at file chunk `fileChunk`, from chunk `chunk` of a bucket.
inline ChunkMapRead run(uint64_t fileChunk, uint8_t pool, uint64_t bucket, uint16_t chunk, uint16_t count) {
  return ChunkMapRead(fileChunk * CHUNK_SIZE, ChunkAddress(pool, bucket, chunk), count, 0, false);
}

class UnlinkTestRepo {
 public:
  UnlinkTestRepo() {
    std::filesystem::create_directory(repo().posix_str());
    create_repo_filedir(repo(), false, false);
    createRepoState(root(), CompressAlgorithm::None, EncryptAlgorithm::None);
    SampleIndex::create(repo());
  }

  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  tolvkit::Path repo() const { return Repository::getRepoPath(root()); }
  std::string data(const std::string& relative) const { return repo().posix_str() + "/" + relative; }

  // One complete composition record of (stream, session) with `maps` (file order), its
  // file-map row, and (unless `counted` is false) its references counted at the next
  // commitReferences().
  CompAddress addFile(const std::string& path, uint8_t stream, uint64_t session, const std::vector<ChunkMapRead>& maps,
                      bool counted = true) {
    auto& writer = writers_[{stream, session}];
    if (!writer) writer = std::make_unique<CompositionWrite>(Repository::getCompPath(root()), stream, session);
    const uint64_t head = writer->start(1);
    if (counted) refs_.begin(stream);
    for (const ChunkMapRead& map : maps) {
      writer->step(map);
      if (counted && !map.isZeroMap()) refs_.setChunkMap(stream, map);
    }
    Json::Value attributes(Json::objectValue);
    attributes["path"] = path;
    writer->_end(true, attributes);
    if (counted) refs_.end(stream);
    FileMapWrite rows(getFileMapPath(repo()), false);
    rows.insert(tolvkit::Path(path), 0, timespec{}, maps.size() * CHUNK_SIZE, stream, session, head,
                tolvkit::TransferInfo{}, tolvkit::Path(""), 0);
    return CompAddress{stream, session, head};
  }

  // Fingerprint sub-files of buckets 0 to count - 1 of `pool`, 8192 chunks each, in
  // @data/Pool (16 buckets fill one 4 MiB sub-file); once per pool, before commitReferences().
  void addFingerprints(uint8_t pool, uint32_t count) {
    const tolvkit::Path writePool = Repository::getPoolWritePath(root());
    std::filesystem::create_directories(writePool.posix_str());
    PoolControl::CommitIds ids{};
    PoolControl control(root(), 77, ids);
    {
      BucketMetaAppend appender(pool, nullptr);
      const std::string zeros(size_t{ChunkAddress::MAX_CHUNKS_PER_BUCKET} * 32, '\0');
      for (uint64_t bucket = 0; bucket < count; ++bucket) {
        appender.append(control, bucket, 0, 1, 1, ChunkAddress::MAX_CHUNKS_PER_BUCKET, zeros.data(), {});
      }
      appender.flush();
    }
    for (const auto& entry : std::filesystem::directory_iterator(writePool.posix_str())) {
      std::filesystem::rename(entry.path(),
                              Repository::getPoolPath(root()).posix_str() + "/" + entry.path().filename().string());
    }
    std::filesystem::remove_all(Repository::getRepoWritePath(root()).posix_str());
  }

  // Closes the compositions and writes the reference tables into @data/Pool.
  void commitReferences() {
    writers_.clear();
    refs_.flush(false);
  }

 private:
  tolvkit::testing::TempDir dir_;
  std::map<std::pair<uint8_t, uint64_t>, std::unique_ptr<CompositionWrite>> writers_;
  ExtentRefWrite refs_{Repository::getPoolPath(root()), Repository::getPoolPath(root())};
};

}  // namespace DedupEngine::testing
