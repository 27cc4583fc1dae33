// Checkpoints, close and cancel on the real worker: streams opened at the stand-in's stateful
// backup task, requests over the worker's data socket, the service's answers scripted.
#include <openssl/sha.h>
#include <poll.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/data_type.h>
#include <tolvdedup-engine/util/fingerprint.h>
#include <tolvdedup-engine/worker/module_files_collector.h>

#include <tolvdedup-engine/testing/worker_test_fixture.h>

namespace DedupEngine::Worker {
namespace {

using worker_testing::call;
using worker_testing::dataRecord;
using worker_testing::endsWith;
using worker_testing::errorMessage;
using worker_testing::StreamClient;
using worker_testing::WorkerRun;

constexpr const char* kCheckpointPath = "/umbrixa/backup/v1/stream/checkpoint";

class CheckpointTest : public worker_testing::WorkerTest {
 protected:
  static void SetUpTestSuite() {
    WorkerTest::SetUpTestSuite();
    Json::Value settings;
    settings["backup_task_journal"] = true;
    cloud_->configure(settings);
  }
  void SetUp() override {
    WorkerTest::SetUp();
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
    long long timeout = 60000;
    client.recvResponse(CMD_CHECKPOINT, response, notify, timeout);
    return response;
  }
  std::string workerLog() const { return tolvkit::testing::readFile(dir_.file("worker.log")); }
  // Until the worker logged `line`, which it does in its own time.
  bool awaitWorkerLog(const std::string& line) const {
    return tolvkit::testing::eventually([&] { return workerLog().find(line) != std::string::npos; });
  }
  // A rule that holds the service's checkpoint answer back until released, so other requests meet it running.
  static std::string holdCheckpoint() {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path"] = kCheckpointPath;
    rule["hold"] = true;
    return cloud_->script(rule);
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
  const std::string held = holdCheckpoint();
  first->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  second->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  // A request of the stream sent meanwhile is parked and answered after the checkpoint.
  first->sendRequest(CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream());
  // The service answers once the worker has taken the second request into the running checkpoint.
  tolvkit::testing::eventually([] { return !cloud_->requests(kCheckpointPath).empty(); });
  EXPECT_TRUE(awaitWorkerLog("Queuing the duplicated checkpoint command"));
  cloud_->release(held);
  const ResponseCmd::CheckPoint answerFirst = receiveCheckpoint(*first);
  const ResponseCmd::CheckPoint answerSecond = receiveCheckpoint(*second);
  EXPECT_EQ("", errorMessage(answerFirst.err));
  EXPECT_EQ(answerFirst.err, answerSecond.err);
  EXPECT_EQ(0u, answerSecond.repoAddSize);
  ResponseCmd::CloseWorkerStream closed;
  ResponseCmd::Notify notify;
  long long timeout = 60000;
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
    EXPECT_TRUE(
        endsWith(errorMessage(call<ResponseCmd::CheckPoint>(*unopened, CMD_CHECKPOINT, checkpointRequest()).err),
                 " bad parameter"));
    run->stop();
  }
  auto run = startWorker();
  auto client = run->connect();
  ASSERT_EQ("", errorMessage(open(*client, cloudRequest("tgt-root")).err));
  RequestCmd::CheckPoint request = checkpointRequest();
  request.rootPath = root_.posix_str() + "/other";
  EXPECT_TRUE(
      endsWith(errorMessage(call<ResponseCmd::CheckPoint>(*client, CMD_CHECKPOINT, request).err),
               " bad parameter: cur_root_path[" + root_.posix_str() + "], req_root_path[" + request.rootPath + "]"));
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
    EXPECT_TRUE(c.message.empty() ? message.empty() : message.find(c.message) != std::string::npos) << message;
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
  std::string held;
  {
    auto leaving = run->connect();
    const auto opened = open(*leaving, cloudRequest("tgt-leave"));
    ASSERT_EQ("", errorMessage(opened.err));
    segment = opened.shmName;
    held = holdCheckpoint();
    staying->sendRequest(CMD_CHECKPOINT, checkpointRequest());
    // The checkpoint runs once the service call is logged; then the client leaves.
    tolvkit::testing::eventually([] { return !cloud_->requests(kCheckpointPath).empty(); });
  }
  // The service answers once the worker has met the departure mid-checkpoint.
  EXPECT_TRUE(awaitWorkerLog("worker is busy checkpoint, skip cancel stream"));
  cloud_->release(held);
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
  EXPECT_EQ(
      "",
      errorMessage(
          call<ResponseCmd::CloseWorkerStream>(*client, CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream()).err));
  // The answer came after every stage left its pool; the worker's last stream is gone.
  run->join();
  EXPECT_EQ(0, run->exitStatus.load());
}

// A stream with file activity since its last checkpoint may not close; after a checkpoint that
// flushed its jobs through every stage and committed their files it closes.
TEST_F(CheckpointTest, AStreamClosesOnlyAfterACheckpointOfItsWrites) {
  makeRepo();
  auto run = startWorker();
  const auto session = [&](const std::string& target, bool checkpointFirst) {
    auto client = run->connect();
    EXPECT_EQ("", errorMessage(open(*client, cloudRequest(target)).err));
    RequestCmd::Open file;
    file.filePath = "vol/" + target + ".img";
    file.osName = "Linux";
    EXPECT_EQ("", errorMessage(call<ResponseCmd::Open>(*client, CMD_OPEN, file).err));
    RequestCmd::WriteShm write;
    write.writeId = 1;
    RequestCmd::WriteShm::DataRecord zeros;
    zeros.length = 65536;
    zeros.dataType = DataType::ZERO;
    write.records.push_back(zeros);
    EXPECT_EQ("", errorMessage(call<ResponseCmd::WriteShm>(*client, CMD_WRITE_SHM, write).err));
    RequestCmd::Close close;
    close.fileSize = 65536;
    EXPECT_EQ("", errorMessage(call<ResponseCmd::Close>(*client, CMD_CLOSE, close).err));
    if (checkpointFirst) {
      EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*client, CMD_CHECKPOINT, checkpointRequest()).err));
    }
    return errorMessage(
        call<ResponseCmd::CloseWorkerStream>(*client, CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream()).err);
  };
  // Keeps the worker serving after each stream's end.
  auto idle = run->connect();
  EXPECT_EQ("", session("tgt-flushed", true));
  EXPECT_TRUE(endsWith(session("tgt-dirty", false), " should do checkpoint before stream closed"));
  idle.reset();
  run->join();
  EXPECT_EQ(1u, cloud_->requests(kCheckpointPath).size());
}

