/*
 * Plays the worker's end of the data and control sockets on two threads of the calling process, so
 * that a test can script answers, errors, delays and a lost connection. The constructor listens on
 * both sockets and then publishes their paths in the repository's worker status, where a client
 * can find them. Each thread serves one connection at a time, reading a header, then the body that
 * fits its command, then replying. Script calls and threads meet in Shared, under one mutex and
 * one condition variable. hold() delays the answers on the data socket only; disconnect() is
 * final.
 */
#include <tolvdedup-engine/testing/scripted_worker.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>

#include <tolvkit/fmt/json.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include <tolvdedup-engine/worker/protocol/message_wrapper.h>
#include <tolvdedup-engine/worker/shm_name.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::testing {

namespace Req = Worker::RequestCmd;
namespace Resp = Worker::ResponseCmd;
using Worker::Command;

namespace {

// Returns a descriptor that already listens. Up to about four clients can queue while a thread is
// busy with an earlier connection.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path to keep a closing zero, which the zeroed `addr`
  // supplies: of Linux's 108 bytes, 107 are usable.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("scripted worker: no socket " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    throw std::runtime_error("scripted worker: cannot listen at " + path);
  }
  return fd;
}

// Sizes of a segment the worker really creates: an answer that claims absurd sizes still
// needs something to name.
uint64_t creatable(uint64_t size) { return size == 0 || size > (64u << 20) ? 4u << 20 : size; }

}  // namespace

// The mutex guards what the script and the two threads both touch. The listening descriptors are
// set before the threads start and do not change afterwards.
struct ScriptedWorker::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool held = false;
  // Goes from false to true once and never back.
  bool stopped = false;
  int dataListen = -1;
  int controlListen = -1;
  // Descriptors stay here, open, even after their connection has ended, until the destructor
  // closes them; so disconnect() cannot hit a number the system has given to another file.
  std::vector<int> connections;
  int dataConnections = 0;
  // Holds at most one error for each command, in one map for both sockets.
  std::map<int, std::string> failures;
  std::deque<uint64_t> growth;
  bool hasReadAnswer = false;
  reader::MetaResult readResult;
  std::string readBytes;
  std::vector<int> commands;
  // Each entry carries its own copy of the data, since a client may refill the slot once it is
  // answered.
  std::vector<Write> writes;
  Req::OpenWorkerStream openStream;
  std::vector<Req::Open> opens;
  std::vector<Req::ChangeUploadRate> rates;
  std::unique_ptr<tolvkit::ScopedSharedMem> writeSegment;
  std::unique_ptr<tolvkit::ScopedSharedMem> readSegment;
  std::string writeName;
  std::string readName;
};

namespace {

// Sends header and body, each with a 4-byte length of its own, gathered into a single write.
template <class T>
void reply(int fd, Command cmd, const T& body) {
  Worker::Header header;
  header.cmd = cmd;
  unsigned char headerLen[4];
  unsigned char bodyLen[4];
  std::string headerText;
  std::string bodyText;
  Worker::GatherList gather;
  Worker::MessageWrapper::serialize_into_buffer(header, 4, headerLen, headerText, gather);
  Worker::MessageWrapper::serialize_into_buffer(body, 4, bodyLen, bodyText, gather);
  Worker::MessageWrapper(fd).sync_write(gather);
}

}  // namespace

ScriptedWorker::ScriptedWorker(const tolvkit::Path& root) : ScriptedWorker(root, Options()) {}

ScriptedWorker::ScriptedWorker(const tolvkit::Path& root, const Options& options)
    : root_(root), options_(options), shared_(std::make_unique<Shared>()) {
  const std::string dataPath = dir_.file("data.sock");
  const std::string controlPath = dir_.file("control.sock");
  shared_->dataListen = listenAt(dataPath);
  shared_->controlListen = listenAt(controlPath);
  // Published only once both sockets listen, so a client that reads the status at once can connect
  // even before a thread accepts. The process id is this process's own, so the entry names a
  // running process.
  Worker::WorkerLock::setStatus(
      root_, Worker::WorkerLock::Info(::getpid(), tolvkit::process::getProcCmd(::getpid()), dataPath, controlPath));
  // Started last, because the threads use the shared state and the listening sockets from their
  // first line.
  data_ = std::thread([this] { serveData(); });
  control_ = std::thread([this] { serveControl(); });
}

