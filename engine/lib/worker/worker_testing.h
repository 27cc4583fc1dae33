// The worker served in a test process, shared by this folder's tests: its io_context runs on a
// thread of the test, clients talk to it over its real sockets, the process exit is recorded
// instead of taken. Repositories are real; the cloud is the stand-in.
#pragma once

#include <atomic>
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
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/worker.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::Worker::worker_testing {

// The message of a response's error, "" for none.
inline std::string errorMessage(const std::string& err) {
  if (err.empty()) return "";
  return tolvkit::fmt::to_json(err)["error_msg"].asString();
}

inline bool endsWith(const std::string& text, const std::string& tail) { return text.ends_with(tail); }

// One worker on its own io thread; its process exit stops the io_context and is recorded.
class WorkerRun {
 public:
  WorkerRun(const tolvkit::Path& root, const std::string& dataSocket, const std::string& controlSocket,
            BackupFileMode mode, Parallel::Flags flags = 0)
      : socket(dataSocket), control(controlSocket) {
    tolvkit::testing::writeFile(socket, "");
    tolvkit::testing::writeFile(control, "");
    worker = std::make_unique<Worker>(socket, control, root, mode, flags);
    worker->setExitForTesting([this](int status) {
      exitStatus = status;
      worker->getIO()->stop();
    });
    worker->setup();
    thread = std::thread([this] { worker->run(); });
  }
  ~WorkerRun() { stop(); }

  // Waits until the worker ended its process (or the io_context ran out of work).
  void join() {
    if (thread.joinable()) thread.join();
  }
  void stop() {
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
  std::atomic<int> exitStatus{-1};
  std::thread thread;
};

template <class Resp, class Req>
Resp call(Client& client, Command cmd, const Req& request) {
  client.sendRequest(cmd, request);
  Resp response;
  ResponseCmd::Notify notify;
  long long timeout = 20000;
  client.recvResponse(cmd, response, notify, timeout);
  return response;
}

inline std::string checkConnection(Client& client) {
  return errorMessage(
      call<ResponseCmd::CheckConnectionAccept>(client, CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept())
          .err);
}

// A real repository, a worker served in this process and the cloud stand-in. Each suite
// starts its own stand-in; `journal` turns on its stateful backup task.
class WorkerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startCloud(false); }
  static void startCloud(bool journal) {
    keys_ = new std::pair<std::string, std::string>(KorviTolvern::Crypto::GenerateRSAKey());
    tolvkit::testing::CloudStandin::Options options;
    options.tls = false;
    options.publicKeys = {keys_->second};
    cloud_ = new tolvkit::testing::CloudStandin(options);
    Json::Value settings;
    settings["date_skew_seconds"] = 100000000;
    settings["backup_task_journal"] = journal;
    cloud_->configure(settings);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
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
    request.dataKey = std::string(32, keyFill);
    request.keyId = NEW_KEY_ID;
    request.encryptedKey = std::string(512, keyFill);
    request.keyCrc = 0x5eed;
    return request;
  }
  static ResponseCmd::OpenWorkerStream open(Client& client, const RequestCmd::OpenWorkerStream& request) {
    return call<ResponseCmd::OpenWorkerStream>(client, CMD_OPEN_WORKER_STREAM, request);
  }
  // (pool type, stages attached) of every pool, read while the worker runs.
  static std::vector<std::pair<ModuleType, size_t>> poolStages(Worker& worker) {
    std::vector<std::pair<ModuleType, size_t>> stages;
    for (const auto& pool : worker.threadPools()) stages.emplace_back(pool->moduleType(), pool->info().size());
    return stages;
  }

  static inline std::pair<std::string, std::string>* keys_ = nullptr;
  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  tolvkit::testing::RecordingTimeSource clock_{::time(nullptr)};
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
  const tolvkit::Path root_{dir_.file("repo")};
};

}  // namespace DedupEngine::Worker::worker_testing
