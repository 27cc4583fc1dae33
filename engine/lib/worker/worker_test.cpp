// The worker process body served in this process: its io_context runs on a thread of the test,
// clients talk to it over its real data socket, the process exit is recorded instead of taken.
// Repositories are real; the backup-file reader of an opened stream keeps its restore stream at
// the cloud stand-in.
#include <tolvdedup-engine/worker/worker.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/module_files_collector.h>
#include <tolvdedup-engine/worker/worker_lock.h>
#include <tolvdedup-engine/worker/worker_session.h>

#include <tolvdedup-engine/testing/worker_test_fixture.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;
using worker_testing::call;
using worker_testing::checkConnection;
using worker_testing::endsWith;
using worker_testing::errorMessage;
using worker_testing::WorkerRun;
using worker_testing::WorkerTest;

TEST_F(WorkerTest, PoolsFollowTheStageListOfTheModeAndPublishTheSockets) {
  struct Case {
    BackupFileMode mode;
    std::vector<ModuleType> types;
  } cases[] = {
      {BackupFileMode::Normal,
       {ModuleType::Chunking, ModuleType::Buffering, ModuleType::LastVersionDeduping, ModuleType::Deduping,
        ModuleType::Addressing, ModuleType::Compressing, ModuleType::BufferingCompress, ModuleType::Encrypting,
        ModuleType::BufferingEncrypt, ModuleType::Bucketing, ModuleType::Uploading, ModuleType::BufferingUpload,
        ModuleType::KorviUpdating, ModuleType::Composing}},
      {BackupFileMode::ChunkRecords,
       {ModuleType::LastVersionDeduping, ModuleType::Deduping, ModuleType::Addressing, ModuleType::Encrypting,
        ModuleType::BufferingEncrypt, ModuleType::Bucketing, ModuleType::Uploading, ModuleType::BufferingUpload,
        ModuleType::KorviUpdating, ModuleType::Composing}},
  };
  makeRepo();
  for (const Case& c : cases) {
    auto run = startWorker(c.mode);
    run->stop();
    EXPECT_EQ(c.types, run->worker->threadsType());
    for (const auto& pool : run->worker->threadPools()) {
      // The parallel stages keep their order through the buffering stage behind each.
      const bool parallel = pool->moduleType() == ModuleType::Chunking ||
                            pool->moduleType() == ModuleType::Compressing ||
                            pool->moduleType() == ModuleType::Encrypting || pool->moduleType() == ModuleType::Uploading;
      EXPECT_EQ(parallel ? Parallel::ThreadPoolMode::PARALLEL : Parallel::ThreadPoolMode::PER_QUEUE_PER_THREAD,
                pool->mode())
          << pool->name();
    }
    const auto [info, error] = WorkerLock::getStatus(root_);
    EXPECT_TRUE(error.isNull()) << tolvkit::fmt::to_string(error);
    EXPECT_EQ(static_cast<int>(::getpid()), info.pid);
    EXPECT_EQ("KorviBackupEngine", info.cmd);
    EXPECT_EQ(run->socket, info.dataSocket.posix_str());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(run->socket.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
}

TEST_F(WorkerTest, AnUnknownModeIsWrittenAsTheErrorStatusAndNothingIsAccepted) {
  makeRepo();
  auto run = startWorker(static_cast<BackupFileMode>(2));
  const auto [info, error] = WorkerLock::getStatus(root_);
  EXPECT_EQ(-1, info.pid);
  EXPECT_TRUE(endsWith(error["error_msg"].asString(), "unknown worker mode [2]")) << tolvkit::fmt::to_string(error);
  Client client;
  client.connect(run->socket);
  ResponseCmd::CheckConnectionAccept response;
  ResponseCmd::Notify notify;
  client.sendRequest(CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept());
  EXPECT_THROW(client._waitFirstLen(300), ex::Timeout);
}

TEST_F(WorkerTest, OpenStreamBuildsSegmentsChainAndReader) {
  struct Case {
    BackupFileMode mode;
    size_t stages;
  } cases[] = {{BackupFileMode::Normal, 14}, {BackupFileMode::ChunkRecords, 10}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.posix_str());
    makeRepo();
    auto run = startWorker(c.mode);
    auto client = run->connect();
    EXPECT_EQ("", checkConnection(*client));
    const ResponseCmd::OpenWorkerStream response = open(*client, openRequest());
    ASSERT_EQ("", errorMessage(response.err));
    EXPECT_EQ(4194304u, response.shmSize);
    EXPECT_EQ(2097152u, response.slotLen);
    EXPECT_EQ(2097152u, response.readShmSize);
    const std::string prefix = "bkp-dedup-engine_" + tolvkit::getMD5Hex(root_.posix_str()) + "_[0-9]+_" +
                               std::to_string(response.streamId) + "_" + std::to_string(::getpid()) + "_";
    EXPECT_TRUE(std::regex_match(response.shmName, std::regex(prefix + "[0-9A-Za-z]{16}"))) << response.shmName;
    EXPECT_TRUE(std::regex_match(response.readShmName, std::regex(prefix + "[0-9A-Za-z]{16}_readdata")))
        << response.readShmName;
    EXPECT_NE(response.shmName.substr(0, response.shmName.size()),
              response.readShmName.substr(0, response.shmName.size()));
    struct stat st {};
    ASSERT_EQ(0, ::stat((tolvkit::SHMDIRPATH.posix_str() + "/" + response.shmName).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(4194304, st.st_size);
    EXPECT_FALSE(response.readToken.empty());
    // One stage of the stream on every pool, none missing.
    size_t attached = 0;
    for (const auto& [type, count] : poolStages(*run->worker)) {
      EXPECT_EQ(1u, count) << strModuleType(type);
      attached += count;
    }
    EXPECT_EQ(c.stages, attached);
    // The session is WRITING now: the connection check still passes, a second opening does not.
    EXPECT_EQ("", checkConnection(*client));
    EXPECT_TRUE(
        endsWith(errorMessage(open(*client, openRequest()).err), "command [CMD_OPEN_WORKER_STREAM] is not allowed"));
    run->stop();
  }
}

TEST_F(WorkerTest, RefusedOpeningsAnswerTheirCause) {
  makeRepo();
  struct Case {
    std::string name;
    std::function<void(RequestCmd::OpenWorkerStream&)> change;
    std::string message;
  } cases[] = {
      {"root with a trailing slash", [](RequestCmd::OpenWorkerStream& r) { r.rootPath += "/"; },
       "req share path[" + root_.posix_str() + "/] should match [" + root_.posix_str() + "]"},
      {"no data key on the first stream", [](RequestCmd::OpenWorkerStream& r) { r.dataKey.clear(); },
       "No crypto key provided"},
      {"no stream name", [](RequestCmd::OpenWorkerStream& r) { r.streamName.clear(); }, "bad parameter: [0]"},
  };
  for (const Case& c : cases) {
    auto run = startWorker();
    auto client = run->connect();
    RequestCmd::OpenWorkerStream request = openRequest();
    c.change(request);
    EXPECT_TRUE(endsWith(errorMessage(open(*client, request).err), c.message)) << c.name;
    run->stop();
  }
}

TEST_F(WorkerTest, AFatalErrorRefusesTheNextSessionsOpeningWithTheFirstError) {
  makeRepo();
  auto run = startWorker();
  auto first = run->connect();
  RequestCmd::OpenWorkerStream bad = openRequest();
  bad.rootPath += "/";
  const std::string firstError = errorMessage(open(*first, bad).err);
  ASSERT_NE("", firstError);
  auto second = run->connect();
  EXPECT_EQ("", checkConnection(*second));
  EXPECT_EQ(firstError, errorMessage(open(*second, openRequest()).err));
}

TEST_F(WorkerTest, ASecondStreamMustBringTheLoadedKeyOrNone) {
  makeRepo();
  auto run = startWorker();
  auto first = run->connect();
  ASSERT_EQ("", errorMessage(open(*first, openRequest('k')).err));
  auto keyless = run->connect();
  RequestCmd::OpenWorkerStream noKey = openRequest();
  noKey.dataKey.clear();
  EXPECT_EQ("", errorMessage(open(*keyless, noKey).err));
  auto other = run->connect();
  EXPECT_TRUE(endsWith(errorMessage(open(*other, openRequest('z')).err), "crypto key DOES NOT match"));
}

TEST_F(WorkerTest, TheControlSocketReportsTheProgressOfTheWorkersStreams) {
  makeRepo();
  auto run = startWorker();
  auto data = run->connect();
  const ResponseCmd::OpenWorkerStream opened = open(*data, openRequest());
  ASSERT_EQ("", errorMessage(opened.err));
  auto control = run->connect(true);
  RequestCmd::BackupProgress request;
  request.streamId = opened.streamId;
  const auto progress = call<ResponseCmd::BackupProgress>(*control, CMD_GET_BACKUP_PROGRESS, request);
  EXPECT_EQ("", errorMessage(progress.err));
  EXPECT_EQ(0u, progress.transferSize + progress.updatedSize + progress.deltaSize);
  request.streamId = static_cast<uint8_t>(opened.streamId + 1);
  EXPECT_EQ("No session found (stream id: [" + std::to_string(request.streamId) + "]).",
            tolvkit::testing::messageTail(
                errorMessage(call<ResponseCmd::BackupProgress>(*control, CMD_GET_BACKUP_PROGRESS, request).err)));
  // A request's failure stays with its control client: the stream's session is still served.
  EXPECT_EQ("", checkConnection(*data));
  run->stop();
  EXPECT_FALSE(run->worker->hasErr());
}

TEST_F(WorkerTest, TheLastDataSessionEndsTheProcessAndClearsTheStatus) {
  makeRepo();
  auto run = startWorker();
  {
    auto client = run->connect();
    EXPECT_EQ("", checkConnection(*client));
  }
  run->join();
  EXPECT_EQ(0, run->exitStatus.load());
  EXPECT_EQ(-1, WorkerLock::getStatus(root_).first.pid);
}

// The client that launched the worker was killed, or gave up before the worker published its start: nobody comes.
// The worker ends at the deadline; the status it published is cleared, a start-up error is kept.
TEST_F(WorkerTest, AWorkerNoStreamComesToEndsAtTheDeadline) {
  struct Case {
    const char* name;
    BackupFileMode mode;
    const char* errorTail;  // "" when the start succeeded
  };
  const Case cases[] = {
      {"started", BackupFileMode::Normal, ""},
      {"failed to start", static_cast<BackupFileMode>(2), "unknown worker mode [2]"},
  };
  makeRepo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerLock::lockAndGet(root_);
    WorkerRun run(root_, dir_.file("data.sock"), dir_.file("control.sock"), c.mode, 0, std::chrono::seconds(0));
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return run.exitStatus.load() != -1; })) << "the worker stays";
    run.join();
    EXPECT_EQ(0, run.exitStatus.load());
    const auto [info, error] = WorkerLock::getStatus(root_);
    EXPECT_EQ(-1, info.pid);
    if (*c.errorTail == '\0') {
      EXPECT_TRUE(error.isNull()) << tolvkit::fmt::to_string(error);
    } else {
      EXPECT_TRUE(endsWith(error["error_msg"].asString(), c.errorTail)) << tolvkit::fmt::to_string(error);
    }
  }
}

