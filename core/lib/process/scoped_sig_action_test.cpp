/*
 * Checks ScopedSigAction against the real signal state of the test process. Handlers and scope
 * functions append a digit to one shared log, and a test compares the digits as a string, so the
 * order of calls is checked along with their number. Signals go to the calling thread itself,
 * which lets a test read the log straight after sending. The fixture saves actions and mask before
 * each test and puts them back afterwards, so a test may leave both changed.
 */
#include <tolvkit/process/scoped_sig_action.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <tolvkit/exception/exception.h>

namespace {

using tolvkit::process::SA_FLAG_REMOVE;
using tolvkit::process::SA_FLAG_SET;
using tolvkit::process::ScopedSigAction;
using tolvkit::process::SIG_MASK_BLOCK;
using tolvkit::process::SIG_MASK_KEEP;

// Calls in the order they happened: 1 inner function, 2 outer function, 3 plain handler.
std::atomic<int> g_calls[16];
std::atomic<int> g_count{0};

void record(int who) {
  // Runs inside signal handlers, so it only touches atomics: fetch_add reserves a slot without
  // locking or allocating. Calls past the sixteenth are counted but not stored.
  const int i = g_count.fetch_add(1);
  if (i < 16) g_calls[i] = who;
}

// Builds a string and so allocates; call it from the test body, not from a handler.
std::string calls() {
  std::string out;
  for (int i = 0; i < g_count && i < 16; ++i) out += std::to_string(g_calls[i].load());
  return out;
}

void plainHandler(int) { record(3); }

std::atomic<int> g_infoValue{0};
std::atomic<bool> g_contextSeen{false};
void infoHandler(int, siginfo_t* info, void* context) {
  // -1 marks a missing info, distinct from the 0 the test stores beforehand.
  g_infoValue = info ? info->si_value.sival_int : -1;
  g_contextSeen = context != nullptr;
}

// Saves the actions of a few signals and restores them after each test.
class SigScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_count = 0;
    // A null new action makes sigaction a pure query.
    for (int s : kSignals) sigaction(s, nullptr, &saved_[s]);
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
  }
  void TearDown() override {
    for (int s : kSignals) sigaction(s, &saved_[s], nullptr);
    // The mask goes back last, so a signal still pending meets the restored action once it is
    // unblocked.
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  static void install(int signal, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(signal, &sa, nullptr), 0);
  }
  static struct sigaction current(int signal) {
    struct sigaction sa {};
    sigaction(signal, nullptr, &sa);
    return sa;
  }
  // An unblocked signal sent to the own thread is handled before pthread_kill returns.
  static void deliver(int signal) { ASSERT_EQ(pthread_kill(pthread_self(), signal), 0); }

  static constexpr int kSignals[] = {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM};
  // Indexed by signal number, hence NSIG entries rather than one per watched signal.
  struct sigaction saved_[NSIG] {};
  sigset_t mask_{};
};

TEST_F(SigScopeTest, FlagsOnlyScopeClearsNoCldWaitAndKeepsHandler) {
  // SA_RESTART is the bystander: it must survive while SA_NOCLDWAIT is removed.
  install(SIGCHLD, plainHandler, SA_NOCLDWAIT | SA_RESTART);
  {
    ScopedSigAction scope({SIGCHLD}, SA_NOCLDWAIT, SA_FLAG_REMOVE);
    const struct sigaction inside = current(SIGCHLD);
    EXPECT_EQ(inside.sa_handler, &plainHandler);
    EXPECT_EQ(inside.sa_flags & SA_NOCLDWAIT, 0);
    EXPECT_NE(inside.sa_flags & SA_RESTART, 0);
  }
  const struct sigaction after = current(SIGCHLD);
  EXPECT_EQ(after.sa_handler, &plainHandler);
  EXPECT_NE(after.sa_flags & SA_NOCLDWAIT, 0);
}

TEST_F(SigScopeTest, NestedScopesRunNewestFirstThenThePlainHandler) {
  install(SIGUSR1, plainHandler, 0);
  {
    ScopedSigAction outer({SIGUSR1}, 0, [](int) { record(2); });
    ScopedSigAction inner({SIGUSR1}, 0, [](int) { record(1); });
    // The installed handler is one shared dispatcher, not either lambda; it calls inner (1), outer
    // (2), then the earlier handler (3), giving "123".
    EXPECT_EQ(reinterpret_cast<void*>(current(SIGUSR1).sa_sigaction),
              reinterpret_cast<void*>(&tolvkit::process::_g_scope_signal_handler));
    deliver(SIGUSR1);
    EXPECT_EQ(calls(), "123");
  }
  EXPECT_EQ(current(SIGUSR1).sa_handler, &plainHandler);
  // Without the reset the log would read "1233".
  g_count = 0;
  deliver(SIGUSR1);
  EXPECT_EQ(calls(), "3");
}

