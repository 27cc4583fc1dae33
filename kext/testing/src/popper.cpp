#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/testing/popper.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace korvi::kext::testing {
namespace {

constexpr uint32_t kPopSelector = 12;
constexpr uint32_t kAnswerSelector = 13;
constexpr uint32_t kHeaderBytes = 28;
constexpr uint32_t kAnswerHeaderBytes = 20;
// Enough for a batch of small requests; a larger first record is popped again with room for it.
constexpr uint32_t kPopCapacity = 64 * 1024;
// A structure crosses as a descriptor only above this size; answers are padded past it.
constexpr uint32_t kInlineLimit = 4096;

bool fullPread(int fd, uint8_t* bytes, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      std::fill(bytes + done, bytes + length, 0);  // past the end of the file: never written
      return true;
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

bool fullPwrite(int fd, const uint8_t* bytes, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t wrote = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<uint64_t>(wrote);
  }
  return true;
}

}  // namespace

Popper::Popper(const std::string& socketPath) : connection_(HostConnection::connect(socketPath)) {
  if (connection_ == nullptr) throw std::runtime_error("the device host does not accept at " + socketPath);
  thread_ = std::thread([this] { run(); });
}

Popper::~Popper() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  connection_.reset();
  for (const auto& [id, fd] : backing_) ::close(fd);
}

void Popper::serveFromFile(uint32_t deviceId, const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make the backing file " + path);
  }
  std::lock_guard lock(mutex_);
  auto [it, added] = backing_.emplace(deviceId, fd);
  if (!added) {
    ::close(it->second);
    it->second = fd;
  }
}

void Popper::pause() {
  std::unique_lock lock(mutex_);
  paused_ = true;
  parkedChanged_.wait(lock, [this] { return parked_ || stopping_; });
}

void Popper::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}
void Popper::slowDown(std::chrono::microseconds perBatch) { slowMicros_ = perBatch.count(); }

void Popper::abandon() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  parkedChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
  connection_->abandon();
}

int Popper::backingOf(uint32_t deviceId) {
  std::lock_guard lock(mutex_);
  auto it = backing_.find(deviceId);
  return it == backing_.end() ? -1 : it->second;
}

void Popper::run() {
  // Idle polls back off from 50 µs to 2 ms, the kernel's own poll period, so a quiet disk costs little.
  std::chrono::microseconds idle(50);
  while (!stopping_) {
    {
      std::lock_guard lock(mutex_);
      parked_ = paused_.load();
      if (parked_) parkedChanged_.notify_all();
    }
    if (!parked_ && serveOneBatch()) {
      idle = std::chrono::microseconds(50);
      if (const int64_t slow = slowMicros_.load(); slow > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(slow));
      continue;
    }
    std::this_thread::sleep_for(idle);
    idle = std::min(idle * 2, std::chrono::microseconds(2000));
  }
}

bool Popper::serveOneBatch() {
  auto reply = connection_->call(kPopSelector, {}, {}, kPopCapacity, 1);
  if (!reply || reply->result != 0 || reply->scalars.size() != 1) {
    if (!stopping_) ++failures_;
    return false;
  }
  if (reply->scalars[0] == 2) {
    const uint32_t needed = getLittleEndian32(reply->structureOutput.data());
    reply = connection_->call(kPopSelector, {}, {}, std::max(needed, kInlineLimit + 1), 1);
    if (!reply || reply->result != 0 || reply->scalars.size() != 1) {
      ++failures_;
      return false;
    }
  }
  if (reply->scalars[0] != 1) return false;
  const std::vector<uint8_t>& batch = reply->structureOutput;
  size_t at = 0;
  while (at + kHeaderBytes <= batch.size()) {
    const uint8_t* header = batch.data() + at;
    const uint32_t deviceId = getLittleEndian32(header);
    if (deviceId == 0) break;
    const uint32_t type = getLittleEndian32(header + 8);
    const uint64_t offset = getLittleEndian64(header + 12);
    const uint64_t length = getLittleEndian64(header + 20);
    at += kHeaderBytes;
    const int fd = backingOf(deviceId);
    if (type == 1) {
      if (at + length > batch.size()) {
        ++failures_;
        return true;
      }
      if (fd >= 0 && !fullPwrite(fd, batch.data() + at, length, offset)) ++failures_;
      at += length;
      ++writes_;
      writtenBytes_ += length;
      continue;
    }
    std::vector<uint8_t> answer(std::max<uint64_t>(kAnswerHeaderBytes + length, kInlineLimit + 1), 0);
    putLittleEndian32(answer.data(), deviceId);
    putLittleEndian64(answer.data() + 4, offset);
    putLittleEndian64(answer.data() + 12, length);
    if (fd >= 0 && !fullPread(fd, answer.data() + kAnswerHeaderBytes, length, offset)) ++failures_;
    auto answered = connection_->call(kAnswerSelector, {}, std::move(answer));
    if (!answered || answered->result != 0) {
      if (!stopping_) ++failures_;
    }
    ++reads_;
  }
  return true;
}

}  // namespace korvi::kext::testing
