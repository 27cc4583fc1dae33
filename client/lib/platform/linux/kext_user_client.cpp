#include <korvi-daemon/platform/kext_user_client.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-kext/wire/frame.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <tolvkit/log/log.h>
#include <tolvkit/platform/peer_credentials.h>

namespace Platform {

namespace {

namespace wire = korvi::kext::wire;

constexpr int kReturnNotPrivileged = static_cast<int>(0xe00002c1);
constexpr int kReturnBadArgument = static_cast<int>(0xe00002c2);
constexpr int kReturnNotResponding = static_cast<int>(0xe00002ed);
constexpr int kReturnNotFound = static_cast<int>(0xe00002f0);

std::string hostSocket(const std::string& ioClass) {
  if (ioClass != "com_tolvern_korvibackup_main_v2") return "";
  const char* configured = std::getenv("KORVI_KEXT_SOCKET");
  if (configured != nullptr && *configured != '\0') return configured;
  return systemPath("/var/run/korvibackupkext.sock");
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One connection to the host: calls go out whole under one lock, a reader thread hands each reply to the call
// waiting on its id. A connection the host ended fails every waiting and later call.
class HostConnection {
 public:
  explicit HostConnection(int fd) : fd_(fd), reader_([this] { readReplies(); }) {}
  ~HostConnection() {
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      sendAll(fd_, wire::encodeFrame(wire::CloseFrame{}));
    }
    // The host still reads the close frame; the shutdown only ends our reader.
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  std::optional<wire::ReplyFrame> call(wire::CallFrame frame) {
    std::future<std::optional<wire::ReplyFrame>> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return std::nullopt;
      frame.callId = ++lastCallId_;
      answer = waiting_[frame.callId].get_future();
    }
    const std::vector<uint8_t> bytes = wire::encodeFrame(frame);
    bool sent = false;
    if (!bytes.empty()) {
      std::lock_guard<std::mutex> lock(writeMutex_);
      sent = sendAll(fd_, bytes);
    }
    if (!sent) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = waiting_.find(frame.callId);
      if (it != waiting_.end()) {
        it->second.set_value(std::nullopt);
        waiting_.erase(it);
      }
    }
    return answer.get();
  }

  // A caller done with a reply's structure hands it back: the reader decodes the next large reply into it.
  void reuse(std::vector<uint8_t>&& structure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (structure.capacity() > spare_.capacity()) spare_ = std::move(structure);
  }

 private:
  void readReplies() {
    // Received straight into the decoder: a pop's batch is not copied once more on its way in.
    constexpr size_t kReceiveBytes = 256 * 1024;
    wire::FrameDecoder decoder;
    for (;;) {
      const ssize_t n = ::recv(fd_, decoder.room(kReceiveBytes), kReceiveBytes, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !decoder.received(static_cast<size_t>(n))) break;
      bool stray = false;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (spare_.capacity() != 0) decoder.reuse(std::move(spare_));
          spare_ = {};
        }
        std::optional<wire::Frame> frame = decoder.next();
        if (!frame) break;
        auto* reply = std::get_if<wire::ReplyFrame>(&*frame);
        if (reply == nullptr) {
          stray = true;
          break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = waiting_.find(reply->callId);
        if (it == waiting_.end()) continue;  // a reply to no call of ours is dropped
        it->second.set_value(std::move(*reply));
        waiting_.erase(it);
      }
      if (stray) {
        TOLV_LOG_ERROR("the kernel extension host sent a frame other than a reply; connection ended");
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    for (auto& [id, promise] : waiting_) promise.set_value(std::nullopt);
    waiting_.clear();
  }

  const int fd_;
  std::mutex writeMutex_;  // one whole frame at a time on the socket
  std::mutex mutex_;       // guards the fields below
  std::map<uint64_t, std::promise<std::optional<wire::ReplyFrame>>> waiting_;
  uint64_t lastCallId_ = 0;
  bool ended_ = false;
  std::vector<uint8_t> spare_;  // a reply's structure handed back for the next one
  std::thread reader_;          // last: starts once the fields above exist
};

struct Iterator {
  std::vector<std::string> services;
  size_t next = 0;
};
struct Service {
  std::string socketPath;
};
using Object = std::variant<Iterator, Service, std::shared_ptr<HostConnection>>;

class LinuxKextUserClient : public KextUserClient {
 public:
  int getMatchingServices(const std::string& ioClass, uint32_t* iterator) override {
    Iterator found;
    const std::string path = hostSocket(ioClass);
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) found.services.push_back(path);
    *iterator = store(std::move(found));
    return 0;
  }