// The order matters: disconnect() wakes threads blocked on a socket or a held answer, the joins
// wait for them, and only then are the descriptors closed that they were using.
ScriptedWorker::~ScriptedWorker() {
  disconnect();
  data_.join();
  control_.join();
  Worker::WorkerLock::removeStatus(root_);
  for (const int fd : shared_->connections) ::close(fd);
  ::close(shared_->dataListen);
  ::close(shared_->controlListen);
}

// Puts the error into the answer to the next such command and is then used up. A second call
// before that command arrives replaces the first.
void ScriptedWorker::failNext(Command cmd, const std::string& errJson) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->failures[cmd] = errJson;
}

// Requests are still read and recorded while held, so waitForCommands() can return with the answer
// outstanding.
void ScriptedWorker::hold() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->held = true;
}

void ScriptedWorker::release() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->held = false;
  shared_->changed.notify_all();
}

// Shuts the sockets down without closing them: blocked calls return while the descriptors stay
// valid for the threads. The notification ends a held answer, which is then never sent. A second
// call does nothing.
void ScriptedWorker::disconnect() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopped) return;
  shared_->stopped = true;
  ::shutdown(shared_->dataListen, SHUT_RDWR);
  ::shutdown(shared_->controlListen, SHUT_RDWR);
  for (const int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
  shared_->changed.notify_all();
}

// Serves one read; later reads get an empty MetaResult until this is called again.
void ScriptedWorker::setReadAnswer(const reader::MetaResult& result, const std::string& bytes) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->hasReadAnswer = true;
  shared_->readResult = result;
  shared_->readBytes = bytes;
}

// Checkpoints use these up in order: after adding 5 and 7, the first answers 5, the second 7, and
// a third leaves the field at its default.
void ScriptedWorker::addCheckpointGrowth(uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->growth.push_back(bytes);
}

// A copy, because the threads may append as soon as the lock is gone.
std::vector<int> ScriptedWorker::commands() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->commands;
}

// `count` is the total since the start, not the number still to come. Returns false when 30 s pass
// first.
bool ScriptedWorker::waitForCommands(size_t count) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->commands.size() >= count; });
}

std::vector<ScriptedWorker::Write> ScriptedWorker::writes() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->writes;
}

// The latest such request; a second stream overwrites the first.
Req::OpenWorkerStream ScriptedWorker::openStreamRequest() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->openStream;
}

std::vector<Req::Open> ScriptedWorker::opens() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->opens;
}

std::vector<Req::ChangeUploadRate> ScriptedWorker::rateChanges() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->rates;
}

// Counts connections accepted so far, ended ones included.
int ScriptedWorker::dataConnections() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->dataConnections;
}

namespace {

// One connection of the worker: reads requests until the peer or the script ends it.
class Connection {
 public:
  Connection(int fd, std::function<void(int cmd, Worker::MessageWrapper& in)> handle)
      : in_(fd), handle_(std::move(handle)) {}
  // The loop has no other way out than an exception, whether from reading, from replying or from
  // the handler.
  void run() {
    try {
      for (;;) {
        Worker::Header header;
        // Only the header is read here; the body's type depends on the command, so the handler
        // reads it from the same stream.
        in_.deserialize(header, 0);
        handle_(header.cmd, in_);
      }
    } catch (const std::exception&) {
      // The stream or the script closed the connection.
    }
  }

 private:
  Worker::MessageWrapper in_;
  std::function<void(int, Worker::MessageWrapper&)> handle_;
};

}  // namespace