TEST_F(SigScopeTest, ScopeEndedOutOfOrderIsNeverDispatchedAgain) {
  install(SIGUSR1, plainHandler, 0);
  // Held by pointer so that it can be destroyed while the newer scope is still alive.
  auto outer = std::make_unique<ScopedSigAction>(std::set<int>{SIGUSR1}, 0, [](int) { record(2); });
  ScopedSigAction inner({SIGUSR1}, 0, [](int) { record(1); });
  try {
    outer->rollback();
    FAIL() << "no logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "free block not on the top");
  }
  outer.reset();  // the memory is gone; the dispatcher must not reach it
  deliver(SIGUSR1);
  EXPECT_EQ(calls(), "13");

  // Ending the last scope must bring back the plain handler, although the older scope ended first.
  inner.rollback();
  EXPECT_EQ(current(SIGUSR1).sa_handler, &plainHandler);
  g_count = 0;
  deliver(SIGUSR1);
  EXPECT_EQ(calls(), "3");
}

TEST_F(SigScopeTest, DestructorSwallowsOutOfOrderEnd) {
  install(SIGUSR1, plainHandler, 0);
  auto outer = std::make_unique<ScopedSigAction>(std::set<int>{SIGUSR1}, 0, [](int) { record(2); });
  {
    ScopedSigAction inner({SIGUSR1}, 0, [](int) { record(1); });
    // An exception escaping a destructor normally terminates the process, so the out-of-order
    // error has to be absorbed inside it.
    EXPECT_NO_THROW(outer.reset());
    deliver(SIGUSR1);
    EXPECT_EQ(calls(), "13");
  }
  EXPECT_EQ(current(SIGUSR1).sa_handler, &plainHandler);
}

TEST_F(SigScopeTest, ThreeArgumentHandlerGetsInfoAndContext) {
  struct sigaction sa {};
  sa.sa_sigaction = infoHandler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);
  g_infoValue = 0;
  g_contextSeen = false;
  {
    ScopedSigAction scope({SIGUSR2}, 0, [](int) { record(1); });
    union sigval value {};
    // pthread_kill carries no payload, so the value is queued; 4242 arrives only if the dispatcher
    // passes siginfo on to the earlier handler.
    value.sival_int = 4242;
    ASSERT_EQ(pthread_sigqueue(pthread_self(), SIGUSR2, value), 0);
  }
  EXPECT_EQ(calls(), "1");
  EXPECT_EQ(g_infoValue.load(), 4242);
  EXPECT_TRUE(g_contextSeen.load());
  EXPECT_EQ(current(SIGUSR2).sa_sigaction, &infoHandler);
}

TEST_F(SigScopeTest, ThrowingFunctionIsContained) {
  install(SIGUSR1, plainHandler, 0);
  ScopedSigAction outer({SIGUSR1}, 0, [](int) { record(2); });
  ScopedSigAction inner({SIGUSR1}, 0, [](int) { throw std::runtime_error("boom"); });
  // The throwing function records nothing, so "23" shows that the older scope and the plain
  // handler still ran.
  deliver(SIGUSR1);
  EXPECT_EQ(calls(), "23");
}

TEST_F(SigScopeTest, MaskScopes) {
  auto blocked = [] {
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1;
  };
  // Precondition: with SIGTERM blocked from the start, the later checks would prove nothing.
  ASSERT_FALSE(blocked());
  {
    ScopedSigAction keep({SIGTERM}, SIG_MASK_KEEP);
    EXPECT_FALSE(blocked());
  }
  {
    ScopedSigAction block({SIGTERM}, SIG_MASK_BLOCK);
    EXPECT_TRUE(blocked());
    block.rollback();
    EXPECT_FALSE(blocked());
    EXPECT_NO_THROW(block.rollback());
  }
  EXPECT_FALSE(blocked());
}

TEST_F(SigScopeTest, FunctionScopeUnblocksItsSignalsAndRestoresTheMask) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // Blocked beforehand, so finding it unblocked inside the scope is the scope's doing.
  sigprocmask(SIG_BLOCK, &block, nullptr);
  {
    ScopedSigAction scope({SIGUSR1}, 0, [](int) { record(1); });
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
  }
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
}

TEST_F(SigScopeTest, UncatchableSignalFailsAndPutsBackWhatWasChanged) {
  install(SIGUSR1, plainHandler, 0);
  try {
    // SIGSTOP's action cannot be changed. A throwing constructor gets no destructor call, so
    // SIGUSR1 must be put back before the exception leaves.
    ScopedSigAction scope({SIGUSR1, SIGSTOP}, 0, [](int) { record(1); });
    FAIL() << "no exception";
  } catch (const tolvkit::exception::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("sigaction failed, signum[" + std::to_string(SIGSTOP) + "]"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(current(SIGUSR1).sa_handler, &plainHandler);
  deliver(SIGUSR1);
  EXPECT_EQ(calls(), "3");

  try {
    ScopedSigAction scope({SIGKILL}, SA_RESTART, SA_FLAG_SET);
    FAIL() << "no exception";
  } catch (const tolvkit::exception::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("sigaction failed, signum[9]"), std::string::npos) << e.what();
  }
}

TEST_F(SigScopeTest, RollbackTwiceDoesNothingTheSecondTime) {
  install(SIGUSR1, plainHandler, 0);
  ScopedSigAction scope({SIGUSR1}, 0, [](int) { record(1); });
  scope.rollback();
  // SIG_IGN serves as a marker: a second restore would overwrite it with plainHandler.
  install(SIGUSR1, SIG_IGN, 0);
  scope.rollback();
  EXPECT_EQ(current(SIGUSR1).sa_handler, SIG_IGN);
}

}  // namespace