  uint32_t iteratorNext(uint32_t iterator) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(iterator);
      if (it == objects_.end()) return 0;
      auto* iter = std::get_if<Iterator>(&it->second);
      if (iter == nullptr || iter->next >= iter->services.size()) return 0;
      path = iter->services[iter->next++];
    }
    return store(Service{path});
  }

  void objectRelease(uint32_t object) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(object);
    if (it != objects_.end() && !std::holds_alternative<std::shared_ptr<HostConnection>>(it->second)) {
      objects_.erase(it);
    }
  }

  int serviceOpen(uint32_t service, uint32_t* connect) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(service);
      if (it == objects_.end() || !std::holds_alternative<Service>(it->second)) return kReturnBadArgument;
      path = std::get<Service>(it->second).socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return kReturnBadArgument;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kReturnNotResponding;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return kReturnNotFound;
    }
    // The host reads and answers the disks' data: only one run by the administrator is trusted with it.
    const auto peer = tolvkit::platform::currentPeerCredentials().peerOf(fd);
    if (!peer || peer->uid != 0) {
      TOLV_LOG_ERROR("kernel extension host at '%s' does not run as root (uid %d); refused", path.c_str(),
                     peer ? static_cast<int>(peer->uid) : -1);
      ::close(fd);
      return kReturnNotPrivileged;
    }
    *connect = store(std::make_shared<HostConnection>(fd));
    return 0;
  }

  int serviceClose(uint32_t connect) override {
    std::shared_ptr<HostConnection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(connect);
      if (it == objects_.end() || !std::holds_alternative<std::shared_ptr<HostConnection>>(it->second)) {
        return kReturnBadArgument;
      }
      connection = std::move(std::get<std::shared_ptr<HostConnection>>(it->second));
      objects_.erase(it);
    }
    return 0;  // the connection ends when its last call has returned
  }

  int connectCallMethod(uint32_t connect, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                        const void* inputStruct, size_t inputStructSize, uint64_t* output, uint32_t* outputCount,
                        void* outputStruct, size_t* outputStructSize) override {
    std::shared_ptr<HostConnection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(connect);
      if (it == objects_.end() || !std::holds_alternative<std::shared_ptr<HostConnection>>(it->second)) {
        return kReturnBadArgument;
      }
      connection = std::get<std::shared_ptr<HostConnection>>(it->second);
    }
    if (inputStructSize > wire::kMaxStructureBytes) return kReturnBadArgument;
    const size_t capacity = outputStructSize != nullptr ? *outputStructSize : 0;
    if (capacity > wire::kMaxStructureBytes) return kReturnBadArgument;
    wire::CallFrame frame;
    frame.selector = selector;
    frame.scalars.assign(input, input + inputCount);
    const auto* in = static_cast<const uint8_t*>(inputStruct);
    if (inputStructSize > 0) frame.structureInput.assign(in, in + inputStructSize);
    frame.structureOutputCapacity = static_cast<uint32_t>(capacity);
    frame.scalarOutputCount = outputCount != nullptr ? *outputCount : 0;
    std::optional<wire::ReplyFrame> reply = connection->call(std::move(frame));
    if (!reply) return kReturnNotResponding;
    if (outputCount != nullptr) {
      const size_t n = std::min<size_t>(*outputCount, reply->scalars.size());
      std::copy_n(reply->scalars.begin(), n, output);
      *outputCount = static_cast<uint32_t>(n);
    }
    if (outputStructSize != nullptr && capacity != 0) {
      wire::copyStructureOutput(*reply, static_cast<uint8_t*>(outputStruct), capacity);
    }
    connection->reuse(std::move(reply->structureOutput));
    return reply->result;
  }

 private:
  uint32_t store(Object object) {
    std::lock_guard<std::mutex> lock(mutex_);
    do {
      ++lastHandle_;
    } while (lastHandle_ == 0 || objects_.count(lastHandle_) != 0);
    objects_.emplace(lastHandle_, std::move(object));
    return lastHandle_;
  }

  std::mutex mutex_;
  std::map<uint32_t, Object> objects_;
  uint32_t lastHandle_ = 0;
};

}  // namespace

KextUserClient& systemKextUserClient() {
  // Never destroyed: the process-wide controller may still close its connection while statics end at exit.
  static auto* client = new LinuxKextUserClient;
  return *client;
}

}  // namespace Platform