// Data committed by a checkpoint has left the stream's buffers: a read of it takes the cloud's road, bucket data
// sliced from the bucket objects the stream uploaded, and returns the bytes written.
TEST_F(CheckpointTest, AReadOfCommittedDataEqualsWhatWasWritten) {
  makeRepo();
  auto run = startWorker();
  RequestCmd::OpenWorkerStream request = cloudRequest("tgt-read");
  request.authFlags |= 1;  // the stream uploads its buckets to the object store
  StreamClient stream(run->connect(), request);
  ASSERT_EQ("", stream.open("vol/read.img"));
  // The deduping stage keeps the last few thousand chunks of an open file through a checkpoint: 16 MiB push the
  // first ones on. They are unique, every other one compressible; the rest repeats one chunk.
  constexpr size_t kSize = 64 * 1024;
  std::string head(kSize, '\0');
  std::mt19937 random(7);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(random() % ((i / 4096) % 2 ? 256 : 8));
  std::memset(stream.slot(0), 'f', 2 * SIZE_SHM_MEM_SLOT);
  for (uint64_t n = 0; n < 8; ++n) {
    if (n == 1) std::memset(stream.slot(0), 'f', kSize);
    if (n == 0) std::memcpy(stream.slot(0), head.data(), kSize);
    const auto slot = static_cast<int16_t>(n % 2);
    ASSERT_EQ("", errorMessage(stream.write(n, slot, {dataRecord(n * SIZE_SHM_MEM_SLOT, SIZE_SHM_MEM_SLOT)}).err));
  }
  ASSERT_EQ("", errorMessage(stream.write(8, 0, {dataRecord(8 * SIZE_SHM_MEM_SLOT, 4096)}).err));
  ASSERT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*stream.client, CMD_CHECKPOINT, checkpointRequest()).err));
  cloud_->clearLog();

  const ResponseCmd::Read answer = stream.read(0, kSize);
  ASSERT_EQ("", errorMessage(answer.err)) << answer.err;
  const Json::Value result = tolvkit::fmt::to_json(answer.result);
  EXPECT_EQ(kSize, result["end_offset"].asUInt64()) << answer.result;
  ASSERT_EQ(kSize, result["data_size"].asUInt64()) << answer.result;
  for (const Json::Value& range : result["cbts"]) {
    EXPECT_EQ(static_cast<int>(CBT::Source::BackupComposition), range["src"].asInt()) << answer.result;
  }
  EXPECT_TRUE(stream.readSegment(kSize) == head);
  EXPECT_FALSE(cloud_->requests("/umbrixa/restore/v1/stream/bucket_data").empty());
  run->stop();
}

