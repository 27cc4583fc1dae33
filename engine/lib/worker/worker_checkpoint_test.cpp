// Checkpoints, close and cancel on the real worker: streams opened at the stand-in's stateful
// backup task, requests over the worker's data socket, the service's answers scripted.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/worker/module_files_collector.h>

#include "worker_testing.h"

namespace DedupEngine::Worker {
namespace {

using worker_testing::call;
using worker_testing::endsWith;
using worker_testing::errorMessage;
using worker_testing::WorkerFixture;
using worker_testing::WorkerRun;

constexpr const char* kCheckpointPath = "/umbrixa/backup/v1/stream/checkpoint";

class CheckpointTest : public WorkerFixture {
 protected:
  static void SetUpTestSuite() { startCloud(true); }
  void SetUp() override {
    WorkerFixture::SetUp();
    cloud_->clearScript();
    cloud_->clearLog();
  }

  // A stream of its own task at the service, as a client opens it.
  RequestCmd::OpenWorkerStream cloudRequest(const std::string& target) const {
    RequestCmd::OpenWorkerStream request = openRequest();
    const tolvkit::AuthInfo base(request.accountId, request.privateKey, request.ssoId, "", 0, 2);
    tolvkit::KorviBackupAgent::createDedupfile(base, "backup", target, "ident-" + target, true, 3600);
    request.dedupToken = tolvkit::KorviBackupAgent::getDedupToken(base, target, "ident-" + target);
    request.authFlags = 2;
    return request;
  }
  RequestCmd::CheckPoint checkpointRequest() const {
    RequestCmd::CheckPoint request;
    request.rootPath = root_.posix_str();
    request.isSyncFileSystem = false;
    return request;
  }
  static ResponseCmd::CheckPoint receiveCheckpoint(Client& client) {
    ResponseCmd::CheckPoint response;
    ResponseCmd::Notify notify;
    long long timeout = 20000;
    client.recvResponse(CMD_CHECKPOINT, response, notify, timeout);
    return response;
  }
  std::string workerLog() const { return tolvkit::testing::readFile(dir_.file("worker.log")); }
  // A rule that holds the service's checkpoint answer back, so other requests meet it running.
  static void holdCheckpoint(double seconds) {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path"] = kCheckpointPath;
    rule["stall"] = seconds;
    cloud_->script(rule);
  }
  // (command id, name) of what the stand-in applied for a stream's task.
  static std::vector<std::pair<uint64_t, std::string>> applied(const std::string& token) {
    std::vector<std::pair<uint64_t, std::string>> out;
    const Json::Value tasks = cloud_->control("GET", "backup_task");
    for (const Json::Value& entry : tasks[token]["applied"]) {
      out.emplace_back(entry["command_id"].asUInt64(), entry["name"].asString());
    }
    return out;
  }
};

TEST_F(CheckpointTest, TwoStreamsAskingAtOnceShareOneServiceCallAndOneResult) {
  makeRepo();
  auto run = startWorker();
  auto first = run->connect();
  auto second = run->connect();
  const auto openedFirst = open(*first, cloudRequest("tgt-a"));
  const auto openedSecond = open(*second, cloudRequest("tgt-b"));
  ASSERT_EQ("", errorMessage(openedFirst.err));
  ASSERT_EQ("", errorMessage(openedSecond.err));
  holdCheckpoint(0.5);
  first->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  second->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  // A request of the stream sent meanwhile is parked and answered after the checkpoint.
  first->sendRequest(CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream());
  const ResponseCmd::CheckPoint answerFirst = receiveCheckpoint(*first);
  const ResponseCmd::CheckPoint answerSecond = receiveCheckpoint(*second);
  EXPECT_EQ("", errorMessage(answerFirst.err));
  EXPECT_EQ(answerFirst.err, answerSecond.err);
  EXPECT_EQ(0u, answerSecond.repoAddSize);
  ResponseCmd::CloseWorkerStream closed;
  ResponseCmd::Notify notify;
  long long timeout = 20000;
  first->recvResponse(CMD_CLOSE_WORKER_STREAM, closed, notify, timeout);
  EXPECT_EQ("", errorMessage(closed.err));

  const std::vector<Json::Value> calls = cloud_->requests(kCheckpointPath);
  ASSERT_EQ(1u, calls.size());
  const std::set<int> ids = {openedFirst.streamId, openedSecond.streamId};
  const std::string listed = std::to_string(*ids.begin()) + "," + std::to_string(*ids.rbegin());
  EXPECT_NE(std::string::npos, workerLog().find("checkpoint with stream ids[" + listed + "]")) << listed;
  // The close after the checkpoint took the stream's stages off every pool.
  size_t attached = 0;
  for (const auto& [type, count] : poolStages(*run->worker)) attached += count;
  EXPECT_EQ(14u, attached);
  run->stop();
}

// A refused request is answered as fatal to the worker, and no checkpoint starts.
TEST_F(CheckpointTest, RefusedRequestsStartNoCheckpoint) {
  makeRepo();
  {
    auto run = startWorker();
    auto unopened = run->connect();
    EXPECT_TRUE(endsWith(
        errorMessage(call<ResponseCmd::CheckPoint>(*unopened, CMD_CHECKPOINT, checkpointRequest()).err),
        " bad parameter"));
    run->stop();
  }
  auto run = startWorker();
  auto client = run->connect();
  ASSERT_EQ("", errorMessage(open(*client, cloudRequest("tgt-root")).err));
  RequestCmd::CheckPoint request = checkpointRequest();
  request.rootPath = root_.posix_str() + "/other";
  EXPECT_TRUE(endsWith(errorMessage(call<ResponseCmd::CheckPoint>(*client, CMD_CHECKPOINT, request).err),
                       " bad parameter: cur_root_path[" + root_.posix_str() + "], req_root_path[" +
                           request.rootPath + "]"));
  EXPECT_TRUE(cloud_->requests(kCheckpointPath).empty());
  run->stop();
}

TEST_F(CheckpointTest, ServiceFailuresReachTheRequestsAndLeaveTheWorkerHealthy) {
  makeRepo();
  auto run = startWorker();
  auto first = run->connect();
  auto second = run->connect();
  const auto openedFirst = open(*first, cloudRequest("tgt-f1"));
  const auto openedSecond = open(*second, cloudRequest("tgt-f2"));
  ASSERT_EQ("", errorMessage(openedFirst.err));
  ASSERT_EQ("", errorMessage(openedSecond.err));
  const int low = std::min(openedFirst.streamId, openedSecond.streamId);
  const int high = std::max(openedFirst.streamId, openedSecond.streamId);
  Json::Value lacking;
  lacking["method"] = "POST";
  lacking["path"] = kCheckpointPath;
  lacking["status"] = 200;
  lacking["json"]["commit_id_list"][0]["stream_id"] = low;
  lacking["json"]["commit_id_list"][0]["commit_id"] = 1;
  struct Case {
    Json::Value rule;  // null: the service answers normally
    std::string message;
  } cases[] = {
      {lacking, "stream id [" + std::to_string(high) + "] not found in commit id returned by checkpoint[" +
                    std::to_string(low) + "]."},
      {tolvkit::testing::CloudStandin::exceptionRule(kCheckpointPath, 400, "tolvkit::exception::Exception",
                                                     "checkpoint refused", -1),
       "checkpoint refused"},
      {Json::Value(), ""},
  };
  for (const Case& c : cases) {
    cloud_->clearScript();
    if (!c.rule.isNull()) cloud_->script(c.rule);
    const std::string message =
        errorMessage(call<ResponseCmd::CheckPoint>(*first, CMD_CHECKPOINT, checkpointRequest()).err);
    EXPECT_TRUE(c.message.empty() ? message.empty() : message.find(c.message) != std::string::npos)
        << message;
  }
  EXPECT_LE(3u, cloud_->requests(kCheckpointPath).size());
  run->stop();
}

TEST_F(CheckpointTest, ACheckpointTheServiceLosesIsResumedReplayedAndAppliedAsIfUninterrupted) {
  makeRepo();
  const auto backup = [&](const std::string& target, bool lose) {
    auto run = startWorker();
    auto client = run->connect();
    const RequestCmd::OpenWorkerStream request = cloudRequest(target);
    EXPECT_EQ("", errorMessage(open(*client, request).err));
    EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*client, CMD_CHECKPOINT, checkpointRequest()).err));
    if (lose) {
      Json::Value rule;
      rule["method"] = "POST";
      rule["path"] = kCheckpointPath;
      rule["forget_uncommitted"] = true;
      cloud_->script(rule);
    }
    EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*client, CMD_CHECKPOINT, checkpointRequest()).err));
    EXPECT_EQ("", errorMessage(call<ResponseCmd::CloseWorkerStream>(*client, CMD_CLOSE_WORKER_STREAM,
                                                                    RequestCmd::CloseWorkerStream())
                                   .err));
    run->join();
    EXPECT_EQ(0, run->exitStatus.load());
    return applied(request.dedupToken);
  };
  const auto plain = backup("tgt-plain", false);

  const auto lost = backup("tgt-lost", true);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain, lost);
  EXPECT_EQ(1u, cloud_->requests("/umbrixa/backup/v1/task/resume").size());
}

