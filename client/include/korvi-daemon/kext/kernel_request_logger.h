// The poller that copies the kernel extension's per-request records into a binary log file and counts how
// often each 64 KiB slot of a virtual disk is read. Each run rotates the previous runs' files into five gzip
// generations beside the file ("<file>_0.gz" the newest) and starts the file anew; a run writes at most
// 10000001 records. The read counts outlive runs until clearStatistic. The log folder is root's alone, but a file
// in it may have a name elsewhere that others made, and a folder older releases left open may be met: each file is
// reached only as root's own (mode 0600, tolvkit/fs/own_file.h), and a name someone else planted is removed, never
// written, read or compressed.
//
// File records, 32 bytes, little-endian: u32 kind word, 4 bytes of padding, u64 offset, u32 length, u32 Unix
// seconds when written, u64 service time in nanoseconds.
//
// Thread-safety: run() on one thread of its own; the other operations from any thread, under the poller's
// mutex (the device controller holds its own mutex first). Destroying the poller closes a file still open.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class IOConnect;

class KernelRequestLogger {
 public:
  // The file's name in the daemon's log folder.
  static constexpr const char* kFileName = "kernel_request_logger.txt";
  static constexpr int kSlotBytes = 32;
  static constexpr int kMaxSlots = 500;
  static constexpr uint64_t kReadSlotBytes = 65536;
  static constexpr size_t kMaxMetaSlots = 9600;
  static constexpr int kMaxRecordsPerRun = 10000000;  // one more is written before the cap stops a run

  KernelRequestLogger() = default;
  ~KernelRequestLogger();
  KernelRequestLogger(const KernelRequestLogger&) = delete;
  KernelRequestLogger& operator=(const KernelRequestLogger&) = delete;

  // No file, abort cleared, no path, no record written; the read counts stay.
  void init();
  void setLogPath(const std::string& path);
  void setAbort(bool abort);
  bool isAbort();

  // Rotates, creates the file and polls `connection` until the abort flag is set; returns at once when the
  // file cannot be created.
  void run(IOConnect* connection);
  // Creates the file at the log path anew (truncated) unless one is open: false (logged) when it cannot be.
  bool createLogFile();
  // Writes one batch of 32-byte records and counts its reads: true when it ended before its 500th record;
  // false after 500 records or when the per-run cap stopped it.
  bool writeLog(char* batch);
  // Shifts "<file>_0.gz" … "<file>_3.gz" up by one generation (dropping what was beyond the fifth; only as far
  // as the first free one) and compresses the file itself into "<file>_0.gz". A file that cannot be compressed
  // becomes "<file>_0", which the next rotation compresses. A rotation killed at any point loses no generation
  // and leaves no partial archive: the next one completes it.
  void rotateLog();

  void clearStatistic();
  // Adds {"<slot offset>": reads} to `out` for the 9600 most read slots (all when there are fewer).
  void getNewCacheMeta(Json::Value& out);

 private:
  std::mutex mutex_;
  bool abort_ = false;
  std::string path_;
  std::map<uint64_t, uint64_t> readStatistic_;
  FILE* file_ = nullptr;
  int written_ = 0;
};
