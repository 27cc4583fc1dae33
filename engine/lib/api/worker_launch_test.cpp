#include <tolvdedup-engine/api/worker_launch.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/platform/bound_sockets.h>
#include <tolvkit/platform/lock_holders.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/owned_dir.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/listening_socket.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/net_namespace.h>
#include <tolvkit/testing/open_to_others.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/testing/bucket_test_util.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::API {
namespace {

namespace ex = tolvkit::exception;
using Worker::WorkerLock;

std::string classAndText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ex::Exception& e) {
    return e.getExceptionName() + ": " + tolvkit::testing::messageTail(e.what());
  }
  return "";
}

// The launch stand-in beside the worker program (the real worker cannot be told to stay silent, fail
// or end during the handshake, nor record its launches).
tolvkit::Path standinPath() { return workerProgramPath().dirname().join("KorviWorkerStandin"); }

// Each launch of the stand-in, as the argument vectors it recorded.
std::vector<std::vector<std::string>> launches(const std::string& root) {
  std::vector<std::vector<std::string>> all(1);
  std::ifstream in(root + "/standin.launches");
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      all.emplace_back();
    } else {
      all.back().push_back(line);
    }
  }
  all.pop_back();
  return all;
}

// Stops every worker a test started, waiting until each has gone.
class WorkerLaunchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Also the worker of a test that failed before it remembered one: a live worker would hold
    // the test's output open.
    try {
      started_.push_back(WorkerLock::getStatus(tolvkit::Path(root_)).first);
    } catch (const std::exception&) {}
    for (const auto& info : started_) {
      if (info.pid <= 0) continue;  // kill(-1) would signal every process there is
      ::kill(info.pid, SIGTERM);
      tolvkit::testing::eventually([&] { return !info.isAlive(); });
    }
    // The shared socket folder keeps the placeholders of workers that never bound them.
    for (const auto& argv : launches(root_)) {
      if (argv.size() == 11) {
        ::unlink(argv[2].c_str());
        ::unlink(argv[4].c_str());
      }
    }
  }
  WorkerConnection connect(const std::string& root, int mode = 1) {
    WorkerConnection c = connectWorker(tolvkit::Path(root), mode, standinPath());
    remember(root);
    return c;
  }
  void remember(const std::string& root) { started_.push_back(WorkerLock::getStatus(tolvkit::Path(root)).first); }

  // The launch polls the worker's status at production's pace; here it notices the start within 20 ms.
  tolvkit::testing::ShortSleepTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  std::string root_ = dir_.path();
  std::vector<WorkerLock::Info> started_;
};