// The next connection on `listenFd`, kept for the stop; -1 once the worker stops.
int ScriptedWorker::acceptConnection(int listenFd, bool isData) {
  Shared& s = *shared_;
  // Waits without the lock, otherwise no script call could get through until a client connects.
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const std::lock_guard<std::mutex> lock(s.mutex);
  // disconnect() may have run between the accept and the lock; its sweep then missed this
  // descriptor, so it is closed here.
  if (s.stopped) {
    ::close(fd);
    return -1;
  }
  s.connections.push_back(fd);
  if (isData) ++s.dataConnections;
  return fd;
}

void ScriptedWorker::serveData() {
  Shared& s = *shared_;
  for (;;) {
    const int fd = acceptConnection(s.dataListen, true);
    if (fd < 0) return;
    Connection(fd, [&](int cmd, Worker::MessageWrapper& in) {
      // Held for the whole request except during the wait in answer(), so a script call does not
      // see a request half recorded.
      std::unique_lock<std::mutex> lock(s.mutex);
      std::string err;
      if (auto it = s.failures.find(cmd); it != s.failures.end()) {
        err = it->second;
        s.failures.erase(it);
      }
      // Records the command before waiting and replying: a test can see a held request, and a
      // client that has its answer finds the command already listed. A stop during the wait
      // throws, which ends the connection without a reply.
      auto answer = [&](auto response) {
        response.err = err;
        s.commands.push_back(cmd);
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.held || s.stopped; });
        if (s.stopped) throw std::runtime_error("stopped");
        reply(fd, static_cast<Command>(cmd), response);
      };
      switch (cmd) {
        case Worker::CMD_CHECK_CONNECTION_ACCEPT: {
          Req::CheckConnectionAccept request;
          in.deserialize(request, 0);
          answer(Resp::CheckConnectionAccept{});
          break;
        }
        case Worker::CMD_OPEN_WORKER_STREAM: {
          in.deserialize(s.openStream, 0);
          Resp::OpenWorkerStream response;
          // A scripted error creates no segments and leaves the other fields of the answer at
          // their defaults.
          if (err.empty()) {
            s.writeName = Worker::getSharedMemName(root_.posix_str(), 1, options_.streamId);
            s.readName = s.writeName + "_readdata";
            // O_EXCL makes a name that already exists an error instead of sharing that segment.
            s.writeSegment = std::make_unique<tolvkit::ScopedSharedMem>(s.writeName, O_CREAT | O_EXCL | O_RDWR, 0600,
                                                                        creatable(options_.shmSize),
                                                                        PROT_READ | PROT_WRITE, MAP_SHARED, 0);
            s.readSegment = std::make_unique<tolvkit::ScopedSharedMem>(s.readName, O_CREAT | O_EXCL | O_RDWR, 0600,
                                                                       creatable(options_.readShmSize),
                                                                       PROT_READ | PROT_WRITE, MAP_SHARED, 0);
            response.shmName = s.writeName;
            // The answer claims the size from the options, whatever was created: with shmSize 0
            // the segment has 4 MiB and the client is told 0.
            response.shmSize = options_.shmSize;
            response.slotLen = options_.slotLen;
            response.readShmName = s.readName;
            response.readShmSize = options_.readShmSize;
            response.streamId = options_.streamId;
            response.readToken = options_.readToken;
          }
          answer(response);
          break;
        }
        case Worker::CMD_OPEN: {
          Req::Open request;
          in.deserialize(request, 0);
          // Recorded even when an error is scripted for this command.
          s.opens.push_back(request);
          answer(Resp::Open{});
          break;
        }
        case Worker::CMD_WRITE_SHM: {
          Write write;
          in.deserialize(write.request, 0);
          const char* segment = static_cast<const char*>(s.writeSegment->map->cget());
          // With slots of 1 MiB, slot 2 starts at 2 MiB, and a record with bufferOffset 4096 is
          // read from 2 MiB + 4096. The cast makes the product 64 bits wide.
          const uint64_t slotStart = static_cast<uint64_t>(write.request.slot) * options_.slotLen;
          for (const auto& record : write.request.records) {
            // A record of another type adds an empty string, so data[i] still belongs to
            // records[i].
            write.data.push_back(
                record.dataType == DataType::DATA
                    ? std::string(segment + slotStart + record.bufferOffset, static_cast<size_t>(record.length))
                    : std::string());
          }
          Resp::WriteShm response;
          // Taken before `write` is moved into the list below.
          response.writeId = write.request.writeId;
          s.writes.push_back(std::move(write));
          answer(response);
          break;
        }
        case Worker::CMD_READ: {
          Req::Read request;
          in.deserialize(request, 0);
          Resp::Read response;
          if (s.hasReadAnswer) {
            // The bytes are in the segment before the answer goes out, as the client may read them
            // as soon as it has it.
            std::memcpy(s.readSegment->map->get(), s.readBytes.data(), s.readBytes.size());
            response.result = tolvkit::fmt::to_string(s.readResult.toJson());
            s.hasReadAnswer = false;
          } else {
            response.result = tolvkit::fmt::to_string(reader::MetaResult().toJson());
          }
          answer(response);
          break;
        }
        case Worker::CMD_CLOSE: {
          Req::Close request;
          in.deserialize(request, 0);
          answer(Resp::Close{});
          break;
        }
        case Worker::CMD_CHECKPOINT: {
          Req::CheckPoint request;
          in.deserialize(request, 0);
          Resp::CheckPoint response;
          if (!s.growth.empty()) {
            response.repoAddSize = s.growth.front();
            s.growth.pop_front();
          }
          answer(response);
          break;
        }
        case Worker::CMD_QUERY_SPEED: {
          Req::QuerySpeed request;
          in.deserialize(request, 0);
          Resp::QuerySpeed response;
          // The four figures differ and are exact in binary, so a test can tell the fields apart
          // and compare them for equality.
          response.chunkDedupBusy = 0.5;
          response.addressingBusy = 0.25;
          response.compressingBusy = 0.125;
          response.encryptingBusy = 1;
          response.jobCounts[ModuleType::Chunking] = 2;
          answer(response);
          break;
        }
        case Worker::CMD_CLOSE_WORKER_STREAM: {
          Req::CloseWorkerStream request;
          in.deserialize(request, 0);
          answer(Resp::CloseWorkerStream{});
          break;
        }
        // run() catches this, so the thread lives on and accepts the next connection.
        default: throw std::runtime_error("scripted worker: unexpected data command " + std::to_string(cmd));
      }
    }).run();
  }
}