// The chunk entries of mode 1: each the fingerprint of the chunk's plain bytes, the stored length and the stored
// bytes.
std::string chunkEntry(const std::string& plain, const std::string& stored) {
  std::string entry(FINGERPRINT_SIZE, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
         reinterpret_cast<unsigned char*>(&entry[0]));
  const auto length = static_cast<uint16_t>(stored.size());
  entry.append(reinterpret_cast<const char*>(&length), sizeof length);
  return entry + stored;
}

std::string randomChunk(std::mt19937& random) {
  std::string bytes(CHUNK_SIZE, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A chunk of zeros followed by random bytes, paired with its Zstandard frame of exactly `stored` bytes: a record's
// entries must fill whole 4096-byte blocks.
std::pair<std::string, std::string> compressedChunk(std::mt19937& random, size_t stored) {
  const std::string noise = randomChunk(random);
  for (size_t zeros = 1; zeros < CHUNK_SIZE; ++zeros) {
    const std::string plain = std::string(zeros, '\0') + noise.substr(zeros);
    std::string frame(ZSTD_compressBound(CHUNK_SIZE), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 1));
    if (frame.size() == stored) return {plain, frame};
  }
  ADD_FAILURE() << "no chunk compresses to " << stored << " bytes";
  return {};
}

// Mode 1: the client sends chunks already cut, some compressed. The file reads back as its plain bytes, while it is
// written and after a checkpoint; a file read while written and one that is not both go on after a gap.
class ChunkRecordsTest : public CheckpointTest {
 protected:
  void writeTwoRecordsAndReadBack(bool readWhileWritten) {
    makeRepo();
    auto run = startWorker(BackupFileMode::ChunkRecords);
    RequestCmd::OpenWorkerStream request = cloudRequest("tgt-records");
    request.authFlags |= 1;  // the stream uploads its buckets to the object store
    StreamClient stream(run->connect(), request);
    ASSERT_EQ("", stream.open("vol/records.img"));
    std::mt19937 random(5);
    constexpr uint64_t kRecord = 2 * CHUNK_SIZE;
    constexpr size_t kEntryHead = FINGERPRINT_SIZE + 2;
    // Each record: a Zstandard entry, then a plain one.
    std::vector<std::pair<uint64_t, std::string>> written;
    const auto put = [&](uint64_t id, uint64_t offset) {
      const auto [compressiblePlain, frame] = compressedChunk(random, kRecord - 2 * kEntryHead - CHUNK_SIZE);
      const std::string plain = randomChunk(random);
      const std::string entries = chunkEntry(compressiblePlain, frame) + chunkEntry(plain, plain);
      EXPECT_EQ(kRecord, entries.size());
      const auto slot = static_cast<int16_t>(id % 2);
      std::memcpy(stream.slot(slot), entries.data(), entries.size());
      written.emplace_back(offset, compressiblePlain + plain);
      return errorMessage(stream.write(id, slot, {dataRecord(static_cast<int64_t>(offset), kRecord)}).err);
    };
    // Stage failures come unasked, ahead of the answer they precede.
    const auto checkpoint = [&] {
      stream.client->sendRequest(CMD_CHECKPOINT, checkpointRequest());
      ResponseCmd::CheckPoint answer;
      ResponseCmd::Notify notify;
      long long timeout = 60000;
      stream.client->recvResponse(CMD_CHECKPOINT, answer, notify, timeout);
      return errorMessage(notify.err) + errorMessage(answer.err);
    };
    const auto expectReadBack = [&] {
      for (const auto& [offset, plain] : written) {
        const ResponseCmd::Read answer = stream.read(offset, plain.size());
        ASSERT_EQ("", errorMessage(answer.err));
        const Json::Value result = tolvkit::fmt::to_json(answer.result);
        EXPECT_EQ(offset + plain.size(), result["end_offset"].asUInt64()) << answer.result;
        ASSERT_EQ(plain.size(), result["data_size"].asUInt64()) << answer.result;
        EXPECT_TRUE(stream.readSegment(plain.size()) == plain) << "at " << offset;
      }
    };

    ASSERT_EQ("", put(1, 0));
    if (readWhileWritten) expectReadBack();
    ASSERT_EQ("", put(2, 4 * CHUNK_SIZE));
    ASSERT_EQ("", checkpoint());
    expectReadBack();
    ASSERT_EQ("", stream.close(6 * CHUNK_SIZE));
    EXPECT_EQ("", checkpoint());
    run->stop();
  }
};

TEST_F(ChunkRecordsTest, AFileReadWhileWrittenReadsBackAsItsPlainBytes) { writeTwoRecordsAndReadBack(true); }

TEST_F(ChunkRecordsTest, AFileNotReadWhileWrittenGoesOnAfterAGap) { writeTwoRecordsAndReadBack(false); }

TEST_F(CheckpointTest, AReadDuringACheckpointIsRefused) {
  makeRepo();
  auto run = startWorker();
  StreamClient stream(run->connect(), cloudRequest("tgt-busy"));
  ASSERT_EQ("", stream.open("vol/busy.img"));
  std::memset(stream.slot(0), 'b', 8192);
  ASSERT_EQ("", errorMessage(stream.write(1, 0, {dataRecord(0, 8192)}).err));
  const std::string held = holdCheckpoint();
  stream.client->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  EXPECT_TRUE(
      endsWith(errorMessage(stream.read(0, 8192).err), "server is in checkpoint mode, can not do cmd[CMD_READ]"));
  cloud_->release(held);
  receiveCheckpoint(*stream.client);
  run->stop();
}

// A stage's failure while no request waits for it reaches the client unasked, ahead of its next answer.
TEST_F(CheckpointTest, AStageErrorReachesTheClientAsANotice) {
  makeRepo();
  cloud_->script(tolvkit::testing::CloudStandin::exceptionRule("/umbrixa/backup/v1/stream/file", 409,
                                                               "tolvkit::exception::FileExist", "refused file", -1));
  auto run = startWorker();
  StreamClient stream(run->connect(), cloudRequest("tgt-notice"));
  ASSERT_EQ("", stream.open("vol/notice.img"));
  ASSERT_EQ("", errorMessage(stream.write(1, 0, {dataRecord(0, 65536, 0, DataType::ZERO)}).err));
  // The closed file's jobs run on; the updating stage's open of the file at the service fails.
  ASSERT_EQ("", stream.close(65536));
  pollfd readable{stream.client->fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&readable, 1, 20000));
  stream.client->sendRequest(CMD_QUERY_SPEED, RequestCmd::QuerySpeed());
  ResponseCmd::QuerySpeed speed;
  ResponseCmd::Notify notify;
  long long timeout = 60000;
  stream.client->recvResponse(CMD_QUERY_SPEED, speed, notify, timeout);
  EXPECT_NE(std::string::npos, errorMessage(notify.err).find("refused file")) << notify.err;
  run->stop();
}