TEST_F(WorkerLaunchTest, StartsTheProgramWithItsArgumentsAndLaterStreamsJoinIt) {
  WorkerConnection first = connect(root_);
  ASSERT_GT(first.pid, 0);
  ASSERT_NE(nullptr, first.data);
  ASSERT_NE(nullptr, first.control);

  const auto runs = launches(root_);
  ASSERT_EQ(1u, runs.size());
  const auto& argv = runs[0];
  ASSERT_EQ(11u, argv.size());
  EXPECT_EQ(standinPath().posix_str(), argv[0]);
  const auto status = WorkerLock::getStatus(tolvkit::Path(root_)).first;
  EXPECT_EQ((std::vector<std::string>{"-o", status.dataSocket.posix_str(), "-c", status.ctrlSocket.posix_str(), "-r",
                                      root_, "-m", "1", "-s"}),
            std::vector<std::string>(argv.begin() + 1, argv.end() - 1));
  EXPECT_GT(tolvkit::fmt::to_int(argv[10]), 2);
  const std::string socketDir = Worker::socketDir().posix_str();
  EXPECT_EQ(socketDir, std::string(Worker::SZ_SOCKET_DIR) + "-" + std::to_string(::geteuid()));
  EXPECT_EQ(0u, argv[2].rfind(socketDir + "/korvi_bkp_worker.sock.", 0)) << argv[2];
  EXPECT_EQ(0u, argv[4].rfind(socketDir + "/korvi_bkp_worker-control.sock.", 0)) << argv[4];
  EXPECT_EQ(first.pid, status.pid);

  // The worker holds no inherited copy of the root's lock.
  const int fd = ::open(WorkerLock::get_lock_path(tolvkit::Path(root_)).posix_str().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  ::close(fd);

  WorkerConnection second = connect(root_);
  EXPECT_EQ(first.pid, second.pid);
  EXPECT_EQ(1u, launches(root_).size());
}

// A start that goes well is no error: it is logged as information, and nothing of it as an error.
TEST_F(WorkerLaunchTest, AWorkerStartedWellIsLoggedAsInformation) {
  const tolvkit::testing::TempDir logs;
  const std::string log = ::DedupEngine::testing::captureLog(logs.file("launch.log"), [&] {
    Logger::SetCompLevel(Logger::DEFAULT_NAME, Logger::DEFAULT_COMPONENT, Logger::LEVEL_INFO);
    connect(root_);
  });
  const size_t at = log.find("Launch worker [" + root_ + "]");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(lineStart, at - lineStart).find("[INFO]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(WorkerLaunchTest, AFailedStatusIsReplacedByANewWorker) {
  try {
    TOLV_THROW(ex::DedupEngine::DedupException, "earlier worker failed");
  } catch (...) {
    WorkerLock::setStatusError(tolvkit::Path(root_), std::current_exception());
  }
  WorkerConnection c = connect(root_);
  EXPECT_GT(c.pid, 0);
  EXPECT_EQ(1u, launches(root_).size());
}

TEST_F(WorkerLaunchTest, AWorkerEndingDuringTheHandshakeIsWaitedOutAndReplaced) {
  tolvkit::testing::ScopedEnv dropping("KORVI_WORKER_STANDIN", "drop-first");
  WorkerConnection c = connect(root_);
  ASSERT_EQ(2u, launches(root_).size());
  EXPECT_EQ(WorkerLock::getStatus(tolvkit::Path(root_)).first.pid, c.pid);
}

TEST_F(WorkerLaunchTest, StartFailuresReachTheCaller) {
  {
    tolvkit::testing::ScopedEnv failing("KORVI_WORKER_STANDIN", "error");
    EXPECT_EQ("tolvkit::exception::DedupEngine::DedupException: stand-in failed to start",
              classAndText([&] { connectWorker(tolvkit::Path(root_), 0, standinPath()); }));
  }
  const std::string missing = dir_.file("nowhere/KorviBackupEngine");
  EXPECT_EQ("tolvkit::exception::FileNotExist: cannot find worker path [" + missing + "]",
            classAndText([&] { connectWorker(tolvkit::Path(root_), 0, tolvkit::Path(missing)); }));
}

// The shared socket folder outlives every launch: names reserved for a worker that failed to start
// are not left behind in it.
TEST_F(WorkerLaunchTest, AFailedStartLeavesNoReservedNames) {
  {
    tolvkit::testing::ScopedEnv failing("KORVI_WORKER_STANDIN", "error");
    EXPECT_THROW(connectWorker(tolvkit::Path(root_), 0, standinPath()), ex::Exception);
  }
  const auto runs = launches(root_);
  ASSERT_EQ(1u, runs.size());
  ASSERT_EQ(11u, runs[0].size());
  struct stat st {};
  EXPECT_NE(0, ::lstat(runs[0][2].c_str(), &st)) << runs[0][2];
  EXPECT_NE(0, ::lstat(runs[0][4].c_str(), &st)) << runs[0][4];
}

TEST_F(WorkerLaunchTest, ASilentWorkerFailsAfterTheLastPoll) {
  tolvkit::testing::ScopedEnv silent("KORVI_WORKER_STANDIN", "silent");
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  EXPECT_EQ("tolvkit::exception::Exception: exceed max retry: [3001/3000/400]",
            classAndText([&] { connectWorker(tolvkit::Path(root_), 0, standinPath()); }));
  const auto sleeps = clock.sleptMillis();
  EXPECT_EQ(3001u, sleeps.size());
  // Quick first looks for a worker that is usually up at once, then the whole interval.
  std::vector<uint64_t> expected{5, 10, 20, 40, 80, 160, 320};
  expected.resize(3001, 400);
  EXPECT_EQ(expected, sleeps);
}

TEST_F(WorkerLaunchTest, TwoProcessesOfOneRootStartOneWorker) {
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 1;
      try {
        WorkerConnection c = connectWorker(tolvkit::Path(root_), 1, standinPath());
        std::ofstream(root_ + "/pid." + std::to_string(::getpid())) << c.pid;
        code = 0;
      } catch (...) {}
      ::_exit(code);
    }
    children.push_back(child);
  }
  std::vector<std::string> workerPids;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    workerPids.push_back(tolvkit::testing::readFile(root_ + "/pid." + std::to_string(child)));
  }
  remember(root_);
  EXPECT_EQ(workerPids[0], workerPids[1]);
  EXPECT_EQ(1u, launches(root_).size());
}