TEST_F(CheckpointTest, AClientLeavingDuringACheckpointIsCancelledWhenItEnds) {
  makeRepo();
  auto run = startWorker();
  auto staying = run->connect();
  ASSERT_EQ("", errorMessage(open(*staying, cloudRequest("tgt-stay")).err));
  std::string segment;
  {
    auto leaving = run->connect();
    const auto opened = open(*leaving, cloudRequest("tgt-leave"));
    ASSERT_EQ("", errorMessage(opened.err));
    segment = opened.shmName;
    holdCheckpoint(0.5);
    staying->sendRequest(CMD_CHECKPOINT, checkpointRequest());
    // The checkpoint runs once the service call is logged; then the client leaves.
    for (int i = 0; i < 200 && cloud_->requests(kCheckpointPath).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ("", errorMessage(receiveCheckpoint(*staying).err));
  // The leaving stream is deleted at the service, flushed and taken off the pools; the other
  // stream goes on and takes the next checkpoint alone.
  EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*staying, CMD_CHECKPOINT, checkpointRequest()).err));
  const std::string log = workerLog();
  EXPECT_NE(std::string::npos, log.find("worker is busy checkpoint, skip cancel stream")) << log;
  size_t attached = 0;
  for (const auto& [type, count] : poolStages(*run->worker)) attached += count;
  EXPECT_EQ(14u, attached);
  run->stop();
}