// A client that asks for a checkpoint while its jobs are still queued and leaves at once: the checkpoint waits for
// the flush of the leaving stream, which goes on without its client, so every waiting checkpoint is answered.
TEST_F(CheckpointTest, AClientLeavingWhileTheCheckpointWaitsForItsJobsBlocksNoCheckpoint) {
  makeRepo();
  auto run = startWorker();
  StreamClient staying(run->connect(), cloudRequest("tgt-wait"));
  {
    StreamClient leaving(run->connect(), cloudRequest("tgt-queued"));
    ASSERT_EQ("", leaving.open("vol/queued.img"));
    // Zero runs make whole jobs at once.
    ASSERT_EQ("", errorMessage(leaving.write(1, 0, {dataRecord(0, 8 << 20, 0, DataType::ZERO)}).err));
    leaving.client->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  }
  EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*staying.client, CMD_CHECKPOINT, checkpointRequest()).err));
  EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*staying.client, CMD_CHECKPOINT, checkpointRequest()).err));
  size_t deleted = 0;
  for (const Json::Value& r : cloud_->requests("/umbrixa/backup/v1/stream")) deleted += r["method"] == "DELETE";
  EXPECT_EQ(1u, deleted);
  size_t attached = 0;
  for (const auto& [type, count] : poolStages(*run->worker)) attached += count;
  EXPECT_EQ(14u, attached);
  run->stop();
}