TEST_F(WorkerLaunchTest, SocketsNotServedByTheRecordedWorkerAreRefused) {
  tolvkit::testing::TempDir other;
  connect(root_);
  connect(other.path());
  WorkerLock::Info mine = WorkerLock::getStatus(tolvkit::Path(root_)).first;
  const WorkerLock::Info theirs = WorkerLock::getStatus(tolvkit::Path(other.path())).first;
  mine.dataSocket = theirs.dataSocket;
  WorkerLock::setStatus(tolvkit::Path(root_), mine);
  EXPECT_THROW(connectWorker(tolvkit::Path(root_), 1, standinPath()), ex::NoPerm);
}

// The real program, started as the library starts it, is joined by the next caller.
TEST_F(WorkerLaunchTest, TheWorkerProgramIsStartedAndJoined) {
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  WorkerConnection first = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  remember(root_);
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ(std::string(Worker::SZ_WORKER_PROGRAM), tolvkit::process::getProcCmd(first.pid));
  WorkerConnection second = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  EXPECT_EQ(first.pid, second.pid);
}

// A worker outlives its launcher by design; carrying the launcher's mark, it is found, and ended, by the next run of
// a launcher that was killed. Without a mark set it carries none of its own.
TEST_F(WorkerLaunchTest, TheWorkerCarriesTheMarkOfTheProcessThatStartedIt) {
  const std::string mark = "worker-launch-test-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string given;
  };
  const Case cases[] = {{"marked", mark}, {"unmarked", ""}};
  struct MarkScope {
    ~MarkScope() { setWorkerStarterMark(""); }
  } scope;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.file(c.name);
    std::filesystem::create_directories(root);
    createRepository(tolvkit::Path(root), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    setWorkerStarterMark(c.given);
    WorkerConnection worker = connectWorker(tolvkit::Path(root), 1, workerProgramPath());
    remember(root);
    ASSERT_GT(worker.pid, 0);
    std::vector<tolvkit::process::Leftover> found;
    for (const auto& process : tolvkit::process::markedProcesses(mark)) {
      if (process.pid == worker.pid) found.push_back(process);
    }
    if (c.given.empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(::getpid(), found[0].starter);
    EXPECT_TRUE(found[0].starterAlive);
    EXPECT_FALSE(found[0].detached);
  }
  EXPECT_THROW(setWorkerStarterMark("two words"), ex::InvalidArgument);
}

// How many of the repository's locks (the launchers' lock file, the state lock, the root an earlier release's worker
// locked, the file the worker holds) the plain user could open and hold.
int locksAnotherUserHolds(const std::string& root) {
  const std::string paths[] = {WorkerLock::get_lock_path(tolvkit::Path(root)).posix_str(),
                               get_repo_lock_path(tolvkit::Path(root)).posix_str(), root,
                               WorkerLock::get_hold_path(tolvkit::Path(root)).posix_str()};
  return tolvkit::testing::runAsNobody([&] {
    int held = 0;
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
      if (fd >= 0) ::close(fd);
    }
    return held;
  });
}

// A repository as an older release left it: everything readable by others, the locks among it.
void openToEveryone(const std::string& root) {
  tolvkit::testing::writeFile(WorkerLock::get_lock_path(tolvkit::Path(root)).posix_str(), "");
  ASSERT_EQ(0, ::chmod(root.c_str(), 0755));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    ASSERT_EQ(0, ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644)) << entry.path();
  }
}

// Another user who could open the repository's locks could hold them and stop every backup; the first launch
// makes the whole repository its owner's, so that nobody else can, and the worker runs. What it makes in a full
// and an incremental write stays private.
TEST_F(WorkerLaunchTest, ARepositoryLeftOpenIsMadePrivateAndNoOtherUserCanHoldItsLocks) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  openToEveryone(root_);
  ASSERT_EQ(3, locksAnotherUserHolds(root_)) << "the older layout is not open to others";

  WorkerConnection first = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  remember(root_);
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ("", tolvkit::testing::openToOthers(root_));
  EXPECT_EQ(0, locksAnotherUserHolds(root_));
  WorkerConnection second = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  EXPECT_EQ(first.pid, second.pid);
}

// How long `f` takes and what it raises, as classAndText gives it.
std::pair<std::string, std::chrono::steady_clock::duration> timedClassAndText(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  std::string raised = classAndText(f);
  return {std::move(raised), std::chrono::steady_clock::now() - start};
}

