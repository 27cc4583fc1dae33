// Test helper: the world in which a backup stream runs end to end. The real worker program is started as the client
// API starts it (KorviBackupEngine beside the test program) on an encrypted, compressing repository of the test's
// own; the cloud stand-in plays the backup, key, restore and object-store services on real keys (the account's
// password is kWorldPassword), so what the worker uploads can be restored from it. Real time throughout: the
// worker runs in a process of its own and the launch waits for it, its polling pauses cut to 20 ms.
//
// One stand-in per test suite, one repository, working space and worker per test. TearDown waits for the worker of
// the test's root to end, and ends it with SIGTERM when it outlives its streams.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/restore/restorer.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/worker/module_properties.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::testing {

inline constexpr char kWorldPassword[] = "world password";

class RealWorkerWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Json::Value settings;
    settings["key_password"] = kWorldPassword;
    settings["key_iteration"] = 1000;
    cloud_ = startSignedStandin(settings).release();
  }
  static void TearDownTestSuite() {
    Logger::Destroy(CustomLog::kRequestLoggerName);  // made by the first stream of the process
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    std::filesystem::create_directories(root_.posix_str());
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(
        Logger::Initialize(Logger::TYPE_FILE, dir_.file("test.log"), dir_.file("levels"), "", 10, Logger::THREAD_SAFE),
        0);
  }
  void TearDown() override {
    Logger::Destroy(Logger::DEFAULT_NAME);
    // A live worker would keep the repository's files open while the folder goes.
    Worker::WorkerLock::Info worker;
    try {
      worker = Worker::WorkerLock::getStatus(root_).first;
    } catch (const std::exception&) {
      return;
    }
    if (worker.pid <= 0) return;  // kill(-1) would signal every process there is
    for (int i = 0; i < 2000 && worker.isAlive(); ++i) {
      if (i == 1000) ::kill(worker.pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static tolvkit::testing::CloudStandin& cloud() { return *cloud_; }
  // An account the stand-in accepts, without a task token; its streams upload their buckets (flag 1) and tell the
  // service what they wrote (flag 2), as the daemon's do.
  static tolvkit::AuthInfo account() {
    return tolvkit::AuthInfo("acct-1", standinSigningKeys().first, "sso-secret-42", "", 3, 0);
  }
  const tolvkit::Path& root() const { return root_; }
  // A stream of `task` on the root, through the entry points as the daemon starts one: create, init, then waitInit
  // polled (a minute at most).
  std::shared_ptr<API::Stream> startStream(const tolvkit::AuthInfo& task) const {
    auto stream = API::StreamAction::create(root_, task, std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
    API::StreamAction::init(stream);
    bool ready = false;
    for (int i = 0; i < 60 && !(ready = API::StreamAction::waitInit(stream, 1000)); ++i) {}
    EXPECT_TRUE(ready);
    return stream;
  }
  // The key material that restores what the worker uploaded: the account's password.
  static API::Restore::DecryptParams decryptParams() { return {kWorldPassword, ""}; }
  // Restores the newest committed version of `path` from the stand-in, handing every result to `sink`: from several
  // threads at once, the end last. Restore errors pass on.
  static void restore(const std::string& path, const API::Restore::ResultCallback& sink) {
    auto stream = API::Restore::createStream(account(), decryptParams());
    API::Restore::Restorer restorer(stream, tolvkit::Path(path), sink, {}, nullptr);
    restorer.restore();
  }
  // The newest committed version of `path` as the stand-in restores it, `size` bytes; what no delivery covers
  // (holes) reads as zeros. Restore errors pass on.
  static std::string restored(const std::string& path, uint64_t size) {
    std::string bytes(size, '\0');
    std::mutex mutex;
    restore(path, [&](const API::Restore::ReadResult& r) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (r.type == API::Restore::ReadResult::kData && r.offset + r.length <= size) {
        std::memcpy(bytes.data() + r.offset, r.data, r.length);
      } else if (r.type == API::Restore::ReadResult::kEnd) {
        bytes.resize(r.offset);
      }
    });
    return bytes;
  }
  std::string logText() const {
    std::ifstream in(dir_.file("test.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tolvkit::testing::TempDir dir_;

 private:
  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  // The launch polls the worker's status at production's pace; here it notices the start within 20 ms.
  tolvkit::testing::ShortSleepTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv keyUrl_{"KORVI_KEY_SERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
  const tolvkit::Path root_{dir_.file("repo")};
};

namespace detail {
// The suite's stand-in for the life of the object, made before a world that reads its address.
struct RealWorkerSuiteScope : RealWorkerWorld {
  struct Scope {
    Scope() { SetUpTestSuite(); }
    ~Scope() { TearDownTestSuite(); }
  };
};
}  // namespace detail

// The same world outside a test, for benchmarks and programs: the stand-in comes up first, then the repository and
// the worker's environment, and they go in the opposite order. One per process at a time; not thread-safe.
class StandaloneWorkerWorld : private detail::RealWorkerSuiteScope::Scope, public RealWorkerWorld {
 public:
  StandaloneWorkerWorld() { SetUp(); }
  ~StandaloneWorkerWorld() override { TearDown(); }
  void TestBody() override {}

  using RealWorkerWorld::account;
  using RealWorkerWorld::cloud;
  using RealWorkerWorld::decryptParams;
  using RealWorkerWorld::dir_;
  using RealWorkerWorld::root;
};

}  // namespace DedupEngine::testing
