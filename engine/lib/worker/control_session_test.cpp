/*
 * Runs control sessions end to end: a ControlServer listens on real sockets in a temporary folder
 * with its loop on a separate thread, and the tests connect as clients. WorkerSide plays the
 * worker, with switches that make its hooks refuse and counters that show which hooks were
 * reached. Tests use onLoop() to look at this state on the loop thread, and awaitControlSessions()
 * to wait for sessions that end after their client has gone. Pools and chains need the running
 * loop until they are retired, which fixes the order in TearDown().
 */
#include <tolvdedup-engine/worker/control_session.h>

#include <dirent.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/api/statistic.h>
#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/server.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;

// Data sockets are not under test here: their sessions serve nothing.
class SilentDataSession : public Session {
 public:
  using Session::Session;

 protected:
  // `done` is not called, so no request on a data socket gets as far as a handler.
  void readReq(int, ReadDone, std::vector<RequestHandler>&) override {}
  void registerReq(std::vector<RequestHandler>&) override {}
  void endSession() override {
    if (!isSessionDone()) notifyProcessSessionDone();
  }
};

// What the control sessions reach of their worker. Read and changed on the loop thread only.
struct WorkerSide {
  explicit WorkerSide(const tolvkit::Path& root) : repo(root) {}

  Repository repo;
  // While set, progress and rate requests are refused with it, and hasErr makes the session leave
  // its fatal mark in place.
  std::exception_ptr storedError;
  // Counts errors handed to the worker. Tests expect 0 where a request was merely refused.
  int setErrCalls = 0;
  int clears = 0;
  int progressCalls = 0;
  bool inCheckpoint = false;
  bool skipClear = false;
  bool streamOpened = true;
  // Begins with a single unlimited rate from time 0. It is a real limiter, so its own check of the
  // rates is what refuses an empty list.
  tolvkit::RateLimiter limiter{{{0, tolvkit::RateLimiter::UNLIMIT_RATE}}, 1.0};

  // The functions capture `this`, so the WorkerSide must outlive the sessions that hold them. Each
  // call makes a new set, and all sets share the same state.
  WorkerControlHook hook() {
    WorkerControlHook h;
    h.getConstRepo = [this]() -> const Repository& { return repo; };
    h.getBackupProgress = [this](uint8_t id) {
      ++progressCalls;
      // Stream 3 is the one that exists; other ids give the NotFound answer.
      if (id != 3) TOLV_THROW(ex::NotFound, "No session found (stream id: [%d]).", id);
      // The 99 sits in a field that the session does not pass on, so a client must not see it.
      return StreamProgress{10, 20, 99, 40};
    };
    h.clearWorkingFiles = [this] {
      // Thrown before the counter moves, so a skipped clearing leaves `clears` at 0.
      if (skipClear) TOLV_THROW(ex::DedupEngine::SkipAction, "nothing to clear");
      ++clears;
    };
    h.changeUploadRate = [this](const std::vector<tolvkit::TimeRate>& rates) {
      if (!streamOpened) TOLV_THROW(ex::InvalidArgument, "bad parameter");
      limiter.setTimeRates(rates);
    };
    h.setErr = [this](std::exception_ptr e) {
      ++setErrCalls;
      // The first error wins; later ones are counted but do not replace it.
      if (!storedError) storedError = e;
    };
    h.hasErr = [this] { return storedError != nullptr; };
    // Completion looks at the checkpoint state alone, so a worker with a stored error can still be
    // completed. The other commands rethrow that error.
    h.beforeExecCommand = [this](Command cmd) {
      if (cmd == CMD_COMPLETE_WORKER) {
        if (inCheckpoint) {
          TOLV_THROW(ex::DedupEngine::DedupException, "server is in checkpoint mode, can not do complete worker");
        }
        return;
      }
      if (storedError) std::rethrow_exception(storedError);
    };
    return h;
  }
};

class ControlServer : public Server {
 public:
  ControlServer(const std::string& data, const std::string& control, WorkerSide& worker)
      : Server(data, control), worker_(worker) {}
  // Handed by reference to the sessions, so a test can add pools after the server has started.
  WorkerControlSession::PoolList pools;