// The shortest wait a launch may report a worker's end within: well under the minute of polls this fixture's
// short pauses make of the twenty minutes a launch waits for a worker that lives and stays silent.
constexpr auto kReportedWithin = std::chrono::seconds(30);

void ignoreSignal(int) {}

// A worker that dies in its start-up, before it published a status, is reported at once: no launch waits for a
// status that never comes. The kernel kills the real program here: a file-size limit of 0 bytes, inherited from
// the launch, ends it with SIGXFSZ at its first write (its log, at the latest its status). This process takes
// the limit back at once and survives its own writes meanwhile by a handler, which exec resets for the worker.
TEST_F(WorkerLaunchTest, AWorkerKilledInItsStartUpIsReportedAtOnce) {
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  // The launch's own writes, those of making the new repository private, come before the limit.
  WorkerLock::lockAndGet(tolvkit::Path(root_));
  std::pair<std::string, std::chrono::steady_clock::duration> launch;
  {
    rlimit savedSize{};
    rlimit savedCore{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &savedSize));
    ASSERT_EQ(0, ::getrlimit(RLIMIT_CORE, &savedCore));
    struct sigaction survive {};
    struct sigaction previous {};
    survive.sa_handler = ignoreSignal;
    ASSERT_EQ(0, ::sigaction(SIGXFSZ, &survive, &previous));
    const rlimit noSize{0, savedSize.rlim_max};
    const rlimit noCore{0, savedCore.rlim_max};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_CORE, &noCore));
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &noSize));
    launch = timedClassAndText([&] { connectWorker(tolvkit::Path(root_), 1, workerProgramPath()); });
    ::setrlimit(RLIMIT_FSIZE, &savedSize);
    ::setrlimit(RLIMIT_CORE, &savedCore);
    ::sigaction(SIGXFSZ, &previous, nullptr);
  }
  EXPECT_EQ("tolvkit::exception::Exception: the worker [" + workerProgramPath().posix_str() + "] of [" + root_ +
                "] ended before it reported its start",
            launch.first);
  EXPECT_LT(launch.second, kReportedWithin);
  // Nothing of it is in the way of the next launch.
  WorkerConnection next = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  remember(root_);
  EXPECT_GT(next.pid, 0);
}

// A worker refused because another process holds the repository ends at once, writing no status (the status would
// be the holder's); its launch reports the refusal at once, naming the holder. Here the holder is a live worker whose
// status was lost, so that the launch starts a second one.
TEST_F(WorkerLaunchTest, AWorkerRefusedByAHeldRepositoryIsReportedAtOnceNamingTheHolder) {
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  WorkerConnection first = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  remember(root_);
  ASSERT_GT(first.pid, 0);
  WorkerLock::clearStatus(tolvkit::Path(root_));
  const std::string command = tolvkit::testing::readFile("/proc/" + std::to_string(first.pid) + "/comm");

  const auto launch = timedClassAndText([&] { connectWorker(tolvkit::Path(root_), 1, workerProgramPath()); });
  EXPECT_EQ("tolvkit::exception::Locked: repository [" + root_ + "] is held by the running worker [" +
                std::to_string(first.pid) + "] (" + command.substr(0, command.size() - 1) + ")",
            launch.first);
  EXPECT_LT(launch.second, kReportedWithin);
  EXPECT_TRUE(WorkerLock::Info(first.pid, Worker::SZ_WORKER_PROGRAM, {}, {}).isAlive());
}

// The process holding the worker's hold of `root`, if any, as the platform tells it.
std::optional<int> holderOfTheRoot(const std::string& root) {
  const int fd = ::open(WorkerLock::get_hold_path(tolvkit::Path(root)).posix_str().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<int> holder;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    holder = tolvkit::platform::flockHolder(fd).value_or(tolvkit::platform::LockHolder{}).pid;
  ::close(fd);
  return holder;
}

// While it lives, no file of this process or of the programs it starts grows: a file-size limit of 0 bytes, with
// SIGXFSZ ignored (as it stays across exec), so that a write fails as on a full disk instead of killing the writer.
class NoFileGrows {
 public:
  NoFileGrows() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &signal_));
    EXPECT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &limit_));
    const rlimit none{0, limit_.rlim_max};
    EXPECT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &none));
  }
  ~NoFileGrows() {
    ::setrlimit(RLIMIT_FSIZE, &limit_);
    ::sigaction(SIGXFSZ, &signal_, nullptr);
  }
  NoFileGrows(const NoFileGrows&) = delete;
  NoFileGrows& operator=(const NoFileGrows&) = delete;

 private:
  struct sigaction signal_ {};
  rlimit limit_{};
};