TEST_F(CheckpointTest, CloseRulesAndTheEndOfTheSession) {
  makeRepo();
  auto run = startWorker();
  auto client = run->connect();
  ASSERT_EQ("", errorMessage(open(*client, cloudRequest("tgt-close")).err));
  EXPECT_EQ("", errorMessage(call<ResponseCmd::CloseWorkerStream>(*client, CMD_CLOSE_WORKER_STREAM,
                                                                  RequestCmd::CloseWorkerStream())
                                 .err));
  // The answer came after every stage left its pool; the worker's last stream is gone.
  run->join();
  EXPECT_EQ(0, run->exitStatus.load());
}

// A client that leaves cancels its stream even when the stage records it would report are gone.
TEST_F(CheckpointTest, AClientLeavingIsCancelledWithoutItsStageRecords) {
  makeRepo();
  auto run = startWorker();
  {
    auto client = run->connect();
    ASSERT_EQ("", errorMessage(open(*client, cloudRequest("tgt-gone")).err));
    std::filesystem::remove(tolvkit::SHMDIRPATH.posix_str() + "/" + Parallel::get_shm_name(root_));
  }
  for (int i = 0; i < 2000 && run->exitStatus.load() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, run->exitStatus.load());
  size_t deleted = 0;
  for (const Json::Value& r : cloud_->requests("/umbrixa/backup/v1/stream")) deleted += r["method"] == "DELETE";
  EXPECT_EQ(1u, deleted);
  EXPECT_NE(std::string::npos, workerLog().find("no job counts")) << "the records were still there";
  run->stop();
}

// A stage's set of temporary files as the collector sees it: the names it still holds.
class NamedFiles : public ModuleTempFiles {
 public:
  NamedFiles(uint8_t stream, ModuleType type, std::vector<std::string> names, size_t kept = 0)
      : ModuleTempFiles(stream, type), names(std::move(names)), kept(kept) {}
  std::list<FileMoved> dumpMovedFiles(const Repository&, uint64_t) override {
    std::list<FileMoved> moves;
    while (names.size() > kept) {
      FileMoved move;
      move.src = names.front();
      moves.push_back(move);
      names.erase(names.begin());
    }
    return moves;
  }
  void merge(const std::unique_ptr<ModuleTempFiles>& other) override {
    auto& older = static_cast<NamedFiles&>(*other);
    names.insert(names.begin(), older.names.begin(), older.names.end());
    older.names.clear();
  }
  bool empty() const override { return names.empty(); }

  std::vector<std::string> names;
  size_t kept;
};

TEST(ModuleFilesCollectorTest, KeepsTheNewestSetPerSlotAndDumpsByStreamThenStage) {
  tolvkit::testing::TempDir dir;
  ModuleFilesCollector collector;
  const auto add = [&](uint8_t stream, ModuleType type, std::vector<std::string> names, size_t kept = 0) {
    std::unique_ptr<ModuleTempFiles> files = std::make_unique<NamedFiles>(stream, type, std::move(names), kept);
    collector.add(stream, files);
    return files == nullptr;
  };
  EXPECT_TRUE(add(1, ModuleType::Composing, {"s1-composing"}));
  EXPECT_TRUE(add(1, ModuleType::Addressing, {"s1-addressing-old"}));
  EXPECT_TRUE(add(1, ModuleType::Addressing, {"s1-addressing-new"}));
  EXPECT_TRUE(add(0, ModuleType::Bucketing, {"s0-bucketing", "s0-bucketing-kept"}, 1));
  // An empty set is left to the caller.
  EXPECT_FALSE(add(2, ModuleType::Deduping, {}));
  EXPECT_EQ(3u, collector.size());

  const Repository repo(dir.path());
  std::vector<std::string> order;
  for (const FileMoved& move : collector.dumpFileMoved(repo, 7)) order.push_back(move.src);
  EXPECT_EQ(order, (std::vector<std::string>{"s0-bucketing", "s1-addressing-old", "s1-addressing-new",
                                             "s1-composing"}));
  // The set that still holds a file stays for the next commit.
  EXPECT_EQ(1u, collector.size());
}

}  // namespace
}  // namespace DedupEngine::Worker