 protected:
  std::shared_ptr<Session> createSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done, bool,
                                         bool isControl) override {
    if (!isControl) return std::make_shared<SilentDataSession>(false, std::move(io), std::move(done));
    return std::make_shared<WorkerControlSession>(std::move(io), std::move(done), pools, worker_.hook(), 0);
  }
  void doBeforeRun(std::exception_ptr) override {}
  void beforeSessionStart(std::shared_ptr<Session>) override {}
  void beforeSessionRemove(std::shared_ptr<Session>) override {}
  void stopProcess() override {}

 private:
  WorkerSide& worker_;
};

// Gives a chain its stages; the tests submit no jobs, so the result of run() does not matter.
class NoopModule : public Module {
 public:
  using Module::Module;
  uint64_t run(std::unique_ptr<Job>, const EmitFn&, Report&) override { return 0; }
};

class ControlSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataPath_ = dir_.file("data.sock");
    ctrlPath_ = dir_.file("ctrl.sock");
    // Both paths hold a plain file before setup(). bind() fails on a path that exists, so the
    // server has to get past leftovers.
    tolvkit::testing::writeFile(dataPath_, "");
    tolvkit::testing::writeFile(ctrlPath_, "");
    server_ = std::make_unique<ControlServer>(dataPath_, ctrlPath_, worker_);
    // Comes before the loop thread starts, and the tests may connect as soon as SetUp() returns.
    server_->setup();
    // Without this guard run() could return as soon as no handler is pending, and later posts
    // would wait for good.
    work_ = std::make_unique<Guard>(server_->getIO()->get_executor());
    loop_ = std::thread([this] { server_->run(); });
  }
  // Chains go first, because their detach notices arrive through the loop. After that the loop is
  // stopped and joined, and the server is destroyed once no thread runs in it.
  void TearDown() override {
    for (auto& chain : chains_) retire(chain);
    work_.reset();
    server_->getIO()->stop();
    loop_.join();
    server_.reset();
  }

  // Runs `f` on the loop thread and returns its result; an exception from `f` comes out of get()
  // here. The task is a local captured by reference, which works because get() waits for it.
  // Calling this from the loop thread itself would block forever.
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    boost::asio::post(*server_->getIO(), [&task] { task(); });
    return result.get();
  }
  size_t controlSessions() {
    return onLoop([this] { return server_->controlSessionCount(); });
  }
  // Waits until the loop counts `n` control sessions; they end asynchronously.
  bool awaitControlSessions(size_t n) {
    return tolvkit::testing::eventually([&] { return controlSessions() == n; });
  }
  std::unique_ptr<Client> control() {
    auto c = std::make_unique<Client>();
    c->connect(ctrlPath_);
    return c;
  }
  // Sends one request and waits up to 30 seconds, so a silent worker fails the test with a timeout
  // instead of hanging it. The error text stays in the response for the caller to examine.
  template <class Req, class Resp>
  static Resp ask(Client& c, Command cmd, const Req& request) {
    c.sendRequest(cmd, request);
    Resp response;
    ResponseCmd::Notify notify;
    long long timeout = 30000;
    c.recvResponse(cmd, response, notify, timeout);
    return response;
  }
  static ResponseCmd::BackupProgress progress(Client& c, uint8_t id) {
    RequestCmd::BackupProgress r;
    r.streamId = id;
    return ask<RequestCmd::BackupProgress, ResponseCmd::BackupProgress>(c, CMD_GET_BACKUP_PROGRESS, r);
  }
  static ResponseCmd::ChangeUploadRate rate(Client& c, std::list<tolvkit::TimeRate> rates) {
    RequestCmd::ChangeUploadRate r;
    r.rates = std::move(rates);
    return ask<RequestCmd::ChangeUploadRate, ResponseCmd::ChangeUploadRate>(c, CMD_CHANGE_UPLOAD_RATE, r);
  }
  static ResponseCmd::CompleteWorker complete(Client& c) {
    return ask<RequestCmd::CompleteWorker, ResponseCmd::CompleteWorker>(c, CMD_COMPLETE_WORKER, {});
  }
  // The class name and message of an answer's error, "" for none.
  static std::string errorOf(const std::string& err) {
    try {
      throwIfErr(err);
    } catch (const ex::Exception& e) {
      // Gives, for example, "tolvkit::exception::NotFound: No session found (stream id: [9])."
      return e.getExceptionName() + ": " + tolvkit::testing::messageTail(e.what());
    }
    return "";
  }
  // False for an empty text too. A true result thus proves both an error and its mark, while a
  // false one needs a separate check that there was an error.
  static bool markedNotFatal(const std::string& err) {
    try {
      throwIfErr(err);
    } catch (const ex::Exception& e) {
      return !isFatalErr(e);
    }
    return false;
  }
  // The command named here does not matter, as no answer is due. A connection left open would end
  // in a timeout, which is another exception and fails the check.
  static void expectClosedByWorker(Client& c) {
    ResponseCmd::BackupProgress response;
    ResponseCmd::Notify notify;
    long long timeout = 30000;
    EXPECT_THROW(c.recvResponse(CMD_GET_BACKUP_PROGRESS, response, notify, timeout), ex::Disconnect);
  }

  // Call it before sending a statistics request: sessions walk the pool list on the loop thread
  // without a lock.
  std::shared_ptr<Parallel::ThreadPool> addPool(ModuleType type) {
    auto errors = std::make_shared<Parallel::Notify>();
    errors->initExcept(server_->getIO().get(), [](std::exception_ptr) {});
    auto pool = std::make_shared<Parallel::ThreadPool>(type, Parallel::ThreadPoolMode::PARALLEL, 1, errors);
    server_->pools.push_back(pool);
    poolErrors_.push_back(errors);
    return pool;
  }
  // A chain with one stage in each given pool, in order.
  void addChain(uint8_t id, const std::vector<std::shared_ptr<Parallel::ThreadPool>>& pools) {
    auto hook = std::make_unique<Parallel::JobChain::Hook>();
    auto* io = server_->getIO().get();
    hook->headSpace->init(io, [] {});
    hook->idle->init(io, [] {});
    // Runs on the loop thread for each detach notice; retire() waits on the test thread for the
    // count to rise.
    hook->detached->initIntParam(io, [this](int) {
      std::lock_guard lock(detachMutex_);
      ++detached_;
      detachCv_.notify_all();
    });
    hook->error->initExcept(io, [](std::exception_ptr) {});
    auto chain = std::make_shared<Parallel::JobChain>(id, *hook, nullptr);
    for (const auto& pool : pools) chain->then(std::make_unique<NoopModule>(pool->moduleType()), pool, 4);
    chains_.push_back(chain);
    // Moving the unique_ptr leaves the Hook at its address, so the object passed to the chain
    // stays alive until the fixture goes.
    chainHooks_.push_back(std::move(hook));
  }
  // Waits for one notice per stage before releasing the chain. With chain 7 (two stages) retired
  // before chain 12 (one stage), the targets are 0 + 2 = 2 and 2 + 1 = 3.
  void retire(const std::shared_ptr<Parallel::JobChain>& chain) {
    std::unique_lock lock(detachMutex_);
    // Taken before detach(), since notices may arrive at once and would otherwise be counted into
    // the starting value.
    const int target = detached_ + chain->stageCount();
    // The notice handler needs this mutex, so it must not be held across detach().
    lock.unlock();
    chain->detach();
    lock.lock();
    ASSERT_TRUE(detachCv_.wait_for(lock, std::chrono::seconds(30), [&] { return detached_ >= target; }));
    lock.unlock();
    chain->release();
  }

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  tolvkit::testing::TempDir dir_;
  // Built from the folder's path, so it has to be declared after `dir_`.
  WorkerSide worker_{tolvkit::Path(dir_.path())};
  std::vector<std::shared_ptr<Parallel::Notify>> poolErrors_;
  std::vector<std::unique_ptr<Parallel::JobChain::Hook>> chainHooks_;
  std::string dataPath_, ctrlPath_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<Guard> work_;
  std::thread loop_;
  std::vector<std::shared_ptr<Parallel::JobChain>> chains_;
  // Guards `detached_`, which the loop thread raises and the test thread reads.
  std::mutex detachMutex_;
  std::condition_variable detachCv_;
  int detached_ = 0;
};