// A worker whose start failed (a repository never made, one whose state is damaged, a status it cannot write) lets
// the repository go before its launch hears of the failure: a start at once after it meets the cause again, not
// that worker, and the first start once the cause is gone is served.
TEST_F(WorkerLaunchTest, AFailedStartLetsTheRepositoryGoAtOnce) {
  const std::string state = std::string(REPO_DIRNAME) + "/" + REPO_STATE_FILENAME;
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> cause;
    std::function<void(const std::string& root)> mend;
    // The start's error, as classAndText gives it, begins so.
    std::function<std::string(const std::string& root)> failure;
  };
  std::string kept;
  std::optional<NoFileGrows> noFileGrows;
  const Case cases[] = {
      {"never made", [](const std::string&) {},
       [](const std::string& root) {
         createRepository(tolvkit::Path(root), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
       },
       [&](const std::string& root) {
         return "tolvkit::exception::FileNotExist: failed to open[" + root + "/" + state + "]";
       }},
      {"a damaged state",
       [&](const std::string& root) {
         createRepository(tolvkit::Path(root), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
         kept = tolvkit::testing::readFile(root + "/" + state);
         tolvkit::testing::writeFile(root + "/" + state, "damaged");
       },
       [&](const std::string& root) { tolvkit::testing::writeFile(root + "/" + state, kept); },
       [&](const std::string& root) {
         return "tolvkit::exception::DataCorrupt: failed to read index header[" + root + "/" + state + "]";
       }},
      {"a status it cannot write",
       [&](const std::string& root) {
         createRepository(tolvkit::Path(root), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
         // The launch's own writes, those of making the new repository private, come first.
         WorkerLock::lockAndGet(tolvkit::Path(root));
         noFileGrows.emplace();
       },
       [&](const std::string&) { noFileGrows.reset(); },
       [](const std::string&) { return "tolvkit::exception::Exception: json dump failed"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.file(c.name);
    std::filesystem::create_directories(root);
    // A worker that stays holding the root (a failure of this test) is not left to run on.
    struct EndHolder {
      std::string root;
      ~EndHolder() {
        const std::optional<int> holder = holderOfTheRoot(root);
        if (holder && *holder > 0) ::kill(*holder, SIGTERM);
      }
    } endHolder{root};
    c.cause(root);

    const auto first = timedClassAndText([&] { connectWorker(tolvkit::Path(root), 1, workerProgramPath()); });
    EXPECT_EQ(0u, first.first.rfind(c.failure(root), 0)) << first.first;
    EXPECT_LT(first.second, kReportedWithin);
    EXPECT_EQ(std::nullopt, holderOfTheRoot(root));
    EXPECT_EQ(first.first, classAndText([&] { connectWorker(tolvkit::Path(root), 1, workerProgramPath()); }));

    c.mend(root);
    const auto served = timedClassAndText([&] {
      WorkerConnection worker = connectWorker(tolvkit::Path(root), 1, workerProgramPath());
      remember(root);
      EXPECT_GT(worker.pid, 0);
    });
    EXPECT_EQ("", served.first);
    EXPECT_LT(served.second, kReportedWithin);
  }
}

// A stranger who opened the repository's folder while an older release left it open, and locked it, holds nothing
// the worker needs once the folder is made private: the worker starts and the launch joins it.
TEST_F(WorkerLaunchTest, AStrangerHoldingTheFolderFromBeforeItWasMadePrivateStopsNoWorker) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  openToEveryone(root_);
  tolvkit::testing::NobodyHolder holder({root_}, {root_});

  const auto launch = timedClassAndText([&] {
    WorkerConnection first = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
    remember(root_);
    EXPECT_EQ(first.pid, connectWorker(tolvkit::Path(root_), 1, workerProgramPath()).pid);
  });
  EXPECT_EQ("", launch.first);
  EXPECT_LT(launch.second, kReportedWithin);
  EXPECT_EQ("", tolvkit::testing::openToOthers(root_));
  // The stranger still has the folder locked: the worker got on without it.
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, ::flock(fd, LOCK_EX | LOCK_NB));
  ::close(fd);
}

// A killed worker leaves its two sockets in the shared folder; the next launch removes them, and only them.
TEST_F(WorkerLaunchTest, TheNextLaunchRemovesTheSocketsOfAKilledWorker) {
  tolvkit::testing::ScopedEnv workspace("KORVI_WORKING_SPACE", dir_.path());
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  WorkerConnection first = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  remember(root_);
  const WorkerLock::Info killed = WorkerLock::getStatus(tolvkit::Path(root_)).first;
  ASSERT_EQ(first.pid, killed.pid);
  ASSERT_EQ(0, ::kill(killed.pid, SIGKILL));
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return !killed.isAlive(); }));
  for (const tolvkit::Path& socket : {killed.dataSocket, killed.ctrlSocket}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(socket.posix_str().c_str(), &st)) << socket.posix_str();
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << socket.posix_str();
  }
  // A live worker of another root keeps its sockets.
  tolvkit::testing::TempDir other;
  createRepository(tolvkit::Path(other.path()), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  WorkerConnection live = connectWorker(tolvkit::Path(other.path()), 1, workerProgramPath());
  remember(other.path());
  const WorkerLock::Info kept = WorkerLock::getStatus(tolvkit::Path(other.path())).first;

  WorkerConnection next = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
  remember(root_);
  EXPECT_NE(killed.pid, next.pid);
  for (const tolvkit::Path& socket : {killed.dataSocket, killed.ctrlSocket}) {
    EXPECT_NE(0, ::access(socket.posix_str().c_str(), F_OK)) << socket.posix_str();
  }
  for (const tolvkit::Path& socket : {kept.dataSocket, kept.ctrlSocket}) {
    EXPECT_EQ(0, ::access(socket.posix_str().c_str(), F_OK)) << socket.posix_str();
  }
  EXPECT_EQ(live.pid, WorkerLock::getStatus(tolvkit::Path(other.path())).first.pid);
}

