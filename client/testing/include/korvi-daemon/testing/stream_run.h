// Test support of the tests that write through the dedup stream without the worker program: the
// backup run's state over real stores, one cloud stand-in for the suite that plays both the
// engine's key service and the daemon's service calls, the daemon's API client on it, and the
// engine's scripted worker recorded as the live worker of the dedup repository folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/scripted_worker.h>

#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/testing/repository_paths.h>

#include <korvi-daemon/testing/backup_run.h>

namespace korvi::backup_testing {

// The JSON form of an exception of class E with `message`, as a worker sends it.
template <class E>
std::string workerError(const char* message) {
  try {
    TOLV_THROW(E, "%s", message);
  } catch (const tolvkit::exception::Exception& e) {
    return tolvkit::fmt::to_string(e.toJson());
  }
  return {};
}

class StreamRunTest : public BackupRunTest {
 protected:
  static constexpr uint64_t kDevice = 345;
  static constexpr const char* kSessionId = "sso-secret-42";

  static void SetUpTestSuite() { keys_ = new DedupEngine::testing::KeyStandin("stream password"); }
  static void TearDownTestSuite() {
    DedupEngine::testing::KeyStandin* keys = keys_;
    keys_ = nullptr;
    Logger::Destroy(DedupEngine::CustomLog::kRequestLoggerName);  // made by the first stream of the process
    delete keys;
  }

  void SetUp() override {
    BackupRunTest::SetUp();
    cloud().clearScript();
    cloud().clearLog();
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    // Released streams delete their cloud stream; it answers at once.
    cloud().script(tolvkit::testing::CloudStandin::replyRule("/umbrixa/backup/v1/stream", 200, "{}", -1));
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    CredentialStoreService::getInstance().set("private_key", DedupEngine::testing::standinSigningKeys().first);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, kSessionId);
    const std::string base = cloud().baseUrl();
    Korvi::APIService::getInstance()->initialize(
        Korvi::prepareRequestService(new Korvi::Http::CurlSender(0, {200}), Korvi::APIUser::Agent),
        Korvi::UrlInfo{base, base, base});
    ConnectionInfo connection;
    connection.main_account_id = "17";
    connection.device_id = kDevice;
    ConnectionManager::getInstance()->setConnectionInfo(connection, {});
    std::filesystem::create_directories(repository());
    Paths::getInstance().initialize(new korvi::testing::RepositoryPaths(repository()));
    worker_ = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(repository()));
    GlobalStream::getInstance().setFactory(&Helper::createStream);
    GlobalStream::getInstance().teardown();
    Helper::DedupKeyStore::getInstance().renewStore();
  }
  void TearDown() override {
    GlobalStream::getInstance().teardown();
    GlobalStream::getInstance().setFactory({});
    worker_.reset();
    Paths::getInstance().initialize(new korvi::testing::RepositoryPaths(""));
    Korvi::APIService::getInstance()->initialize(nullptr, Korvi::UrlInfo{});
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    BackupRunTest::TearDown();
  }

  static tolvkit::testing::CloudStandin& cloud() { return keys_->cloud(); }
  std::string repository() const { return dir_.file("dedup"); }

  // A stream of the daemon's own on the scripted worker, up and ready.
  std::shared_ptr<Helper::Stream> readyStream() {
    std::shared_ptr<Helper::Stream> stream(Helper::createStream(
        "main-7", "tok-9f8e7d6c5b4a39281706", DedupEngine::testing::standinSigningKeys().first, kSessionId));
    bool created = false;
    stream->createRepositoryIfNotExists(repository(), created);
    stream->create(std::make_shared<DedupEngine::CryptoKeyStore>());
    EXPECT_TRUE(stream->waitStream(1000, 30));
    return stream;
  }

  static inline DedupEngine::testing::KeyStandin* keys_ = nullptr;
  std::unique_ptr<DedupEngine::testing::ScriptedWorker> worker_;
};

}  // namespace korvi::backup_testing
