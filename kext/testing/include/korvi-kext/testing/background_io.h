// One read or write of the block layer on a thread of its own, for requests that wait (for queue room, an answer,
// a flag). It holds a reference to the device; a request still waiting when the object goes ends the device's
// running state so that the thread can be joined.
#pragma once

#include <korvi-kext/testing/block_layer.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace korvi::kext::testing {

class BackgroundIo {
 public:
  static std::unique_ptr<BackgroundIo> read(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset,
                                            uint64_t length);
  static std::unique_ptr<BackgroundIo> write(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset,
                                             std::vector<uint8_t> data);
  ~BackgroundIo();
  BackgroundIo(const BackgroundIo&) = delete;
  BackgroundIo& operator=(const BackgroundIo&) = delete;

  bool done() const { return done_.load(); }
  // Waits (eventually) for the request to end; false when it never did.
  bool finish();
  // The outcome, once done.
  const BlockIo& result() const { return result_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  explicit BackgroundIo(com_tolvern_korvibackup_blockdevice_v2* device);
  com_tolvern_korvibackup_blockdevice_v2* device_;
  std::atomic<bool> done_{false};
  BlockIo result_;
  std::thread thread_;
};

}  // namespace korvi::kext::testing