// An engine in another network namespace (a container sharing the temporary folder) started a worker: a launch here,
// of another root, leaves that worker its sockets, and the next stream of its root joins it.
TEST_F(WorkerLaunchTest, AWorkerOfAnotherNetworkNamespaceIsStillJoinedAfterALaunchHere) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces);
  createRepository(tolvkit::Path(root_), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  WorkerConnection theirs;
  std::string failure;
  ASSERT_EQ("", tolvkit::testing::inNetNamespaceOfItsOwn([&] {
              try {
                theirs = connectWorker(tolvkit::Path(root_), 1, workerProgramPath());
              } catch (const std::exception& e) {
                failure = e.what();
              }
            }));
  ASSERT_EQ("", failure);
  remember(root_);

  tolvkit::testing::TempDir here;
  createRepository(tolvkit::Path(here.path()), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  const WorkerConnection ours = connectWorker(tolvkit::Path(here.path()), 1, workerProgramPath());
  remember(here.path());

  const WorkerLock::Info status = WorkerLock::getStatus(tolvkit::Path(root_)).first;
  for (const tolvkit::Path& socket : {status.dataSocket, status.ctrlSocket}) {
    // Without it the next stream would wait out the live worker it cannot reach.
    ASSERT_EQ(0, ::access(socket.posix_str().c_str(), F_OK)) << socket.posix_str() << " removed by the launch here";
  }
  // A socket file reaches its listener from any namespace: the next stream joins from here.
  EXPECT_EQ(theirs.pid, connectWorker(tolvkit::Path(root_), 1, workerProgramPath()).pid);
}

// Only socket files that no live socket holds go: a listener's stays, and so does a placeholder a launch reserved.
TEST(DeadSockets, OnlyUnboundSocketFilesAreRemoved) {
  tolvkit::testing::TempDir dir;
  const std::string live = dir.file("live.sock");
  const std::string dead = dir.file("dead.sock");
  const std::string placeholder = dir.file("placeholder.sock");
  const int liveFd = tolvkit::testing::listenAt(live);
  ::close(tolvkit::testing::listenAt(dead));
  tolvkit::testing::writeFile(placeholder, "");
  Worker::removeDeadSockets(tolvkit::Path(dir.path()));
  EXPECT_EQ(0, ::access(live.c_str(), F_OK));
  EXPECT_NE(0, ::access(dead.c_str(), F_OK));
  EXPECT_EQ(0, ::access(placeholder.c_str(), F_OK));
  ::close(liveFd);
  // A folder that cannot be read is no error.
  EXPECT_NO_THROW(Worker::removeDeadSockets(tolvkit::Path(dir.file("missing"))));
}

// Engines in two network namespaces (containers, `ip netns exec`) share the folder: this namespace's table of bound
// sockets lacks the other's workers, whose sockets stay while they live; those of its dead workers go.
TEST(DeadSockets, ALiveWorkerOfAnotherNetworkNamespaceKeepsItsSocket) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces);
  tolvkit::testing::TempDir dir;
  const std::string live = dir.file("live.sock");
  const std::string dead = dir.file("dead.sock");
  int liveFd = -1;
  ASSERT_EQ("", tolvkit::testing::inNetNamespaceOfItsOwn([&] {
              liveFd = tolvkit::testing::listenAt(live);
              ::close(tolvkit::testing::listenAt(dead));
            }));
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(0u, tolvkit::platform::systemBoundSockets().boundPaths().count(live)) << "seen from this namespace";
  Worker::removeDeadSockets(tolvkit::Path(dir.path()));
  EXPECT_EQ(0, ::access(live.c_str(), F_OK)) << "the live worker's socket was removed";
  EXPECT_NE(0, ::access(dead.c_str(), F_OK)) << "the dead worker's socket stayed";
  ::close(liveFd);
}

