// The file commands of a data session against the real worker on its real data socket, with the stream's write
// and read segments mapped as a client maps them.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <tolvkit/fmt/json.h>
#include <tolvkit/scoped_resource/scoped_mmap.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/file_content.h>

#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/worker_session.h>

#include <tolvdedup-engine/testing/worker_test_fixture.h>

namespace DedupEngine::Worker {
namespace {

using worker_testing::call;
using worker_testing::dataRecord;
using worker_testing::errorMessage;
using worker_testing::StreamClient;
using worker_testing::WorkerRun;
using Record = RequestCmd::WriteShm::DataRecord;

class WorkerSessionWriteTest : public worker_testing::WorkerTest {
 protected:
  // Waits until no stage holds a job of any stream, so the worker ends with nothing in flight.
  static bool waitPipelineIdle(Worker& worker) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      bool busy = false;
      for (const auto& pool : worker.threadPools()) {
        for (const auto& stage : pool->info()) busy = busy || stage.hasJob || stage.workingCount > 0;
      }
      if (!busy) return true;
      std::this_thread::yield();
    }
    return false;
  }
  StreamClient openStream(WorkerRun& run) { return StreamClient(run.connect(), openRequest()); }
};

TEST_F(WorkerSessionWriteTest, PathsThatLeaveThePlainRelativeFormAreRefused) {
  makeRepo();
  const std::pair<std::string, std::string> refused[] = {{"/abs/a.img", ""}, {"a", "disk/../a"}};
  for (const auto& [path, last] : refused) {
    auto run = startWorker();
    StreamClient stream = openStream(*run);
    const std::string message = stream.open(path, last);
    EXPECT_NE(std::string::npos, message.find("]invalid path: can not be absolute path [")) << path << " " << message;
    run->stop();
  }
}