TEST_F(WorkerTest, AStreamWhoseClientLeavesTakesItsChainOffThePoolsBeforeTheWorkerEnds) {
  makeRepo();
  auto run = startWorker();
  std::string segment;
  {
    auto client = run->connect();
    const ResponseCmd::OpenWorkerStream opened = open(*client, openRequest());
    ASSERT_EQ("", errorMessage(opened.err));
    segment = tolvkit::SHMDIRPATH.posix_str() + "/" + opened.shmName;
    ASSERT_TRUE(std::filesystem::exists(segment));
  }
  // The session reports its end, and so ends the worker, only once every stage left its pool.
  run->join();
  EXPECT_EQ(0, run->exitStatus.load());
  EXPECT_FALSE(std::filesystem::exists(segment));
  EXPECT_EQ(-1, WorkerLock::getStatus(root_).first.pid);
}

TEST_F(WorkerTest, SigtermEndsTheProcessWithStatusZero) {
  makeRepo();
  auto run = startWorker();
  auto client = run->connect();
  EXPECT_EQ("", checkConnection(*client));
  ASSERT_EQ(0, ::kill(::getpid(), SIGTERM));
  run->join();
  EXPECT_EQ(0, run->exitStatus.load());
}

TEST_F(WorkerTest, AfterSigtermTheProgramsStaleStatusReadsNotAlive) {
  makeRepo();
  WorkerLock::lockAndGet(root_);
  const std::string data = dir_.file("program-data.sock");
  const std::string control = dir_.file("program-control.sock");
  tolvkit::testing::writeFile(data, "");
  tolvkit::testing::writeFile(control, "");
  tolvkit::process::SubProcess program(tolvkit::Path::exePath().dirname().join(Worker::kProgramName),
                                       {"-o", data, "-c", control, "-r", root_.posix_str(), "-m", "0"});
  program.keepEnv(true);
  const int pid = program.forkBackground();
  // The program's start-up under a sanitizer on a busy machine: a minute at most.
  WorkerLock::Info info;
  tolvkit::testing::eventually(
      [&] {
        struct stat st {};
        if (::stat(WorkerLock::get_worker_status_path(root_).posix_str().c_str(), &st) == 0 && st.st_size > 0) {
          info = WorkerLock::getStatus(root_).first;
        }
        return info.pid == pid;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(pid, info.pid);
  EXPECT_TRUE(info.isAlive());
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  const int status = program.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const WorkerLock::Info stale = WorkerLock::getStatus(root_).first;
  EXPECT_EQ(pid, stale.pid);
  EXPECT_FALSE(stale.isAlive());
}

// The first stream's load retries a cloud that is gone, with pauses of ten seconds and more, on the io thread: a
// client that dies there, or a SIGTERM, still ends the worker within seconds.
TEST_F(WorkerTest, AWorkerRetryingAGoneCloudInItsSetUpEndsWhenItsClientDiesOrOnSigterm) {
  struct Case {
    const char* name;
    bool sigterm;  // else the client dies
  };
  const Case cases[] = {{"client-dies", false}, {"sigterm", true}};
  // Under the sanitizers on a busy machine; held by the retries, the worker stayed for minutes.
  constexpr std::chrono::seconds kEndBound{20};
  makeRepo();
  const std::string goneCloud = "https://127.0.0.1:" + std::to_string(tolvkit::testing::unusedLoopbackPort());
  const std::string log = tolvkit::getLogDirPath().join("dedup-engine.log").posix_str();
  std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerLock::lockAndGet(root_);
    const std::string data = dir_.file(std::string(c.name) + "-data.sock");
    const std::string control = dir_.file(std::string(c.name) + "-control.sock");
    tolvkit::testing::writeFile(data, "");
    tolvkit::testing::writeFile(control, "");
    const size_t logged = std::filesystem::exists(log) ? tolvkit::testing::readFile(log).size() : 0;
    tolvkit::process::SubProcess program(tolvkit::Path::exePath().dirname().join(Worker::kProgramName),
                                         {"-o", data, "-c", control, "-r", root_.posix_str(), "-m", "0"});
    program.keepEnv(true);
    program.setEnv("KORVISERVICE_URL", goneCloud);
    const int pid = program.forkBackground();
    ASSERT_TRUE(tolvkit::testing::eventually(
        [&] {
          struct stat st {};
          return ::stat(WorkerLock::get_worker_status_path(root_).posix_str().c_str(), &st) == 0 && st.st_size > 0 &&
                 WorkerLock::getStatus(root_).first.pid == pid;
        },
        std::chrono::seconds(60)));
    auto client = std::make_unique<Client>();
    client->connect(data);
    RequestCmd::OpenWorkerStream request = openRequest();
    request.authFlags = tolvkit::AuthInfo::FLAG_SERVICE;
    request.maxRetry = 1000;
    request.dedupToken = "token-of-a-gone-cloud";
    client->sendRequest(CMD_OPEN_WORKER_STREAM, request);
    // Its first attempt failed: the load pauses before the next.
    ASSERT_TRUE(tolvkit::testing::eventually(
        [&] { return tolvkit::testing::readFile(log).find("retry[0] maxRetry[1000]", logged) != std::string::npos; },
        std::chrono::seconds(60)))
        << tolvkit::testing::readFile(log).substr(logged);
    if (c.sigterm) {
      ASSERT_EQ(0, ::kill(pid, SIGTERM));
    } else {
      client.reset();
    }
    // Its end, seen without reaping it, so that the wait below has its status.
    const bool ended = tolvkit::testing::eventually(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        kEndBound);
    if (!ended) {
      ADD_FAILURE() << "the worker stays";
      ::kill(pid, SIGKILL);
      program.wait();
      continue;
    }
    const int status = program.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (c.sigterm) {
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
  }
}

// A worker started by hand on a root that a live worker serves: given its own sockets or those of the running one,
// it leaves the running worker's sockets, read-back buffer and status alone and ends as failed, saying why.
TEST_F(WorkerTest, ASecondWorkerProgramRefusesARootALiveWorkerHolds) {
  makeRepo();
  WorkerLock::lockAndGet(root_);
  const std::string data = dir_.file("first-data.sock");
  const std::string control = dir_.file("first-control.sock");
  tolvkit::testing::writeFile(data, "");
  tolvkit::testing::writeFile(control, "");
  const tolvkit::Path program = tolvkit::Path::exePath().dirname().join(Worker::kProgramName);
  tolvkit::process::SubProcess first(program, {"-o", data, "-c", control, "-r", root_.posix_str(), "-m", "0"});
  first.keepEnv(true);
  const int pid = first.forkBackground();
  const std::string statusPath = WorkerLock::get_worker_status_path(root_).posix_str();
  tolvkit::testing::eventually(
      [&] {
        struct stat st {};
        return ::stat(statusPath.c_str(), &st) == 0 && st.st_size > 0 && WorkerLock::getStatus(root_).first.pid == pid;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(pid, WorkerLock::getStatus(root_).first.pid);
  const std::filesystem::path buffered =
      std::filesystem::path(root_.posix_str()) / REPO_DIR_BACKUP_BUFFER / "kept-by-the-first";
  tolvkit::testing::writeFile(buffered.string(), "buffered");
  const std::string status = tolvkit::testing::readFile(statusPath);

  struct Case {
    const char* name;
    std::string data;
    std::string control;
  } cases[] = {
      {"own sockets", dir_.file("second-data.sock"), dir_.file("second-control.sock")},
      {"the running worker's sockets", data, control},
  };
  for (const Case& c : cases) {
    if (c.data != data) {
      tolvkit::testing::writeFile(c.data, "");
      tolvkit::testing::writeFile(c.control, "");
    }
    tolvkit::process::SubProcess second(program, {"-o", c.data, "-c", c.control, "-r", root_.posix_str(), "-m", "0"});
    second.keepEnv(true);
    second.setStdError(tolvkit::Path(dir_.file("second.err")), O_WRONLY | O_CREAT | O_TRUNC);
    const int secondPid = second.forkBackground();
    // Its end, seen without reaping it, so that the wait below has its status.
    const bool ended = tolvkit::testing::eventually(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(secondPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == secondPid;
        },
        std::chrono::seconds(60));
    if (!ended) {
      ADD_FAILURE() << c.name << ": the second worker runs on";
      ::kill(secondPid, SIGKILL);
      second.wait();
      break;
    }
    const int exit = second.wait();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 255) << c.name << ": " << exit;
    EXPECT_NE(tolvkit::testing::readFile(dir_.file("second.err"))
                  .find("is held by the running worker [" + std::to_string(pid) + "]"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(status, tolvkit::testing::readFile(statusPath)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(buffered)) << c.name;
    for (const std::string& socket : {data, control}) {
      struct stat st {};
      EXPECT_TRUE(::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << c.name << ": " << socket;
    }
  }
  auto client = std::make_unique<Client>();
  client->connect(data);
  EXPECT_EQ("", checkConnection(*client));
  client.reset();
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  first.wait();
}

TEST_F(WorkerTest, APoolFailureEndsTheProcessAsFailed) {
  makeRepo();
  auto run = startWorker();
  auto client = run->connect();
  EXPECT_EQ("", checkConnection(*client));
  run->worker->threadPools().front()->notifyErr(std::make_exception_ptr(TOLV_EXCEPTION(ex::Exception, "pool broke")));
  run->join();
  EXPECT_EQ(1, run->exitStatus.load());
}

TEST_F(WorkerTest, A257thStreamIsRefusedAloneAndTheWorkerServesOn) {
  makeRepo();
  auto run = startWorker();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < Worker::kMaxStreams; ++i) {
    clients.push_back(run->connect());
    ASSERT_EQ("", checkConnection(*clients.back())) << i;
  }
  auto extra = run->connect();
  EXPECT_TRUE(endsWith(checkConnection(*extra), "too many streams, already have [256] streams."));
  EXPECT_THROW(checkConnection(*extra), ex::Disconnect);
  EXPECT_EQ("", checkConnection(*clients.front()));
  ASSERT_EQ("", errorMessage(open(*clients.back(), openRequest()).err));
  EXPECT_EQ(-1, run->exitStatus.load());
}

TEST_F(WorkerTest, ProfilesOfEveryPoolAreWrittenWhenASessionLeaves) {
  makeRepo();
  auto run = startWorker(BackupFileMode::Normal, Parallel::FLAG_PROFILE);
  const tolvkit::Path profile(dir_.file("tpool.profile"));
  boost::asio::post(*run->worker->getIO(), [&] { run->worker->setProfilePathForTesting(profile); });
  auto staying = run->connect();
  EXPECT_EQ("", checkConnection(*staying));
  {
    auto leaving = run->connect();
    EXPECT_EQ("", checkConnection(*leaving));
  }
  // The server drops the leaving session before it answers the next request.
  for (int i = 0; i < 50 && !std::filesystem::exists(profile.posix_str()); ++i) checkConnection(*staying);
  run->stop();
  const std::string text = tolvkit::testing::readFile(profile.posix_str());
  for (const auto& pool : run->worker->threadPools()) EXPECT_NE(std::string::npos, text.find(pool->name()));
}

TEST(WorkerSessionTest, AdmissionBeforeTheStreamOpens) {
  boost::asio::io_context io;
  ThreadPoolList pools;
  ModuleFilesCollector collector;
  auto session = std::make_shared<WorkerSession>(
      std::shared_ptr<boost::asio::io_context>(&io, [](auto*) {}), [](Session*) {}, pools, collector, WorkerHook(), 0,
      BackupFileMode::Normal);
  struct Case {
    bool admitted;
    Command cmd;
    std::string message;  // "" passes
  } cases[] = {
      {false, CMD_OPEN_WORKER_STREAM, "command [CMD_OPEN_WORKER_STREAM] is not allowed"},
      {false, CMD_CHECK_CONNECTION_ACCEPT, "command [CMD_CHECK_CONNECTION_ACCEPT] is not allowed"},
      {true, CMD_OPEN_WORKER_STREAM, ""},
      {true, CMD_OPEN, "command [CMD_OPEN] is not allowed"},
      {true, CMD_WRITE_SHM, "command [CMD_WRITE_SHM] is not allowed"},
      {true, CMD_CLOSE_WORKER_STREAM, "command [CMD_CLOSE_WORKER_STREAM] is not allowed"},
  };
  for (const Case& c : cases) {
    if (c.admitted) session->init();
    const std::string raised =
        tolvkit::testing::raisedMessage<ex::DedupEngine::DedupException>([&] { session->beforeExecCommand(c.cmd); });
    EXPECT_EQ(c.message.empty() ? "<nothing raised>" : c.message,
              c.message.empty() ? raised : tolvkit::testing::messageTail(raised))
        << commandName(c.cmd);
  }
  EXPECT_EQ("", session->name());
  EXPECT_EQ("bad parameter", tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<ex::InvalidArgument>(
                                 [&] { session->getStreamId(); })));
}

TEST(WorkerSessionTest, ResponseErrorValues) {
  EXPECT_EQ(Json::Value(""), toResponseJsonErr(nullptr));
  const Json::Value known = toResponseJsonErr(std::make_exception_ptr(TOLV_EXCEPTION(ex::NotFound, "gone")));
  EXPECT_EQ("tolvkit::exception::NotFound", known["name"].asString());
  EXPECT_TRUE(endsWith(known["error_msg"].asString(), "gone"));
  const Json::Value foreign = toResponseJsonErr(std::make_exception_ptr(std::runtime_error("secret detail")));
  EXPECT_EQ("tolvkit::exception::Exception", foreign["name"].asString());
  EXPECT_EQ("", foreign["error_msg"].asString());
}

}  // namespace
}  // namespace DedupEngine::Worker
