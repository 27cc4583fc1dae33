// The world of the stream tests: the cloud stand-in with its key service (one per suite), a
// repository root, and a scripted worker recorded as the root's live worker.
#pragma once

#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/scripted_worker.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine::API::testing {

inline constexpr char kStreamPath[] = "/umbrixa/backup/v1/stream";

// The JSON form of an exception of class E with `message`, as a worker sends it.
template <class E>
std::string errorJson(const char* message) {
  try {
    TOLV_THROW(E, "%s", message);
  } catch (const tolvkit::exception::Exception& e) {
    return tolvkit::fmt::to_string(e.toJson());
  }
  return {};
}

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new DedupEngine::testing::KeyStandin("stream password"); }
  static void TearDownTestSuite() {
    Logger::Destroy(CustomLog::kRequestLoggerName);
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    cloud().clearScript();
    cloud().clearLog();
    // Stream deletion answers at once; tests that want it to fail script their own rule first.
    cloud().script(tolvkit::testing::CloudStandin::replyRule(kStreamPath, 200, "{}", -1));
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    std::filesystem::create_directories(Repository::getRepoPath(root()).posix_str());
    saveRepoInfo(RepoCommitIds{}, std::nullopt, Repository::getRepoPath(root()));
  }

  tolvkit::testing::CloudStandin& cloud() { return standin_->cloud(); }
  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }

  // A stream on the worker, its worker stream open.
  std::shared_ptr<Stream> openStream(BackupFileMode mode = BackupFileMode::Normal) {
    auto stream = StreamAction::create(root(), DedupEngine::testing::KeyStandin::account(),
                                       std::make_shared<CryptoKeyStore>(), mode);
    StreamAction::init(stream);
    EXPECT_TRUE(StreamAction::waitInit(stream, LLONG_MIN));
    return stream;
  }

  size_t streamDeletions() { return cloud().requests(kStreamPath).size(); }

  static inline DedupEngine::testing::KeyStandin* standin_ = nullptr;
  tolvkit::testing::TempDir dir_;
  std::unique_ptr<DedupEngine::testing::ScriptedWorker> worker_ =
      std::make_unique<DedupEngine::testing::ScriptedWorker>(root());
};

}  // namespace DedupEngine::API::testing
