// A worker process body served in the test's process for tests that talk to it over its real sockets: its
// io_context runs on a thread of the test and its process exit is recorded instead of taken. Repositories are
// real; the backup-file reader of an opened stream keeps its restore stream at the cloud stand-in.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/scoped_resource/scoped_mmap.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/small_memory_limit.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/worker.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::Worker::worker_testing {

// The message of a response's error, "" for none.
inline std::string errorMessage(const std::string& err) {
  // An empty err means success and is returned before any parsing; only a non-empty one is treated
  // as JSON text, whose error_msg member is the result.
  if (err.empty()) return "";
  return tolvkit::fmt::to_json(err)["error_msg"].asString();
}

inline bool endsWith(const std::string& text, const std::string& tail) { return text.ends_with(tail); }

// One worker on its own io thread; its process exit stops the io_context and is recorded.
class WorkerRun {
 public:
  // The order of the body matters: the worker is built on the two paths, the test overrides go in,
  // setup() runs on the caller's thread, and only then does the io thread start. When the
  // constructor returns, setup() has finished, so connect() can follow at once.
  WorkerRun(const tolvkit::Path& root, const std::string& dataSocket, const std::string& controlSocket,
            BackupFileMode mode, Parallel::Flags flags = 0,
            std::chrono::seconds firstClientWait = Worker::kFirstClientWait)
      : socket(dataSocket), control(controlSocket) {
    tolvkit::testing::writeFile(socket, "");
    tolvkit::testing::writeFile(control, "");
    worker = std::make_unique<Worker>(socket, control, root, mode, flags);
    worker->setMemoryLimitForTesting(DedupEngine::testing::smallMemoryLimit());
    // The handler captures this, so a WorkerRun must stay at one address while its worker lives.
    // The status is stored before the io_context stops, so a test that has returned from join()
    // reads the final value.
    worker->setExitForTesting([this](int status) {
      exitStatus = status;
      worker->getIO()->stop();
    });
    worker->setFirstClientWaitForTesting(firstClientWait);
    worker->setup();
    thread = std::thread([this] { worker->run(); });
  }
  // Joining here is required: destroying a std::thread that is still joinable terminates the
  // process, and the io thread uses the worker that is destroyed next.
  ~WorkerRun() { stop(); }

  // Waits until the worker ended its process (or the io_context ran out of work).
  void join() {
    // The joinable() check lets a test call join() itself and still have the destructor call it
    // again. The wait has no time limit.
    if (thread.joinable()) thread.join();
  }
  void stop() {
    // Stopping comes first, since join() alone would wait for the worker to end by itself. This
    // path leaves exitStatus as it was.
    worker->getIO()->stop();
    join();
  }
  std::unique_ptr<Client> connect(bool toControl = false) {
    auto client = std::make_unique<Client>();
    client->connect(toControl ? control : socket);
    return client;
  }

  std::string socket;
  std::string control;
  std::unique_ptr<Worker> worker;
  // Stays -1 until the worker asks to exit, so an exit with status 0 can be told from a run that
  // was merely stopped. Atomic because the handler and the test may use it from different threads.
  std::atomic<int> exitStatus{-1};
  std::thread thread;
};

// Resp can't be deduced and must be named by the caller; nothing at compile time ties it to cmd,
// so the two have to be matched by hand. The call blocks for the reply, and whatever arrives in
// notify is dropped.
template <class Resp, class Req>
Resp call(Client& client, Command cmd, const Req& request) {
  client.sendRequest(cmd, request);
  Resp response;
  ResponseCmd::Notify notify;
  long long timeout = 60000;
  client.recvResponse(cmd, response, notify, timeout);
  return response;
}

inline std::string checkConnection(Client& client) {
  return errorMessage(
      call<ResponseCmd::CheckConnectionAccept>(client, CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept())
          .err);
}

using DataRecord = RequestCmd::WriteShm::DataRecord;

inline DataRecord dataRecord(int64_t offset, int64_t length, int32_t bufferOffset = 0, DataType type = DataType::DATA) {
  DataRecord r;
  r.offset = offset;
  r.length = length;
  r.bufferOffset = bufferOffset;
  r.dataType = type;
  return r;
}

