// Shared by the reader's tests: the stored chunks and restore stand-in of the engine's test support, and the last
// version of a file written into a local repository.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/testing/stored_chunks.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/records/transfer_info.h>

namespace reader_test {

using DedupEngine::testing::addressRun;
using DedupEngine::testing::encryptChunk;
using DedupEngine::testing::kStoredChunk;
using DedupEngine::testing::lz4;
using DedupEngine::testing::plainChunk;
using DedupEngine::testing::put;
using DedupEngine::testing::RestoreStandinTest;
using DedupEngine::testing::zstd;

// Records `path` in the repository below root as last backed up with `maps` and `size` bytes (stream 4, session 8).
inline void writeLastVersion(const tolvkit::Path& root, const std::string& path,
                             const std::vector<DedupEngine::ChunkMapRead>& maps, uint64_t size) {
  const tolvkit::Path repo = DedupEngine::Repository::getRepoPath(root);
  std::filesystem::create_directories(root.posix_str());
  tolvkit::mkdirRecursive(root, repo.relative(root));
  tolvkit::mkdirRecursive(root, DedupEngine::Repository::getCompPath(root).relative(root));
  uint64_t head = 0;
  {
    DedupEngine::CompositionWrite writer(DedupEngine::Repository::getCompPath(root), 4, 8);
    head = writer.start(0);
    for (const auto& map : maps) writer.step(map);
    Json::Value attributes(Json::objectValue);
    attributes["path"] = path;
    writer._end(true, attributes);
  }
  const tolvkit::Path fileMap = DedupEngine::getFileMapPath(repo);
  DedupEngine::FileMapWrite::createTable(fileMap);
  DedupEngine::FileMapWrite rows(fileMap, false);
  rows.insert(path, 1, {}, size, 4, 8, head, tolvkit::TransferInfo{}, "", 3);
}

}  // namespace reader_test