TEST_F(ControlSessionTest, StatisticsAreKeyedByChainInPoolOrderAndEndTheConnection) {
  auto chunking = addPool(ModuleType::Chunking);
  auto composing = addPool(ModuleType::Composing);
  addChain(7, {chunking, composing});
  addChain(12, {composing});

  API::Statistic statistic(ctrlPath_);
  const API::Statistic::Stages stages = statistic.get();
  // Chain ids are text keys here, so "12" sorts before "7".
  ASSERT_EQ((std::vector<std::string>{"12", "7"}), ([&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : stages) keys.push_back(k);
              return keys;
            }()));
  std::vector<std::string> sevenPools;
  for (const auto& s : stages.at("7")) sevenPools.push_back(s.poolName);
  // Pool order is the order of the addPool() calls, not an order by name.
  EXPECT_EQ((std::vector<std::string>{chunking->name(), composing->name()}), sevenPools);
  ASSERT_EQ(1u, stages.at("12").size());
  EXPECT_EQ(composing->name(), stages.at("12").front().poolName);
  EXPECT_EQ(0, stages.at("12").front().queueLength);

  // A second call asks again, on a connection of its own.
  EXPECT_EQ(stages.size(), statistic.get().size());
  EXPECT_TRUE(awaitControlSessions(1));

  // A bare client shows what API::Statistic hides: the worker closes the connection after this
  // answer.
  auto c = control();
  auto answer = ask<RequestCmd::GetWorkerStatistic, ResponseCmd::GetWorkerStatistic>(*c, CMD_GET_WORKER_STATISTICS, {});
  EXPECT_EQ("", answer.err);
  expectClosedByWorker(*c);
}