// A stage of a stream whose client left fails while the checkpoint waits for that stream's flush: the checkpoint
// ends, only the leaving stream ends with it; the failure is the worker's, which the other stream still hears.
TEST_F(CheckpointTest, AStageErrorOfALeavingStreamDuringACheckpointEndsOnlyThatStream) {
  makeRepo();
  Json::Value refused = tolvkit::testing::CloudStandin::exceptionRule(
      "/umbrixa/backup/v1/stream/file", 409, "tolvkit::exception::FileExist", "refused file", -1);
  refused["hold"] = true;  // the stage fails once its client has left
  const std::string held = cloud_->script(refused);
  auto run = startWorker();
  StreamClient staying(run->connect(), cloudRequest("tgt-on"));
  {
    StreamClient leaving(run->connect(), cloudRequest("tgt-failing"));
    ASSERT_EQ("", leaving.open("vol/failing.img"));
    ASSERT_EQ("", errorMessage(leaving.write(1, 0, {dataRecord(0, 65536, 0, DataType::ZERO)}).err));
    ASSERT_EQ("", leaving.close(65536));
    leaving.client->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  }
  EXPECT_TRUE(awaitWorkerLog("worker is busy checkpoint, skip cancel stream"));
  cloud_->release(held);
  call<ResponseCmd::CheckPoint>(*staying.client, CMD_CHECKPOINT, checkpointRequest());
  EXPECT_TRUE(
      endsWith(errorMessage(call<ResponseCmd::CheckPoint>(*staying.client, CMD_CHECKPOINT, checkpointRequest()).err),
               " worker process is already failed"));
  EXPECT_EQ(-1, run->exitStatus.load());
  EXPECT_NE(std::string::npos, workerLog().find("refused file"));
  size_t deleted = 0;
  for (const Json::Value& r : cloud_->requests("/umbrixa/backup/v1/stream")) deleted += r["method"] == "DELETE";
  EXPECT_EQ(1u, deleted);
  run->stop();
}