// The system's table of bound sockets, each read handed to `hook` with its number (from 0) before the caller gets
// it: what happens while a caller looks for dead sockets. Installed for its own life.
class HookedTable final : public tolvkit::platform::BoundSockets {
 public:
  using Hook = std::function<void(int read, std::set<std::string>& paths)>;
  explicit HookedTable(Hook hook)
      : hook_(std::move(hook)), previous_(tolvkit::platform::setBoundSocketsForTesting(this)) {}
  ~HookedTable() override { tolvkit::platform::setBoundSocketsForTesting(previous_); }
  HookedTable(const HookedTable&) = delete;
  HookedTable& operator=(const HookedTable&) = delete;

  std::set<std::string> boundPaths() const override {
    std::set<std::string> paths = tolvkit::platform::systemBoundSockets().boundPaths();
    hook_(reads_++, paths);
    return paths;
  }

 private:
  const Hook hook_;
  const tolvkit::platform::BoundSockets* const previous_;
  mutable int reads_ = 0;
};

// Launches of other roots look for dead sockets while a worker starts: one it binds meanwhile is live and stays.
TEST(DeadSockets, ASocketBoundWhileTheyAreSoughtStays) {
  tolvkit::testing::TempDir dir;
  const std::string dead = dir.file("dead.sock");
  ::close(tolvkit::testing::listenAt(dead));
  const std::string late = dir.file("late.sock");
  int lateFd = -1;
  {
    // Every read comes before the worker binds.
    const HookedTable table([&](int read, std::set<std::string>& paths) {
      if (read == 0) lateFd = tolvkit::testing::listenAt(late);
      paths.erase(late);
    });
    Worker::removeDeadSockets(tolvkit::Path(dir.path()));
  }
  ASSERT_GE(lateFd, 0) << "the table was not read";
  EXPECT_EQ(0, ::access(late.c_str(), F_OK)) << "the live worker's socket was removed";
  EXPECT_NE(0, ::access(dead.c_str(), F_OK));
  ::close(lateFd);
}

// A read of the table while sockets close may miss a live one.
TEST(DeadSockets, ALiveSocketOneReadOfTheTableMissesStays) {
  tolvkit::testing::TempDir dir;
  const std::string dead = dir.file("dead.sock");
  ::close(tolvkit::testing::listenAt(dead));
  const std::string live = dir.file("live.sock");
  const int liveFd = tolvkit::testing::listenAt(live);
  {
    const HookedTable table([&](int read, std::set<std::string>& paths) {
      if (read == 0) paths.erase(live);
    });
    Worker::removeDeadSockets(tolvkit::Path(dir.path()));
  }
  EXPECT_EQ(0, ::access(live.c_str(), F_OK)) << "the live worker's socket was removed";
  EXPECT_NE(0, ::access(dead.c_str(), F_OK));
  ::close(liveFd);
}