TEST_F(ControlSessionTest, RepeatedStatisticsKeepTheWorkersDescriptors) {
  addPool(ModuleType::Chunking);
  const std::string fdDir = tolvkit::platform::systemProcessTable().openDescriptorDir();
  if (fdDir.empty()) TOLVKIT_SKIP_FOR("descriptor-listing", "no descriptor listing on this system");
  // Counts the listing's own descriptor and the dot entries too. They are the same in both counts,
  // so comparing them for equality still works.
  auto openCount = [&] {
    int n = 0;
    DIR* d = ::opendir(fdDir.c_str());
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
  };
  API::Statistic statistic(ctrlPath_);
  // A first round before counting, so that descriptors opened once and then kept do not look like
  // a leak.
  statistic.get();
  // The worker closes its end some time after the answer, so counting straight away could include
  // a descriptor about to go.
  ASSERT_TRUE(awaitControlSessions(1));
  const int before = openCount();
  // A single descriptor lost per call would raise the count by 2000.
  for (int i = 0; i < 2000; ++i) statistic.get();
  ASSERT_TRUE(awaitControlSessions(1));
  EXPECT_EQ(before, openCount());
}

TEST_F(ControlSessionTest, FailedCollectionIsAnsweredWithItsError) {
  auto pool = addPool(ModuleType::Chunking);
  // Asking a stopped pool for its records fails, which makes the collection throw inside the
  // session.
  pool->stop();
  auto c = control();
  auto answer = ask<RequestCmd::GetWorkerStatistic, ResponseCmd::GetWorkerStatistic>(*c, CMD_GET_WORKER_STATISTICS, {});
  EXPECT_NE("", answer.err);
  EXPECT_TRUE(markedNotFatal(answer.err));
  // The API turns the error text back into an exception instead of returning empty stages.
  EXPECT_THROW(API::Statistic(ctrlPath_).get(), ex::DedupEngine::DedupException);
  EXPECT_EQ(0, onLoop([this] { return worker_.setErrCalls; }));
}

TEST_F(ControlSessionTest, ProgressAndRateRequestsShareOneConnectionAndNeverPoisonTheWorker) {
  auto c = control();
  auto known = progress(*c, 3);
  EXPECT_EQ("", known.err);
  // The hook returned 10, 20, 99, 40; the third value stays behind and `reserved` reads 0.
  EXPECT_EQ((std::vector<uint64_t>{10, 20, 0, 40}),
            (std::vector<uint64_t>{known.transferSize, known.updatedSize, known.reserved, known.deltaSize}));

  auto unknown = progress(*c, 9);
  EXPECT_EQ("tolvkit::exception::NotFound: No session found (stream id: [9]).", errorOf(unknown.err));
  EXPECT_TRUE(markedNotFatal(unknown.err));

  auto empty = rate(*c, {});
  EXPECT_EQ("tolvkit::exception::InvalidArgument: timeRates is empty", errorOf(empty.err));
  EXPECT_TRUE(markedNotFatal(empty.err));
  // Follows a refusal on the same connection, so it also shows that the earlier error text does
  // not stick to the reused answer.
  EXPECT_EQ("", rate(*c, {{0, 1000}, {600, 2000}}).err);

  worker_.streamOpened = false;
  EXPECT_EQ("tolvkit::exception::InvalidArgument: bad parameter", errorOf(rate(*c, {{0, 1}}).err));

  // Three refusals later the connection still serves, and none of them reached the worker's
  // setErr.
  EXPECT_EQ("", progress(*c, 3).err);
  EXPECT_EQ(0, onLoop([this] { return worker_.setErrCalls; }));
  EXPECT_FALSE(onLoop([this] { return worker_.storedError != nullptr; }));
}

