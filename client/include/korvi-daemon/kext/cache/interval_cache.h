// A request cache over a fixed set of byte ranges of the disk (intervals), held whole and packed one
// after the other in a data file that an index file describes. The device keeps the first 10 MiB of
// every new disk here. Index: packed 24-byte little-endian records {offset, length, position}, one
// per interval in order; data file: exactly the sum of the interval lengths, the bytes of an interval
// at [position, position + length).
//
// Life: constructor, setIntervals, initDataFile, then requests (a new cache); or constructor,
// openIndexFile, openDataFile (a reopened one); flushIndexFile and closeDataFile at the end. The
// intervals never change after they are set or loaded: writes change data-file bytes only.
// Results and threads: as MacCache. The data file is owned and closed by the destructor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/kext/cache/mac_cache.h>

struct IntervalInfo {
  uint64_t offset = 0;    // first byte of the interval on the disk
  uint64_t length = 0;    // bytes in the interval
  uint64_t position = 0;  // where its first byte lies in the data file

  // offset, length and position in decimal, tab-separated.
  std::string toString() const;
};

class IntervalCache final : public MacCache {
 public:
  // Remembers the paths; touches no file.
  IntervalCache(const std::string& index_path, const std::string& data_path);
  ~IntervalCache();

  // Stores each disk write into the parts of the intervals it covers; one hit per piece.
  int write(uint64_t offset, uint64_t length, const char* data) override;
  // A hit when one interval holds the whole range; answers up to the interval's end.
  int readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) override;
  // Takes nothing in: the intervals are fixed. 0.
  int update(uint64_t offset, uint64_t length, const char* data) override;
  int check(std::string image_path) override;
  std::string toString() override;
  // "": the intervals are in toString already.
  std::string toDetailString() override;

  // On a new, empty cache: the intervals in the given order, packed back to back from position 0.
  void setIntervals(const std::vector<std::pair<uint64_t, uint64_t>>& intervals);
  // Creates a new, sparse data file of the intervals' total length (replacing any file) and keeps it
  // open. Fails without intervals.
  int initDataFile();
  // Loads the intervals from the index file; a failure keeps the whole records read before it.
  int openIndexFile();
  // Opens the existing data file, which must be exactly the intervals' total length.
  int openDataFile();
  int flushIndexFile();
  void closeDataFile();

  const std::vector<IntervalInfo>& getIntervals() const { return m_intervals; }

 private:
  std::string m_index_path;
  std::string m_data_path;
  FILE* m_data_file = nullptr;
  std::vector<IntervalInfo> m_intervals;
  uint64_t m_data_length = 0;
};