TEST(SocketDir, IsPrivateToTheUser) {
  tolvkit::testing::TempDir dir;
  const std::string fresh = dir.file("fresh");
  Worker::prepareSocketDir(tolvkit::Path(fresh));
  struct stat st {};
  ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  tolvkit::testing::writeFile(fresh + "/kept", "");
  Worker::prepareSocketDir(tolvkit::Path(fresh));
  EXPECT_EQ(0, ::access((fresh + "/kept").c_str(), F_OK));

  // A folder others may write, a link or a file at the name would hand the sockets to someone else, and
  // refusing them would stop every backup: each is set aside (a link's folder untouched) for a fresh folder.
  const std::string shared = dir.file("shared");
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 0777));
  const std::string link = dir.file("link");
  ASSERT_EQ(0, ::symlink(fresh.c_str(), link.c_str()));
  const std::string file = dir.file("file");
  tolvkit::testing::writeFile(file, "");
  for (const std::string& unsafe : {shared, link, file}) {
    SCOPED_TRACE(unsafe);
    Worker::prepareSocketDir(tolvkit::Path(unsafe));
    ASSERT_EQ(0, ::lstat(unsafe.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
  EXPECT_EQ(0, ::access((fresh + "/kept").c_str(), F_OK));
  EXPECT_THROW(Worker::prepareSocketDir(tolvkit::Path(dir.file("missing/parent"))), ex::Exception);
}

TEST(RetryDecorator, StopsAtSuccessOrAfterTheLimitWithoutRealPauses) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  int calls = 0;
  retryDecorator([&] { return ++calls == 3; }, 5, 10);
  EXPECT_EQ(3, calls);
  EXPECT_EQ((std::vector<uint64_t>{10, 10}), clock.sleptMillis());
  calls = 0;
  EXPECT_EQ("tolvkit::exception::Exception: exceed max retry: [3/2/7]",
            classAndText([&] { retryDecorator([&] { return ++calls < 0; }, 2, 7); }));
  EXPECT_EQ(4, calls);
}

TEST(RetryDecorator, PausesFromTheFirstIntervalDoubleUpToTheInterval) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  int calls = 0;
  retryDecorator([&] { return ++calls == 7; }, 10, 10, 1);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 4, 8, 10, 10}), clock.sleptMillis());
  calls = 0;
  EXPECT_EQ("tolvkit::exception::Exception: exceed max retry: [3/2/7]",
            classAndText([&] { retryDecorator([&] { return ++calls < 0; }, 2, 7, 5); }));
  EXPECT_EQ(4, calls);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 4, 8, 10, 10, 5, 7, 7}), clock.sleptMillis());
}

// Each account's engine has a folder of its own: another account's is not refused the name root's holds.
TEST(SocketDir, EachAccountHasAFolderOfItsOwn) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  const tolvkit::Path mine = Worker::socketDir();
  Worker::prepareSocketDir(mine);
  const int status = tolvkit::testing::runAsNobody([] {
    try {
      const tolvkit::Path theirs = Worker::socketDir();
      Worker::prepareSocketDir(theirs);
      return tolvkit::isPrivateDir(theirs) ? 0 : 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nobody's engine: %s\n", e.what());
      return 1;
    }
  });
  EXPECT_EQ(0, status) << "0: nobody's own private folder, 1: refused, 2: not private";
  EXPECT_TRUE(tolvkit::isPrivateDir(mine));
}

// A name in a folder every user may write is planted again whenever the folder at it is gone (a cleaner, a reboot):
// what each plant left aside goes with the next one, and a planted link's folder is neither entered nor emptied.
TEST(SocketDir, RepeatedPlantsLeaveOneSetAsideAtMost) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  tolvkit::testing::TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.file("shared");
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string roots = dir.file("roots");
  ASSERT_EQ(0, ::mkdir(roots.c_str(), 0755));
  tolvkit::testing::writeFile(roots + "/kept", "root's");
  const std::string name = shared + "/engine";
  const std::function<int()> plants[] = {
      [&] {
        if (::mkdir(name.c_str(), 0755) != 0 || ::mkdir((name + "/a").c_str(), 0755) != 0) return 1;
        return ::symlink(roots.c_str(), (name + "/a/link").c_str()) == 0 ? 0 : 2;
      },
      [&] { return ::symlink(roots.c_str(), name.c_str()); },
      [&] { return std::ofstream(name) << "theirs" ? 0 : 1; },
      [&] { return ::mkdir(name.c_str(), 0777); },
  };
  const auto setAsides = [&] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
      if (entry.path().filename().string().rfind("engine.set-aside-", 0) == 0) ++count;
    }
    return count;
  };
  for (size_t round = 0; round < std::size(plants); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, tolvkit::testing::runAsNobody(plants[round]));
    Worker::prepareSocketDir(tolvkit::Path(name));
    EXPECT_TRUE(tolvkit::isPrivateDir(tolvkit::Path(name)));
    EXPECT_EQ(1u, setAsides());
    // Gone again, as a cleaner of the shared folder leaves it.
    ASSERT_EQ(0, ::rmdir(name.c_str()));
  }
  EXPECT_EQ("root's", tolvkit::testing::readFile(roots + "/kept"));
}

}  // namespace
}  // namespace DedupEngine::API