// Does not look at `held`: a held data request gives up the mutex while it waits, so progress and
// rate requests are answered meanwhile.
void ScriptedWorker::serveControl() {
  Shared& s = *shared_;
  for (;;) {
    const int fd = acceptConnection(s.controlListen, false);
    if (fd < 0) return;
    Connection(fd, [&](int cmd, Worker::MessageWrapper& in) {
      std::unique_lock<std::mutex> lock(s.mutex);
      std::string err;
      if (auto it = s.failures.find(cmd); it != s.failures.end()) {
        err = it->second;
        s.failures.erase(it);
      }
      // Recorded before the body is read, so an unexpected command is listed too.
      s.commands.push_back(cmd);
      s.changed.notify_all();
      if (cmd == Worker::CMD_GET_BACKUP_PROGRESS) {
        Req::BackupProgress request;
        in.deserialize(request, 0);
        Resp::BackupProgress response;
        response.err = err;
        // Depends on the request: stream 7 gets 17, which shows that its id arrived.
        response.transferSize = 10 + request.streamId;
        response.updatedSize = 20;
        response.reserved = 30;
        response.deltaSize = 40;
        reply(fd, Worker::CMD_GET_BACKUP_PROGRESS, response);
      } else if (cmd == Worker::CMD_CHANGE_UPLOAD_RATE) {
        Req::ChangeUploadRate request;
        in.deserialize(request, 0);
        // Kept even when the answer carries a scripted error.
        s.rates.push_back(request);
        Resp::ChangeUploadRate response;
        response.err = err;
        reply(fd, Worker::CMD_CHANGE_UPLOAD_RATE, response);
      } else {
        throw std::runtime_error("scripted worker: unexpected control command " + std::to_string(cmd));
      }
    }).run();
  }
}

}  // namespace DedupEngine::testing