TEST_F(ControlSessionTest, AWorkerInErrorAnswersWithItsStoredError) {
  onLoop([this] {
    try {
      // Thrown and caught to obtain a real exception_ptr, as a failing job would leave behind.
      TOLV_THROW(ex::DedupEngine::DedupException, "bucket upload failed");
    } catch (...) {
      worker_.storedError = std::current_exception();
    }
    return 0;
  });
  auto c = control();
  auto answer = progress(*c, 3);
  EXPECT_EQ("tolvkit::exception::DedupEngine::DedupException: bucket upload failed", errorOf(answer.err));
  // With an error stored the session adds no mark, so the client can tell a broken worker from a
  // refused request.
  EXPECT_FALSE(markedNotFatal(answer.err));
  // The same connection is used again: even a fatal answer to a progress request does not end the
  // session.
  EXPECT_EQ("tolvkit::exception::DedupEngine::DedupException: bucket upload failed", errorOf(rate(*c, {{0, 1}}).err));
}

TEST_F(ControlSessionTest, CompletionClearsOnceAndEndsTheConnection) {
  struct Case {
    bool inCheckpoint;
    bool skip;
    std::string error;
    int clears;
  };
  // The cases are a plain completion, a refusal by the checkpoint check before clearing starts,
  // and a skipped clearing that the client sees as success.
  for (const Case& k : {Case{false, false, "", 1},
                        Case{true, false,
                             "tolvkit::exception::DedupEngine::DedupException: server is in checkpoint mode, can not "
                             "do complete worker",
                             0},
                        Case{false, true, "", 0}}) {
    onLoop([&] {
      worker_.inCheckpoint = k.inCheckpoint;
      worker_.skipClear = k.skip;
      worker_.clears = 0;
      return 0;
    });
    auto c = control();
    auto answer = complete(*c);
    EXPECT_EQ(k.error, errorOf(answer.err));
    if (!k.error.empty()) {
      EXPECT_TRUE(markedNotFatal(answer.err));
    }
    // The hook runs before the answer is written, so the count is final once complete() has
    // returned.
    EXPECT_EQ(k.clears, onLoop([this] { return worker_.clears; }));
    expectClosedByWorker(*c);
  }
  EXPECT_TRUE(awaitControlSessions(1));
  EXPECT_EQ(0, onLoop([this] { return worker_.setErrCalls; }));
}

// Each client leaves without reading, so the worker may be writing to a closed socket. That must
// cost the worker no more than that session.
TEST_F(ControlSessionTest, AClientLeavingMidAnswerEndsOnlyItsSession) {
  for (int i = 0; i < 20; ++i) {
    auto c = control();
    RequestCmd::BackupProgress r;
    r.streamId = 3;
    c->sendRequest(CMD_GET_BACKUP_PROGRESS, r);
  }
  // Sessions are accepted one after another: the count settles only once every request was served.
  EXPECT_TRUE(tolvkit::testing::eventually([this] { return onLoop([this] { return worker_.progressCalls; }) >= 20; }));
  EXPECT_TRUE(awaitControlSessions(1));
  // A new client is served normally, and setErr was not called for the failed writes.
  auto c = control();
  EXPECT_EQ("", progress(*c, 3).err);
  EXPECT_EQ(0, onLoop([this] { return worker_.setErrCalls; }));
}

// A control session registers four commands and CMD_CHECKPOINT is not one of them. The client gets
// no error text, just the end of the connection.
TEST_F(ControlSessionTest, DataCommandsEndTheControlSessionUnanswered) {
  auto c = control();
  c->sendRequest(CMD_CHECKPOINT, RequestCmd::CheckPoint{});
  expectClosedByWorker(*c);
  EXPECT_TRUE(awaitControlSessions(1));
}

}  // namespace
}  // namespace DedupEngine::Worker