// A client with an open stream and its write segment mapped.
struct StreamClient {
  StreamClient() = default;
  // The open request is sent from the initialiser list through *client, which works because client
  // is declared before opened; members are initialised in declaration order, whatever order this
  // list has.
  StreamClient(std::unique_ptr<Client> connected, const RequestCmd::OpenWorkerStream& request)
      : client(std::move(connected)),
        opened(call<ResponseCmd::OpenWorkerStream>(*client, CMD_OPEN_WORKER_STREAM, request)) {
    // A refused open marks the test as failed but lets it go on, with writeShm left null. slot()
    // must not be used then.
    EXPECT_EQ("", errorMessage(opened.err));
    if (opened.err.empty()) {
      writeShm = std::make_unique<tolvkit::ScopedSharedMem>(opened.shmName, O_RDWR, 0600, opened.shmSize,
                                                            PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    }
  }

  // Slots lie back to back, so slot(2) starts 2 * SIZE_SHM_MEM_SLOT bytes into the segment. n must
  // stay within the mapped size, and the pointer is valid only as long as writeShm.
  char* slot(int n) const { return static_cast<char*>(writeShm->map->get()) + n * SIZE_SHM_MEM_SLOT; }
  std::string open(const std::string& path, const std::string& lastVersion = "") {
    RequestCmd::Open request;
    request.filePath = path;
    request.lastVersionPath = lastVersion;
    request.osName = "Linux";
    return errorMessage(call<ResponseCmd::Open>(*client, CMD_OPEN, request).err);
  }
  // The request carries only the slot index and the records, so the data has to be in
  // slot(slotIndex) before this call. Unlike open() and close(), it hands back the whole response,
  // and the caller checks err.
  ResponseCmd::WriteShm write(uint64_t writeId, int16_t slotIndex, const std::vector<DataRecord>& records) {
    RequestCmd::WriteShm request;
    request.writeId = writeId;
    request.slot = slotIndex;
    request.records.assign(records.begin(), records.end());
    return call<ResponseCmd::WriteShm>(*client, CMD_WRITE_SHM, request);
  }
  std::string close(int64_t size, bool suspend = false) {
    RequestCmd::Close request;
    request.fileSize = size;
    request.blSuspend = suspend;
    return errorMessage(call<ResponseCmd::Close>(*client, CMD_CLOSE, request).err);
  }
  ResponseCmd::Read read(uint64_t offset, uint64_t length) {
    RequestCmd::Read request;
    request.offset = offset;
    request.length = length;
    return call<ResponseCmd::Read>(*client, CMD_READ, request);
  }
  // The first `size` bytes of the stream's read segment, where a read leaves its data.
  std::string readSegment(size_t size) const {
    // Mapped afresh and read-only for each call, then copied, so the string outlives the mapping.
    // size must not exceed opened.readShmSize.
    tolvkit::ScopedSharedMem segment(opened.readShmName, O_RDONLY, 0600, opened.readShmSize, PROT_READ, MAP_SHARED, 0);
    return std::string(static_cast<const char*>(segment.map->cget()), size);
  }

  std::unique_ptr<Client> client;
  ResponseCmd::OpenWorkerStream opened;
  std::unique_ptr<tolvkit::ScopedSharedMem> writeShm;
};

class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // keys_ only borrows an object that lives elsewhere, while cloud_ takes ownership through
    // release() and is deleted in TearDownTestSuite().
    keys_ = &DedupEngine::testing::standinSigningKeys();
    cloud_ = DedupEngine::testing::startSignedStandin().release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the levels file is complete
    // before the logger is given its path.
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("worker.log"), dir_.file("levels"), "", 10,
                                 Logger::THREAD_SAFE),
              0);
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  tolvkit::Path makeRepo(CompressAlgorithm compress = CompressAlgorithm::V2,
                         EncryptAlgorithm encrypt = EncryptAlgorithm::Encrypted) {
    std::filesystem::create_directories(root_.posix_str());
    createRepository(root_, compress, encrypt);
    return root_;
  }
  std::unique_ptr<WorkerRun> startWorker(BackupFileMode mode = BackupFileMode::Normal, Parallel::Flags flags = 0) {
    // As a client that launches the worker: the lock file exists, no lock is held.
    WorkerLock::lockAndGet(root_);
    return std::make_unique<WorkerRun>(root_, dir_.file("data.sock"), dir_.file("control.sock"), mode, flags);
  }
  RequestCmd::OpenWorkerStream openRequest(char keyFill = 'k') const {
    RequestCmd::OpenWorkerStream request;
    request.streamName = "disk0";
    request.rootPath = root_.posix_str();
    request.accountId = "acct-1";
    request.privateKey = keys_->first;
    request.ssoId = "sso-secret-42";
    // keyFill drives both key fields: 'a' gives 32 and 512 bytes of 'a'. keyId and keyCrc stay the
    // same, so two requests can differ in key bytes alone.
    request.dataKey = std::string(32, keyFill);
    request.keyId = NEW_KEY_ID;
    request.encryptedKey = std::string(512, keyFill);
    request.keyCrc = 0x5eed;
    return request;
  }
  // Returns the raw response without expecting success or mapping a segment, which suits tests of
  // refused opens; StreamClient would fail them.
  static ResponseCmd::OpenWorkerStream open(Client& client, const RequestCmd::OpenWorkerStream& request) {
    return call<ResponseCmd::OpenWorkerStream>(client, CMD_OPEN_WORKER_STREAM, request);
  }
  // (pool type, stages attached) of every pool, read while the worker runs.
  static std::vector<std::pair<ModuleType, size_t>> poolStages(Worker& worker) {
    std::vector<std::pair<ModuleType, size_t>> stages;
    for (const auto& pool : worker.threadPools()) stages.emplace_back(pool->moduleType(), pool->info().size());
    return stages;
  }

  static inline const std::pair<std::string, std::string>* keys_ = nullptr;
  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  // Declaration order counts from here on: installedClock_ refers to clock_, and later members
  // take paths from dir_. Destruction runs in reverse, so each user goes before what it uses.
  tolvkit::testing::RecordingTimeSource clock_{::time(nullptr)};
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  // Dereferences cloud_ while the fixture is constructed, so a derived fixture with its own
  // SetUpTestSuite() must call this class's version too.
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
  // Only a path at first; the directory appears when makeRepo() runs.
  const tolvkit::Path root_{dir_.file("repo")};
};

}  // namespace DedupEngine::Worker::worker_testing