// The stages' temporary files of every stream reach the commit in stream order, and within a stream in stage order.
TEST_F(CheckpointTest, TheCommitTakesTheStagesFilesByStreamThenStage) {
  makeRepo();
  auto run = startWorker();
  std::vector<StreamClient> streams;
  for (const char* target : {"tgt-files-a", "tgt-files-b"}) {
    streams.emplace_back(run->connect(), cloudRequest(target));
    ASSERT_EQ("", streams.back().open(std::string("vol/") + target + ".img"));
    std::memset(streams.back().slot(0), target[10], 16384);
    ASSERT_EQ("", errorMessage(streams.back().write(1, 0, {dataRecord(0, 16384)}).err));
    ASSERT_EQ("", streams.back().close(16384));
  }
  streams[0].client->sendRequest(CMD_CHECKPOINT, checkpointRequest());
  EXPECT_EQ("",
            errorMessage(call<ResponseCmd::CheckPoint>(*streams[1].client, CMD_CHECKPOINT, checkpointRequest()).err));
  EXPECT_EQ("", errorMessage(receiveCheckpoint(*streams[0].client).err));
  // (stream, stage) of each set dumped, in the order the commit took them.
  std::vector<std::pair<unsigned, int>> dumped;
  const std::string log = workerLog();
  const std::string marker = " dump temp files generated by stream [";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t open = log.rfind('[', log.rfind(']', at - 1));
    const std::string stage = log.substr(open + 1, log.rfind(']', at - 1) - open - 1);
    int type = -1;
    for (int t = 0; t < MODULE_TYPE_COUNT; ++t) type = stage == strModuleType(static_cast<ModuleType>(t)) ? t : type;
    dumped.emplace_back(std::stoul(log.substr(at + marker.size())), type);
  }
  std::set<unsigned> streamsDumped;
  for (const auto& [stream, type] : dumped) streamsDumped.insert(stream);
  EXPECT_EQ(2u, streamsDumped.size()) << log;
  EXPECT_TRUE(std::is_sorted(dumped.begin(), dumped.end()));
  EXPECT_EQ(dumped.end(), std::find_if(dumped.begin(), dumped.end(), [](const auto& d) { return d.second < 0; }));
  run->stop();
}

// A client that leaves while its jobs are queued: the stream is deleted at the service, its jobs flushed through the
// stages and its chain taken off the pools, while the other stream goes on.
TEST_F(CheckpointTest, AClientLeavingWhileWritingIsFlushedAndDetached) {
  makeRepo();
  auto run = startWorker();
  StreamClient staying(run->connect(), cloudRequest("tgt-stays"));
  {
    StreamClient leaving(run->connect(), cloudRequest("tgt-writes"));
    ASSERT_EQ("", leaving.open("vol/writes.img"));
    ASSERT_EQ("", errorMessage(leaving.write(1, 0, {dataRecord(0, 8 << 20, 0, DataType::ZERO)}).err));
  }
  const auto attached = [&] {
    size_t count = 0;
    for (const auto& [type, stages] : poolStages(*run->worker)) count += stages;
    return count;
  };
  tolvkit::testing::eventually([&] { return attached() == 14; }, std::chrono::seconds(60));
  EXPECT_EQ(14u, attached());
  size_t deleted = 0;
  for (const Json::Value& r : cloud_->requests("/umbrixa/backup/v1/stream")) deleted += r["method"] == "DELETE";
  EXPECT_EQ(1u, deleted);
  EXPECT_EQ("", errorMessage(call<ResponseCmd::CheckPoint>(*staying.client, CMD_CHECKPOINT, checkpointRequest()).err));
  run->stop();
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
  tolvkit::testing::eventually([&] { return run->exitStatus.load() != -1; });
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
  EXPECT_EQ(order,
            (std::vector<std::string>{"s0-bucketing", "s1-addressing-old", "s1-addressing-new", "s1-composing"}));
  // The set that still holds a file stays for the next commit.
  EXPECT_EQ(1u, collector.size());
}

}  // namespace
}  // namespace DedupEngine::Worker
