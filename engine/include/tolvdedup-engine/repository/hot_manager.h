// The hot indexes of one repository while an engine writes to it: one Content per hot
// id, loaded on first use, fed with the records that the sample index pushes out, and
// turned into new hot files at each checkpoint.
//
// flush() writes the changed files into a flush directory (the write area's "Hot") and
// returns the new hot-info list and the files to commit; HotTempFile turns those into
// moves (removals first, then index files, then candidate files, each by hot id).
//
// Concurrency: the manager's mutex guards the content map and is held for all of
// flush; each content's mutex guards its members (taken before the hot index's own
// lock). A content's index is published under a mutex of its own that is held only to
// copy the pointer, so the lookup fast path never waits for a load. flush() never
// waits: a busy mutex is a broken calling order.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/hot_info.h>
#include <tolvdedup-engine/repository/move_file.h>

namespace DedupEngine {

// The new hot files of a flush, by hot id in ascending order.
class HotTempFile {
 public:
  HotTempFile() = default;
  HotTempFile(const std::list<uint16_t>& idxIDs, const std::list<uint16_t>& candIDs,
              const std::list<uint16_t>& unlinkCandIDs);

  // Appends: unlink of each committed candidate file to remove (action 3), then the
  // force renames of the new index files and of the new candidate files (action 1).
  void getFileMoved(const tolvkit::Path& hotDir, const tolvkit::Path& flushDir, std::list<FileMoved>& moves) const;
  // The index-file paths in `dir`, then the candidate-file paths.
  std::list<tolvkit::Path> getCommitFile(const tolvkit::Path& dir) const;
  // The candidate-file paths in `dir` of the committed candidate files to remove.
  std::list<tolvkit::Path> getUnlinkFile(const tolvkit::Path& dir) const;

  const std::list<uint16_t>& idxIDs() const { return idxIDs_; }
  const std::list<uint16_t>& candIDs() const { return candIDs_; }
  const std::list<uint16_t>& unlinkCandIDs() const { return unlinkCandIDs_; }

 private:
  std::list<uint16_t> idxIDs_;
  std::list<uint16_t> candIDs_;
  std::list<uint16_t> unlinkCandIDs_;
};

class HotManager {
 public:
  class Content {
   public:
    struct FlushResult {
      uint32_t minPopular = 0;
      uint16_t flags = 0;
      bool idxWritten = false;   // a new index file was written
      bool candWritten = false;  // a new candidate file (or, with idxWritten, the old one is to go)
    };

    Content(uint32_t minPopular, uint16_t flags) : minPopular_(minPopular), flags_(flags) {}
    // Logs "Destruct Hot content with some cand record left[%zu]" when candidates are lost.
    ~Content();
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    // The read view, loading the hot index (committed files and buffered candidates)
    // on first use; concurrent first requests load it once.
    HotIndexRead loadHotIndexRead(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum);
    // DedupException "no loaded hot index".
    std::shared_ptr<HotIndex> getHotIndex() const;
    // To the loaded index, or to the candidate buffer when its popularity reaches the
    // threshold.
    void add(const SampleRecord& sample);
    // Writes what changed into `flushDir` by the state of the content. DedupException
    // "Bug: invalid workflow" when the mutex is held elsewhere, "load hot index with
    // cand buffer left [%u][%zu]", "load hot index with cand file but no need to
    // flush[%u]", "written record number not match[%zu]".
    FlushResult flush(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, const tolvkit::Path& flushDir);

    uint32_t minPopular() const;
    uint16_t flags() const;
    size_t bufferedCount() const;

   private:
    // Merges the committed candidates and the buffer into a new candidate file.
    void writeCandFile(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, const tolvkit::Path& flushDir);

    std::shared_ptr<HotIndex> loadedIndex() const;
    void publish(std::shared_ptr<HotIndex> index);

    mutable std::mutex mutex_;
    uint32_t minPopular_;
    uint16_t flags_;
    // The loaded index is published under its own short-held mutex, so the lookup fast
    // path never waits for a load or flush that holds `mutex_`.
    mutable std::mutex indexMutex_;
    std::shared_ptr<HotIndex> index_;
    std::vector<HotRecord> candBuffer_;
  };

  // One content per listed hot id (a repeated id is ignored); no file is read.
  HotManager(uint32_t maxRecNum, tolvkit::Path hotDir, const std::list<HotInfo>& hotInfos);
  ~HotManager();

  // The content of `hotID`, created with threshold 1 and no files when missing.
  Content& loadContent(uint16_t hotID);
  HotIndexRead loadHotIndexRead(uint16_t hotID);
  // DedupException "hot ID[%u] is not loaded" without content, "no loaded hot index".
  std::shared_ptr<HotIndex> getHotIndex(uint16_t hotID);
  // Offers each record of non-zero popularity to the content of its hot id.
  void add(const std::list<SampleRecord>& samples);
  // Flushes every content in ascending hot id; the list holds every hot id with a
  // committed file after the commit. DedupException "Bug: invalid workflow" when the
  // manager's mutex is held elsewhere.
  std::pair<std::list<HotInfo>, HotTempFile> flush(const tolvkit::Path& flushDir);

 private:
  uint32_t maxRecNum_;
  tolvkit::Path hotDir_;
  std::map<uint16_t, std::unique_ptr<Content>> contents_;
  std::mutex mutex_;
};

}  // namespace DedupEngine
