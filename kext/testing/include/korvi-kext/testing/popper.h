// A daemon's side of the disks for tests of the published disks: on a connection of its own to the device host,
// it pops the batches of every disk and applies each write to the disk's sparse backing file and answers each
// read from it. Pops and answers need no openCall, so the popper runs beside a client that holds the service.
// A disk without a backing file is served by a null consumer: its writes are dropped and its reads answered
// with zeros.
//
// It can be paused (no pops until resumed: the disks' requests wait), slowed (a pause after every batch) and its
// connection abandoned as a killed client's would be. Thread-safe; one thread of its own, ended at destruction.
#pragma once

#include <korvi-kext/testing/host_connection.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvi::kext::testing {

class Popper {
 public:
  // Throws std::runtime_error when the socket does not accept.
  explicit Popper(const std::string& socketPath);
  ~Popper();
  Popper(const Popper&) = delete;
  Popper& operator=(const Popper&) = delete;

  // Serves disk `deviceId` of `size` bytes from the sparse file at `path`, made (or cut) to that size.
  void serveFromFile(uint32_t deviceId, const std::string& path, uint64_t size);
  // Returns once no batch is being popped or served; nothing is popped until resume().
  void pause();
  void resume();
  // A pause after each batch popped; zero (the start) for none.
  void slowDown(std::chrono::microseconds perBatch);
  // Stops popping and ends the connection without a close frame; the popper is done.
  void abandon();

  uint64_t writesApplied() const { return writes_; }
  // The bytes of the writes applied, over every disk.
  uint64_t bytesWritten() const { return writtenBytes_; }
  uint64_t readsAnswered() const { return reads_; }
  // Answers the host refused, or I/O on a backing file that failed; a test expects none.
  uint64_t failures() const { return failures_; }

 private:
  void run();
  // Pops one batch and serves it; false when nothing was queued.
  bool serveOneBatch();
  int backingOf(uint32_t deviceId);

  std::unique_ptr<HostConnection> connection_;
  std::mutex mutex_;
  std::map<uint32_t, int> backing_;
  std::atomic<bool> paused_{false};
  std::condition_variable parkedChanged_;
  bool parked_ = false;  // the thread saw the pause before its next pop
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> slowMicros_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> writtenBytes_{0};
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> failures_{0};
  std::thread thread_;
};

}  // namespace korvi::kext::testing
