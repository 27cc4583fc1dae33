// The previous hot file format ("HoOt" 0.0, 20-byte HotRecordOld records without an
// extent index): its writer, store and index. The engine writes only 1.0 and reads 0.0
// files through HotIndexIterator and HotData (hot_index.h); these classes build, index
// and write 0.0 stores the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/hot_index.h>

namespace DedupEngine {

// Creates a 0.0 hot file exclusively; RecordWriteAdv::flush finishes it.
class HotDataWriteOld : public RecordWriteAdv {
 public:
  explicit HotDataWriteOld(const tolvkit::Path& path);
};

class HotDataOld : public HotStore<HotRecordOld> {
 public:
  // As HotData, reading only 0.0 files (a 1.0 file fails the version check).
  HotDataOld(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
             const std::vector<HotRecordOld>& candBuffer);

  // Writes the store as a 0.0 {dir}/<hotID>.idx, each key once.
  void flush(const tolvkit::Path& dir, const CuckooHash& hash);
  // The sort-out; this store stays dirty until the caller has installed the new one.
  std::unique_ptr<HotDataOld> flush() const;
};

class HotIndexOld {
 public:
  HotIndexOld(const tolvkit::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool loadIndex, bool loadCand,
              const std::vector<HotRecordOld>& candBuffer);
  ~HotIndexOld();
  HotIndexOld(const HotIndexOld&) = delete;
  HotIndexOld& operator=(const HotIndexOld&) = delete;

  void rehash(std::pair<uint8_t, uint8_t> start);
  void add(const SampleRecord& sample);
  uint32_t flush(const tolvkit::Path& dir) const;

  std::pair<uint8_t, uint8_t> hashFunc() const;
  std::shared_ptr<const HotDataOld> data() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
