// The poller that copies the kernel extension's text log into the daemon's log folder: while the device
// controller's connection is open it asks for the extension's records every 500 ms (at once again after a full
// batch) and appends them to its file, each line behind the local time of its batch. The file is reached only
// as root's own (mode 0600): a name another user planted in the shared folder is removed, never appended to.
//
// Thread-safety: run() on one thread of its own; setAbort/isAbort, init and setLogPath from any thread (under
// the poller's mutex). Only run() touches the file. Destroying the poller closes a file still open.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class IOConnect;

class KernelLogger {
 public:
  // The file's name in the daemon's log folder.
  static constexpr const char* kFileName = "kernel_logger.txt";
  // Records of one batch: up to 500 of 256 bytes, each a zero-terminated text.
  static constexpr int kRecordBytes = 256;
  static constexpr int kMaxRecords = 500;

  KernelLogger() = default;
  ~KernelLogger();
  KernelLogger(const KernelLogger&) = delete;
  KernelLogger& operator=(const KernelLogger&) = delete;

  // No file, abort cleared, no path.
  void init();
  void setLogPath(const std::string& path);
  void setAbort(bool abort);
  bool isAbort();

  // Polls `connection` until the abort flag is set; returns at once when the file cannot be opened.
  void run(IOConnect* connection);
  // Appends one batch: true when it ended before its 500th record.
  bool writeLog(char* batch);
  // The local time as asctime writes it, its newline a space, into `out` (64 bytes); its length.
  static int getTimeString(char* out);

 private:
  std::mutex mutex_;
  bool abort_ = false;
  std::string path_;
  FILE* file_ = nullptr;
};