// Writes, close and reads need an open file, and a file stays the only one until it is closed: a request out of turn
// is refused with the stream's state.
TEST_F(WorkerSessionWriteTest, FileRequestsOutOfTurnAreRefusedWithTheStreamsState) {
  makeRepo();
  const std::string notReady = "stream is not ready for the request, state[WRITING], is_open_file[0]";
  struct Case {
    bool fileOpen;
    std::function<std::string(StreamClient&)> request;
    std::string message;
  } cases[] = {
      {false, [](StreamClient& s) { return errorMessage(s.write(1, 0, {dataRecord(0, 4096)}).err); }, notReady},
      {false, [](StreamClient& s) { return s.close(4096); }, notReady},
      {false, [](StreamClient& s) { return errorMessage(s.read(0, 4096).err); }, notReady},
      {true, [](StreamClient& s) { return s.open("b.img"); },
       "stream can not open file twice, state[WRITING], is_open_file[1]"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto run = startWorker();
    StreamClient stream = openStream(*run);
    if (cases[i].fileOpen) {
      ASSERT_EQ("", stream.open("a.img"));
    }
    const std::string message = cases[i].request(stream);
    EXPECT_TRUE(message.ends_with(cases[i].message)) << i << ": " << message;
    run->stop();
  }
}

TEST_F(WorkerSessionWriteTest, WritesAreAnsweredWithTheirIdAndABadSlotIsRefused) {
  makeRepo();
  auto run = startWorker();
  StreamClient stream = openStream(*run);
  ASSERT_EQ("", stream.open("disk/a.img"));
  std::memset(stream.slot(1), 'd', 8192);
  const ResponseCmd::WriteShm written = stream.write(41, 1, {dataRecord(0, 8192)});
  EXPECT_EQ("", errorMessage(written.err));
  EXPECT_EQ(41u, written.writeId);
  const ResponseCmd::WriteShm refused = stream.write(77, 2, {dataRecord(8192, 4096)});
  EXPECT_TRUE(refused.err.find("bad parameter: [2], lower[-1], upper[2]") != std::string::npos) << refused.err;
  EXPECT_EQ(77u, refused.writeId);
}

TEST_F(WorkerSessionWriteTest, RecordsWhoseBytesLeaveTheirSlotAreRefused) {
  makeRepo();
  const Record outside[] = {dataRecord(0, 4096, -4096), dataRecord(0, 8192, SIZE_SHM_MEM_SLOT - 4096)};
  for (const Record& record : outside) {
    auto run = startWorker();
    StreamClient stream = openStream(*run);
    ASSERT_EQ("", stream.open("a.img"));
    const std::string message = errorMessage(stream.write(1, 1, {record}).err);
    EXPECT_NE(std::string::npos, message.find("[WorkerSession] illegal buffer offset: [")) << message;
    run->stop();
  }
}

TEST_F(WorkerSessionWriteTest, ASuspendedCloseLeavesTheTailBesideTheFile) {
  makeRepo();
  auto run = startWorker();
  StreamClient stream = openStream(*run);
  std::filesystem::create_directories(root_.posix_str() + "/disk");
  ASSERT_EQ("", stream.open("disk/a.img"));
  std::memset(stream.slot(0), 'd', 8192);
  ASSERT_EQ("", errorMessage(stream.write(1, 0, {dataRecord(0, 8192)}).err));
  ASSERT_EQ("", stream.close(10000, true));
  const std::string tail = tolvkit::testing::readFile(root_.posix_str() + "/disk/a.img.tail");
  EXPECT_EQ(std::string("\0\0\0\0\0\0\x20\0", 8) + std::string(8, '\0'), tail);
  // The next file opens: the stream has no file left open.
  EXPECT_EQ("", stream.open("disk/b.img"));
  EXPECT_EQ("", stream.close(0));
  EXPECT_TRUE(waitPipelineIdle(*run->worker));
}

TEST_F(WorkerSessionWriteTest, AReadRightAfterWritesSeesTheBytesOfTheUnfinishedJob) {
  makeRepo();
  auto run = startWorker();
  StreamClient stream = openStream(*run);
  ASSERT_EQ("", stream.open("a.img"));
  std::vector<char> bytes(3 * 4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 253);
  std::memcpy(stream.slot(0), bytes.data(), bytes.size());
  // The hole's pending part and the skipped range never reach the pipeline: the read must not wait for them.
  ASSERT_EQ("", errorMessage(
                    stream.write(1, 0, {dataRecord(0, 12288), dataRecord(12288, 200 * 1024, 0, DataType::HOLE)}).err));
  RequestCmd::Read read;
  read.offset = 4096;
  read.length = 8192;
  const ResponseCmd::Read answer = call<ResponseCmd::Read>(*stream.client, CMD_READ, read);
  ASSERT_EQ("", errorMessage(answer.err));
  const Json::Value result = tolvkit::fmt::to_json(answer.result);
  EXPECT_EQ(4096u, result["offset"].asUInt64()) << answer.result;
  EXPECT_EQ(12288u, result["end_offset"].asUInt64()) << answer.result;
  ASSERT_EQ(8192u, result["data_size"].asUInt()) << answer.result;
  tolvkit::ScopedSharedMem readShm(stream.opened.readShmName, O_RDONLY, 0600, stream.opened.readShmSize, PROT_READ,
                                   MAP_SHARED, 0);
  EXPECT_EQ(0, std::memcmp(readShm.map->cget(), bytes.data() + 4096, 8192));
  // The file goes on after the read.
  std::memset(stream.slot(1), 'z', 4096);
  EXPECT_EQ("", errorMessage(stream.write(2, 1, {dataRecord(12288 + 200 * 1024, 4096)}).err));
  EXPECT_EQ("", stream.close(12288 + 204 * 1024));
  EXPECT_TRUE(waitPipelineIdle(*run->worker));
}

// The refusal is fatal to the worker, which stops its pools while the stream's jobs still sit in the stage queues:
// chain and pools must still let go of each other.
TEST_F(WorkerSessionWriteTest, ASecondReadWhileOneIsOutstandingIsRefused) {
  makeRepo();
  auto run = startWorker();
  StreamClient stream = openStream(*run);
  ASSERT_EQ("", stream.open("a.img"));
  std::memset(stream.slot(0), 'q', SIZE_SHM_MEM_SLOT);
  ASSERT_EQ("", errorMessage(stream.write(1, 0, {dataRecord(0, SIZE_SHM_MEM_SLOT)}).err));
  RequestCmd::Read read;
  read.length = SIZE_SHM_MEM_SLOT;
  // Both requests are on the socket before the pipeline has chunked the slot's data.
  stream.client->sendRequest(CMD_READ, read);
  stream.client->sendRequest(CMD_READ, read);
  ResponseCmd::Read answer;
  ResponseCmd::Notify notify;
  long long timeout = 60000;
  stream.client->recvResponse(CMD_READ, answer, notify, timeout);
  EXPECT_NE(std::string::npos, errorMessage(answer.err).find("It's reading now, any command[CMD_READ] is not allowed."))
      << answer.err;
  // The refusal is fatal to the worker: its last stream leaving ends it.
  stream.client.reset();
  run->join();
}

TEST_F(WorkerSessionWriteTest, TheSpeedQueryReportsEveryPipelineStageOfTheStream) {
  makeRepo();
  for (BackupFileMode mode : {BackupFileMode::Normal, BackupFileMode::ChunkRecords}) {
    auto run = startWorker(mode);
    StreamClient stream = openStream(*run);
    const ResponseCmd::QuerySpeed speed =
        call<ResponseCmd::QuerySpeed>(*stream.client, CMD_QUERY_SPEED, RequestCmd::QuerySpeed());
    ASSERT_EQ("", errorMessage(speed.err));
    for (ModuleType type : {ModuleType::Chunking, ModuleType::Deduping, ModuleType::Addressing, ModuleType::Compressing,
                            ModuleType::Encrypting}) {
      EXPECT_EQ(1u, speed.jobCounts.count(type)) << strModuleType(type);
    }
    EXPECT_GE(speed.chunkDedupBusy, 0);
    run->stop();
  }
}

// While the chain's first queue reports full, the write that filled it is answered but the next one, already
// sent, stays unread; room in the queue lets the session read it.
TEST_F(WorkerSessionWriteTest, AFullFirstQueueLeavesTheNextWriteUnreadUntilItHasRoom) {
  makeRepo();
  auto run = startWorker();
  StreamClient stream = openStream(*run);
  ASSERT_EQ("", stream.open("vol/flow.img"));
  boost::asio::io_context& io = *run->worker->getIO();
  // Runs `fn` on the worker's io thread and waits for it.
  const auto onIo = [&io](const std::function<void()>& fn) {
    std::promise<void> ran;
    boost::asio::post(io, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  };
  std::shared_ptr<Parallel::JobChain> chain;
  onIo([&] {
    for (const auto& session : run->worker->getSessions()) {
      const auto* data = dynamic_cast<const WorkerSession*>(session.get());
      if (data != nullptr && data->chainForTesting()) chain = data->chainForTesting();
    }
  });
  ASSERT_NE(nullptr, chain);
  // Held full as a stage's memory report holds it: every push reports full, however few jobs wait.
  chain->setQueueFull(0, true);

  std::memset(stream.slot(0), 'f', 4096);
  // Each write starts a job of its own (the gap ends the one before), which goes to the chain at the next write:
  // write 1 hands job 0 over and finds the queue full.
  for (uint64_t n = 0; n < 3; ++n) {
    RequestCmd::WriteShm request;
    request.writeId = n;
    request.records.push_back(dataRecord(static_cast<int64_t>(n * 8192), 4096));
    stream.client->sendRequest(CMD_WRITE_SHM, request);
  }
  const auto answer = [&stream] {
    ResponseCmd::WriteShm response;
    ResponseCmd::Notify notify;
    long long timeout = 60000;
    stream.client->recvResponse(CMD_WRITE_SHM, response, notify, timeout);
    EXPECT_EQ("", errorMessage(response.err));
    return response.writeId;
  };
  EXPECT_EQ(0u, answer());
  EXPECT_EQ(1u, answer());
  // Write 2 was sent before answer 1 was read: a session that read on would have handled it by the time the io
  // thread has run this many handlers after that answer, each posted once the one before ran.
  for (int turn = 0; turn < 64; ++turn) onIo([] {});
  pollfd readable{stream.client->fd(), POLLIN, 0};
  EXPECT_EQ(0, ::poll(&readable, 1, 0)) << "the write after a full queue was read";
  EXPECT_TRUE(chain->info(0).moduleMemFull);

  chain->setQueueFull(0, false);
  EXPECT_EQ(2u, answer());
  EXPECT_EQ("", stream.close(3 * 8192 - 4096));
  ASSERT_TRUE(waitPipelineIdle(*run->worker));
  run->stop();
}

}  // namespace
}  // namespace DedupEngine::Worker
