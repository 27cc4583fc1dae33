#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

using tolvkit::testing::CloudStandin;

constexpr char kConnectionPath[] = "/umbrixa/backup/v1/task/connection";

class EngineStateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::pair<std::string, std::string>(KorviTolvern::Crypto::GenerateRSAKey());
    CloudStandin::Options options;
    options.tls = false;
    options.publicKeys = {keys_->second};
    cloud_ = new CloudStandin(options);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    root_ = tolvkit::Path(dir_.file("repo"));
    ASSERT_EQ(::mkdir(root_.posix_str().c_str(), 0755), 0);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::None);
  }

  // Only the service calls, no uploads.
  tolvkit::AuthInfo account() const { return tolvkit::AuthInfo("acct-1", keys_->first, "sso", "dt_engine", 2, 0); }

  // Scripts a reply that reports a last commit id for stream 0 only; the thread count 6 and key id
  // 3 are fixed and checked by the first test.
  void answerConnection(uint64_t session, uint64_t streamZeroCommit, const Json::Value& capabilities) {
    Json::Value reply(Json::objectValue);
    reply["session_id"] = Json::UInt64(session);
    reply["swift_thread_num"] = 6;
    reply["data_key_id"] = 3;
    Json::Value commit(Json::objectValue);
    commit["stream_id"] = 0;
    commit["commit_id"] = Json::UInt64(streamZeroCommit);
    reply["last_commit_info"].append(commit);
    reply["enabled_capabilities"] = capabilities;
    cloud_->script(CloudStandin::replyRule(kConnectionPath, 200, reply.toStyledString()));
  }

  // No key wrap is needed, as SetUp creates the repository without encryption.
  std::unique_ptr<EngineState> open() { return std::make_unique<EngineState>(root_, account(), nullptr); }

  static inline std::pair<std::string, std::string>* keys_ = nullptr;
  static inline CloudStandin* cloud_ = nullptr;
  // Declared before workspace_, which reads its path during construction.
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  // Read when the fixture is constructed, which gtest does after SetUpTestSuite, so cloud_ is
  // already set.
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
  tolvkit::Path root_;
};

TEST_F(EngineStateServiceTest, TheServiceSessionIsTakenAndRecorded) {
  answerConnection(41, 0, Json::Value(Json::arrayValue));
  auto engine = open();
  EXPECT_EQ(engine->sessionId, 41u);
  EXPECT_EQ(engine->swiftThreadCount, 6u);
  EXPECT_EQ(engine->cryptoKeyId, 3u);
  EXPECT_EQ(cloud_->requests(kConnectionPath).size(), 1u);
  const auto commands = engine->suspendResume->_getCommands("dt_engine").first;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands.front().name, "connectServer");
  EXPECT_EQ(commands.front().response["session_id"].asUInt64(), 41u);
  EXPECT_EQ(commands.front().response["swift_thread_count"].asUInt64(), 6u);
}

TEST_F(EngineStateServiceTest, ALocalCommitIdAheadOfTheServiceIsRefused) {
  {
    tolvkit::AuthInfo local = account();
    // With no flags the engine takes a local session and leaves the service alone. The block
    // commits id 5 for stream 0 and closes the engine, so that the later open, answered with 3,
    // finds the local id ahead.
    local.flags = 0;
    EngineState engine(root_, local, nullptr);
    engine.commitStream(0, 5);
    engine.completeFlush({}, false);
    engine.clearWorkingFile();
  }
  answerConnection(42, 3, Json::Value(Json::arrayValue));
  const std::string message =
      tolvkit::testing::raisedMessage<tolvkit::exception::DedupEngine::DedupException>([&] { open(); });
  EXPECT_NE(message.find("client larger than server"), std::string::npos) << message;
}

TEST_F(EngineStateServiceTest, CompactionAskedByTheServiceRunsBeforeTheWrite) {
  Json::Value capabilities(Json::arrayValue);
  capabilities.append("cap_compact");
  answerConnection(43, 0, capabilities);
  auto engine = open();
  // The compaction has to leave the repository in the write state, with the session still taken
  // from the reply.
  EXPECT_EQ(loadRepoState(root_).first, RepoState::WRITE);
  EXPECT_EQ(engine->sessionId, 43u);
}

}  // namespace
}  // namespace DedupEngine
