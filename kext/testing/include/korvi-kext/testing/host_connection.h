// A client of the device host's socket, as the daemon is one: framed calls, any number in flight from any
// threads, each waiting for the reply with its call id. Thread-safe.
#pragma once

#include <korvi-kext/wire/frame.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvi::kext::testing {

class HostConnection {
 public:
  // Connected to the socket at `socketPath`, or nullptr when nothing accepts there.
  static std::unique_ptr<HostConnection> connect(const std::string& socketPath);
  // Closes in order (a close frame) unless the connection was abandoned or ended.
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // One call; its reply, its structure output padded to the capacity, or nothing when the connection ended first.
  std::optional<wire::ReplyFrame> call(uint32_t selector, std::vector<uint64_t> scalars = {},
                                       std::vector<uint8_t> structureInput = {}, uint32_t structureOutputCapacity = 0,
                                       uint32_t scalarOutputCount = 0);
  // Ends the connection with a close frame.
  void close();
  // Ends the stream with no close frame, as the connection of a killed client ends.
  void abandon();
  // Whether the host ended the connection (or it was closed here).
  bool ended() const { return ended_; }

 private:
  explicit HostConnection(int fd);
  void readReplies();
  bool send(const wire::Frame& frame);

  int fd_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable replied_;
  std::map<uint64_t, wire::ReplyFrame> replies_;
  uint64_t nextCallId_ = 1;
  std::atomic<bool> ended_{false};
  std::atomic<bool> closedHere_{false};
  std::thread reader_;
};

// Adds a disk of `size` bytes named `name` as the daemon does, through a connection that holds the service (open
// call made); its device id, or 0 when the host refused.
uint32_t addDisk(HostConnection& connection, const std::string& name, uint64_t size, bool writeProtect = false);

}  // namespace korvi::kext::testing
