/*
 * Drives the state machine with real files and real processes, and checks the file it leaves, the
 * value it returns or the text of its refusal. putState writes the state file by hand, so a test
 * can plant an owner other than itself. Those owners are forked processes that are alive, ended
 * and reaped, or ended but not yet reaped. The allowed steps and the masks are spelled out again
 * in tables here, so a changed mask in the code has to be matched in this file.
 */
#include <tolvdedup-engine/repository/repo_state_machine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using testing::golden;
using testing::readFile;
using testing::Says;
using testing::TempRepo;
using testing::writeFile;
using tolvkit::testing::raisedMessage;

// Must equal the name getProcCmd reports for this test program. With any other name check_busy
// would take a live child for a stranger, and the busy tests would fail.
constexpr const char* kSelf = "engine_repository_test";
// Read once in the parent. A forked child inherits this value, so it is not the child's own pid.
const int kPid = static_cast<int>(::getpid());

const std::vector<RepoState> kStates = {
    RepoState::READY,
    RepoState::WRITE,
    RepoState::WRITE_FLUSH,
    RepoState::WRITE_CLEAR,
    RepoState::UNLINK,
    RepoState::UNLINK_PAUSE,
    RepoState::UNLINK_FLUSH,
    RepoState::UPGRADE,
    RepoState::UPGRADE_FLUSH,
    RepoState::CHECK,
    RepoState::READ_ONLY,
    RepoState::UNLINK_FILE_INDEX,
    RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL,
};

// States the ownership rule a second time instead of calling repo_state_has_owner, so an error
// there cannot hide itself.
bool owned(RepoState s) { return s != RepoState::READY && s != RepoState::READ_ONLY; }

// A state file with any owner, written apart from the code under test's writer.
void putState(const TempRepo& repo, RepoState state, int pid, const std::string& cmd, bool rollback) {
  RepoStateHeader header(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  // Builds a body such as ["write",4242,"name",true]. Nothing is escaped, so cmd must not contain
  // quotes or backslashes.
  const std::string body = std::string("[\"") + state_to_str(state) + "\"," + std::to_string(pid) + ",\"" + cmd +
                           "\"," + (rollback ? "true" : "false") + "]";
  // The checksum and the length describe the body, so they go into the header before its bytes are
  // taken below; a load refuses a file where they do not match.
  header.setDataCrc(crc32(0, body.data(), body.size()));
  header.setDataSize(static_cast<uint16_t>(body.size()));
  // Copies the 64 header bytes by count, because binary data may hold zero bytes that would end a
  // C string early.
  writeFile(repo.data("repo_state"), std::string(header.output(), 64) + body);
  writeFile(repo.data("repo_lock"), "");
}

void putOwnedBySelf(const TempRepo& repo, RepoState state, bool rollback) {
  if (owned(state)) {
    putState(repo, state, kPid, kSelf, rollback);
  } else {
    // The rollback argument is dropped for idle states, since check_last_repo_state refuses an
    // idle state that carries the mark.
    putState(repo, state, -1, "", false);
  }
}

// A pid whose process has ended and been reaped.
int deadPid() {
  const pid_t child = ::fork();
  // Leaves through _exit, so the child runs none of the test program's exit handlers and does not
  // flush its copied output buffers.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A forked copy of this program (same executable name) that lives until destroyed.
class LiveChild {
 public:
  LiveChild() {
    EXPECT_EQ(::pipe(fds_), 0);
    pid_ = ::fork();
    // The child closes its copy of the write end first. If it kept that copy, the pipe would never
    // reach its end and the read below would never return.
    if (pid_ == 0) {
      ::close(fds_[1]);
      char c;
      (void)!::read(fds_[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds_[0]);
  }
  // Closing the write end makes the child's read return 0, and the child exits. Waiting before
  // closing would hang, since the child would still be blocked.
  ~LiveChild() {
    ::close(fds_[1]);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  // The child reads from the first descriptor; the parent holds the second open for as long as the
  // child is to live.
  int fds_[2];
  pid_t pid_;
};

// The transitions as the state table lists them: (free targets, owner-only targets).
const std::map<RepoState, std::pair<std::set<RepoState>, std::set<RepoState>>>& allowed() {
  using S = RepoState;
  // Lists targets by name and not by bit. States can share bits, so a mask that lets in one state
  // too many shows up as a failed pair.
  static const std::map<S, std::pair<std::set<S>, std::set<S>>> table = {
      {S::READY, {{S::READY, S::WRITE, S::UNLINK, S::UPGRADE, S::UPGRADE_FLUSH, S::CHECK, S::READ_ONLY}, {}}},
      {S::WRITE, {{}, {S::WRITE_FLUSH, S::WRITE_CLEAR, S::UNLINK_FILE_INDEX}}},
      {S::WRITE_FLUSH, {{}, {S::WRITE, S::WRITE_FLUSH, S::WRITE_CLEAR, S::READ_ONLY}}},
      {S::WRITE_CLEAR, {{}, {S::READY, S::WRITE_CLEAR, S::CHECK}}},
      {S::UNLINK, {{}, {S::UNLINK_PAUSE, S::UNLINK_FLUSH}}},
      {S::UNLINK_PAUSE, {{S::UNLINK}, {}}},
      {S::UNLINK_FLUSH, {{}, {S::READY, S::UNLINK_FLUSH, S::CHECK}}},
      {S::UPGRADE, {{}, {S::UPGRADE_FLUSH, S::CHECK, S::READ_ONLY}}},
      {S::UPGRADE_FLUSH, {{}, {S::READY, S::UPGRADE, S::CHECK}}},
      {S::CHECK, {{}, {S::READY, S::WRITE, S::UPGRADE_FLUSH, S::CHECK, S::READ_ONLY}}},
      {S::READ_ONLY, {{S::READY, S::UPGRADE_FLUSH, S::CHECK, S::READ_ONLY}, {}}},
      {S::UNLINK_FILE_INDEX, {{}, {S::READY, S::CHECK, S::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL}}},
      {S::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL, {{}, {S::READY, S::WRITE, S::CHECK, S::READ_ONLY}}},
  };
  return table;
}

// (owner mask, free mask) as the refusal message prints them.
const std::map<RepoState, std::pair<unsigned, unsigned>> kMasks = {
    {RepoState::READY, {0x0, 0x193}},
    {RepoState::WRITE, {0x20C, 0x0}},
    {RepoState::WRITE_FLUSH, {0xE, 0x0}},
    {RepoState::WRITE_CLEAR, {0x9, 0x0}},
    {RepoState::UNLINK, {0x60, 0x0}},
    {RepoState::UNLINK_PAUSE, {0x0, 0x10}},
    {RepoState::UNLINK_FLUSH, {0x41, 0x0}},
    {RepoState::UPGRADE, {0x100, 0x0}},
    {RepoState::UPGRADE_FLUSH, {0x81, 0x0}},
    {RepoState::CHECK, {0x103, 0x0}},
    {RepoState::READ_ONLY, {0x0, 0x101}},
    {RepoState::UNLINK_FILE_INDEX, {0x401, 0x0}},
    {RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL, {0x3, 0x0}},
};

// Builds the expected refusal, with the owner mask before the free mask. From READY to WRITE_FLUSH
// it ends in "nextstage [0x0][0x193]".
std::string badTransfer(RepoState from, RepoState to) {
  char masks[64];
  // Two masks of at most eight hex digits need 24 characters and the closing zero, so 64 bytes are
  // enough.
  std::snprintf(masks, sizeof masks, "[0x%X][0x%X]", kMasks.at(from).first, kMasks.at(from).second);
  return std::string("bad state transfer from [") + state_to_str(from) + "] to [" + state_to_str(to) + "]. nextstage " +
         masks;
}

// Runs all 169 pairs of the 13 states with this process as owner, so the busy check is skipped and
// the masks alone decide.
TEST(RepoStateMachine, EveryPairByTheOwnerItself) {
  TempRepo repo;
  for (RepoState from : kStates) {
    const auto& [anyone, ownerOnly] = allowed().at(from);
    for (RepoState to : kStates) {
      SCOPED_TRACE(std::string(state_to_str(from)) + " -> " + state_to_str(to));
      // The file is written anew for each pair, because an accepted step changes it. The mark is
      // set here to see where it survives: WRITE_FLUSH to WRITE keeps it, WRITE_CLEAR to READY
      // loses it.
      putOwnedBySelf(repo, from, /*rollback=*/true);
      // To the owner both sets are equally open; the difference between them shows only in the
      // next test.
      if (anyone.count(to) || ownerOnly.count(to)) {
        const auto [found, config] = loadAndChangeState(repo.root(), to);
        EXPECT_EQ(found, from);
        EXPECT_EQ(config.compress, CompressAlgorithm::V2);
        const StateInfo now = load_repo_state(repo.root(), OpenAction::Read);
        EXPECT_EQ(now.state, to);
        EXPECT_EQ(now.pid, owned(to) ? kPid : -1);
        EXPECT_EQ(now.cmd, owned(to) ? kSelf : "");
        // A rollback in progress stays marked through owned states.
        EXPECT_EQ(now.rollback, owned(from) && owned(to));
      } else {
        // The bytes are kept to show that a refused step leaves the file untouched.
        const std::string before = readFile(repo.data("repo_state"));
        EXPECT_THAT(raisedMessage<dex::NeedRollback>([&] { loadAndChangeState(repo.root(), to); }),
                    Says(badTransfer(from, to)));
        EXPECT_EQ(readFile(repo.data("repo_state")), before);
      }
    }
  }
}

// With the owner dead nothing is busy, so the two sets part: a free target still works, an
// owner-only one asks for a rollback, and the others fail as a bad transfer.
TEST(RepoStateMachine, EveryPairAfterTheOwnerDied) {
  TempRepo repo;
  const int dead = deadPid();
  for (RepoState from : kStates) {
    // Idle states record no owner that could have died.
    if (!owned(from)) continue;
    const auto& [anyone, ownerOnly] = allowed().at(from);
    for (RepoState to : kStates) {
      SCOPED_TRACE(std::string(state_to_str(from)) + " -> " + state_to_str(to));
      putState(repo, from, dead, kSelf, false);
      // Among owned states only UNLINK_PAUSE has a free target, namely UNLINK.
      if (anyone.count(to)) {
        EXPECT_NO_THROW(loadAndChangeState(repo.root(), to));
      } else if (ownerOnly.count(to)) {
        EXPECT_THAT(raisedMessage<dex::NeedRollback>([&] { loadAndChangeState(repo.root(), to); }),
                    Says(std::string("Last state[") + state_to_str(from) + "] are set by other process[" +
                         std::to_string(dead) + "], failed to change to[" + state_to_str(to) + "] by current process[" +
                         std::to_string(kPid) + "]"));
      } else {
        EXPECT_THAT(raisedMessage<dex::NeedRollback>([&] { loadAndChangeState(repo.root(), to); }),
                    Says(badTransfer(from, to)));
      }
    }
  }
}

TEST(RepoStateMachine, RollbackMakesTheCallerTheOwnerOfADeadOwnersState) {
  TempRepo repo;
  const int dead = deadPid();
  putState(repo, RepoState::WRITE_FLUSH, dead, kSelf, false);
  // The step from WRITE_FLUSH to WRITE is allowed to the owner, so it is the foreign pid alone
  // that gets it refused here.
  EXPECT_THROW(loadAndChangeState(repo.root(), RepoState::WRITE), dex::NeedRollback);
  const auto [found, config] = beginRollback(repo.root());
  EXPECT_EQ(found, RepoState::WRITE_FLUSH);
  const StateInfo taken = load_repo_state(repo.root(), OpenAction::Read);
  EXPECT_EQ(taken.state, RepoState::WRITE_FLUSH);
  EXPECT_EQ(taken.pid, kPid);
  EXPECT_TRUE(taken.rollback);
  // The same step that was refused above now passes, because beginRollback has put this process on
  // file as the owner.
  EXPECT_EQ(loadAndChangeState(repo.root(), RepoState::WRITE).first, RepoState::WRITE_FLUSH);
  EXPECT_TRUE(load_repo_state(repo.root(), OpenAction::Read).rollback);

  // A dead writer's state refuses a new writer outright.
  putState(repo, RepoState::WRITE, dead, kSelf, false);
  // WRITE is not among its own targets (0x20C & 2 = 0), so this is a bad transfer and not the
  // message about another process.
  EXPECT_THAT(raisedMessage<dex::NeedRollback>([&] { beginWrite(repo.root()); }),
              Says("bad state transfer from [write] to [write]. nextstage [0x20C][0x0]"));

  // Idle states have nothing to roll back, and the refusal comes before any write.
  for (RepoState idle : {RepoState::READY, RepoState::READ_ONLY}) {
    putState(repo, idle, -1, "", false);
    const std::string before = readFile(repo.data("repo_state"));
    EXPECT_THAT(raisedMessage<dex::SkipAction>([&] { beginRollback(repo.root()); }), Says("no need to rollback"));
    EXPECT_EQ(readFile(repo.data("repo_state")), before);
  }
}

TEST(RepoStateMachine, LiveOwnerOfTheSameProgramIsBusy) {
  TempRepo repo;
  // Forked from this program, so it runs under the name in kSelf and passes for a live owner.
  LiveChild child;
  struct Row {
    RepoState state;
    const char* cls;
    const char* text;
  };
  const Row rows[] = {
      {RepoState::WRITE, "ServerBusyWrite", "busy doing write action[write]"},
      {RepoState::WRITE_FLUSH, "ServerBusyWrite", "busy doing write action[write-flush]"},
      {RepoState::WRITE_CLEAR, "ServerBusyWrite", "busy doing write action[write-clear]"},
      {RepoState::UNLINK, "ServerBusyUnlink", "busy doing delete action[unlink]"},
      {RepoState::UNLINK_PAUSE, "ServerBusyUnlink", "busy doing delete action[unlink-pause]"},
      {RepoState::UNLINK_FLUSH, "ServerBusyUnlink", "busy doing delete action[unlink-flush]"},
      {RepoState::UPGRADE, "ServerBusyUpgrade", "busy doing upgrade action[upgrade]"},
      {RepoState::UPGRADE_FLUSH, "ServerBusyUpgrade", "busy doing upgrade action[upgrade-flush]"},
      {RepoState::CHECK, "ServerBusyIntegrityCheck", "busy doing integrity check action[check]"},
      {RepoState::UNLINK_FILE_INDEX, "ServerBusyUnlink", "busy doing compact unlink action[unlink-file-index]"},
      {RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL, "ServerBusyUnlink",
       "busy doing compact unlink action[unlink-file-index-flush-clean-local]"},
  };
  const std::string pidText = ", pid[" + std::to_string(child.pid()) + "]";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    putState(repo, row.state, child.pid(), kSelf, false);
    const std::string before = readFile(repo.data("repo_state"));
    // The plus sign turns each lambda into a plain function pointer, which gives the list a single
    // element type. READY is not a valid target for some of these states, yet busy is expected for
    // all of them: the owner is checked before the masks.
    for (auto op : {+[](const tolvkit::Path& t) { checkRepoBusy(t); },
                    +[](const tolvkit::Path& t) { loadAndChangeState(t, RepoState::READY); },
                    +[](const tolvkit::Path& t) { beginRollback(t); }}) {
      try {
        op(repo.root());
        ADD_FAILURE() << "not refused";
      } catch (const dex::ServerBusy& e) {
        // The catch takes the common base class, so the exact class is compared by name.
        EXPECT_EQ(e.getExceptionName(), std::string("tolvkit::exception::DedupEngine::") + row.cls);
        EXPECT_THAT(std::string(e.what()), Says(row.text + pidText));
      }
    }
    EXPECT_EQ(readFile(repo.data("repo_state")), before);
  }
  // The busy rule alone also refuses the state's own owner.
  putState(repo, RepoState::WRITE, kPid, kSelf, false);
  EXPECT_THAT(raisedMessage<dex::ServerBusyWrite>([&] { checkRepoBusy(repo.root()); }),
              Says("busy doing write action[write], pid[" + std::to_string(kPid) + "]"));
  // The state change does let the owner through, since check_last_repo_state returns early for its
  // own pid.
  EXPECT_NO_THROW(loadAndChangeState(repo.root(), RepoState::WRITE_FLUSH));

  // A live pid that runs another program now: its recorded owner is gone.
  putState(repo, RepoState::WRITE, child.pid(), "KorviBackupEngine", false);
  EXPECT_NO_THROW(checkRepoBusy(repo.root()));
  // Not busy does not mean free: the recorded pid is still not the caller's, so an owner-only step
  // needs the rollback that follows.
  EXPECT_THROW(loadAndChangeState(repo.root(), RepoState::WRITE_FLUSH), dex::NeedRollback);
  EXPECT_NO_THROW(beginRollback(repo.root()));

  // An owner that has ended but is not reaped yet (a zombie) no longer runs anything.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it unreaped, so its pid stays in the process
  // table.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  // Makes sure the zombie still counts as alive. Otherwise check_busy would return at that test,
  // and the name lookup after it would go unchecked.
  ASSERT_TRUE(tolvkit::process::isAlive(zombie));
  putState(repo, RepoState::WRITE, zombie, kSelf, false);
  EXPECT_NO_THROW(checkRepoBusy(repo.root()));
  EXPECT_THROW(loadAndChangeState(repo.root(), RepoState::WRITE_FLUSH), dex::NeedRollback);
  ::waitpid(zombie, nullptr, 0);

  // An owned state without a name for a positive pid is refused as a bad parameter.
  putState(repo, RepoState::WRITE, child.pid(), "", false);
  // The empty name is refused before the process is looked at, so it does not matter that the
  // child is alive.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { checkRepoBusy(repo.root()); }),
              Says("bad param:[" + std::to_string(child.pid()) + "], cmd[]"));
}

TEST(RepoStateMachine, InconsistentFilesAreRefusedUnderTheLock) {
  TempRepo repo;
  // This file is READY yet names pid 5, which no function that changes the state may accept.
  writeFile(repo.data("repo_state"), golden("repo_state_ready_with_pid.bin"));
  writeFile(repo.data("repo_lock"), "");
  const std::string text = "ready and pid should > 0 [5] ? rollback should not be true[0]";
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { beginWrite(repo.root()); }), Says(text));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { beginRollback(repo.root()); }), Says(text));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { loadAndChangeState(repo.root(), RepoState::READY); }),
              Says(text));
  // The state is checked before the minor is set, so the value 3 plays no part in this refusal.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { changeToUpgradeFlush(repo.root(), 3); }), Says(text));
  putState(repo, RepoState::READ_ONLY, -1, "", true);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { loadAndChangeState(repo.root(), RepoState::READY); }),
              Says("ready and pid should > 0 [-1] ? rollback should not be true[1]"));
  putState(repo, RepoState::UNLINK, 0, kSelf, false);
  // UNLINK to UNLINK_FLUSH is an allowed step for an owner, so the pid of 0 is the only ground for
  // refusal.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { loadAndChangeState(repo.root(), RepoState::UNLINK_FLUSH); }),
              Says("unknown condition, pid <= 0 [0] ?"));
  // Without the lock file nothing is done.
  std::filesystem::remove(repo.data("repo_lock"));
  // The file still holds the bad pid 0. That the missing lock is reported instead shows that the
  // lock is taken before the state is read.
  EXPECT_THROW(loadAndChangeState(repo.root(), RepoState::UNLINK_FLUSH), ex::FileNotExist);
}

TEST(RepoStateMachine, BeginWriteStartsOnlyFromReady) {
  TempRepo repo;
  putState(repo, RepoState::READY, -1, "", false);
  const auto [found, config] = beginWrite(repo.root());
  EXPECT_EQ(found, RepoState::READY);
  EXPECT_EQ(config.encrypt, EncryptAlgorithm::Encrypted);
  const StateInfo now = load_repo_state(repo.root(), OpenAction::Read);
  EXPECT_EQ(now.state, RepoState::WRITE);
  EXPECT_EQ(now.pid, kPid);
  EXPECT_FALSE(now.rollback);
  // These are the owned states whose masks contain WRITE (0xE, 0x103 and 0x3 all include 2). The
  // step check passes for them, and the explicit test for READY is what refuses.
  for (RepoState owner : {RepoState::WRITE_FLUSH, RepoState::CHECK, RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL}) {
    putOwnedBySelf(repo, owner, false);
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { beginWrite(repo.root()); }),
                Says("repo state should be READY at the beginning of write"));
    EXPECT_EQ(loadRepoState(repo.root()).first, owner);
  }
}

TEST(RepoStateMachine, UpgradeFlushRaisesTheMinorVersion) {
  TempRepo repo;
  writeFile(repo.data("repo_state"), golden("repo_state_v1_1.bin"));
  writeFile(repo.data("repo_lock"), "");
  StateInfo info = load_repo_state(repo.root(), OpenAction::Control);
  // Writes UPGRADE directly, without the step check, which makes this process the owner that may
  // go on to UPGRADE_FLUSH.
  write_repo_state(repo.root(), RepoState::UPGRADE, false, std::move(info.header));

  const std::string before = readFile(repo.data("repo_state"));
  // The file is already at minor 1, so setting 1 again is refused, and the unchanged bytes show
  // that this happens before the write.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { changeToUpgradeFlush(repo.root(), 1); }),
              Says("Invalid minor to set[1][1]"));
  EXPECT_EQ(readFile(repo.data("repo_state")), before);
  EXPECT_EQ(changeToUpgradeFlush(repo.root(), 2), RepoState::UPGRADE);
  EXPECT_EQ(loadRepoState(repo.root()).first, RepoState::UPGRADE_FLUSH);
  EXPECT_EQ(loadRepoConfig(repo.root()).version, (std::pair<uint16_t, uint16_t>{1, 2}));
  // The UUID fills bytes 16 to 31 of the header and has to survive the version change.
  EXPECT_EQ(loadRepoConfig(repo.root()).uuid, std::string(before.data() + 16, 16));
}

TEST(RepoStateMachine, CreateRepoStateIsExclusive) {
  TempRepo repo;
  const std::string uuid = createRepoState(repo.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  EXPECT_EQ(uuid.size(), 16u);
  // Opened for Write because that action refuses older versions, so a new file has to be at the
  // current one.
  const StateInfo info = load_repo_state(repo.root(), OpenAction::Write);
  EXPECT_EQ(info.state, RepoState::READY);
  EXPECT_EQ(info.pid, -1);
  EXPECT_EQ(info.header->getVer(), (std::pair<uint16_t, uint16_t>{1, 2}));
  EXPECT_EQ(info.header->getUUID(), uuid);
  EXPECT_EQ(readFile(repo.data("repo_lock")), "");
  EXPECT_EQ(get_repo_lock_path(repo.root()).posix_str(), repo.data("repo_lock"));

  const std::string before = readFile(repo.data("repo_state"));
  // Asks for other algorithms than the first call did, so an overwrite would show in the bytes.
  EXPECT_THAT(raisedMessage<dex::DedupException>(
                  [&] { createRepoState(repo.root(), CompressAlgorithm::None, EncryptAlgorithm::None); }),
              Says("file [" + repo.data("repo_state") + "] should not exist"));
  EXPECT_EQ(readFile(repo.data("repo_state")), before);

  // A state file without its lock file: the lock is created exclusively too.
  TempRepo other;
  writeFile(other.data("repo_lock"), "held");
  // An existing lock is reported as FileExist, while an existing state file is turned into a
  // DedupException.
  EXPECT_THROW(createRepoState(other.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted), ex::FileExist);
  // The exclusive open fails before O_TRUNC can take effect, so the old content is kept.
  EXPECT_EQ(readFile(other.data("repo_lock")), "held");
}

TEST(RepoStateMachine, AlgorithmsCanBeSetOnce) {
  TempRepo set;
  createRepoState(set.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  EXPECT_THAT(raisedMessage<dex::DedupException>(
                  [&] { updateRepoAlgorithm(set.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted); }),
              Says("invalid workflow, compress algorithm [2]"));

  TempRepo unset;
  createRepoState(unset.root(), CompressAlgorithm::Unset, EncryptAlgorithm::Unset);
  updateRepoAlgorithm(unset.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  EXPECT_EQ(getRepoAlgorithm(unset.root()),
            (std::pair<CompressAlgorithm, EncryptAlgorithm>{CompressAlgorithm::V2, EncryptAlgorithm::Encrypted}));
  EXPECT_EQ(loadRepoState(unset.root()).first, RepoState::READY);
  EXPECT_THROW(updateRepoAlgorithm(unset.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted),
               dex::DedupException);

  // The compress field is unset and passes; the encrypt field holds 1, which is below 2, and stops
  // the call.
  TempRepo half;
  createRepoState(half.root(), CompressAlgorithm::Unset, EncryptAlgorithm::Encrypted);
  EXPECT_THAT(raisedMessage<dex::DedupException>(
                  [&] { updateRepoAlgorithm(half.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted); }),
              Says("invalid workflow, encrypt algorithm [1]"));

  TempRepo busy;
  createRepoState(busy.root(), CompressAlgorithm::Unset, EncryptAlgorithm::Unset);
  beginWrite(busy.root());
  // Both algorithms are unset, so only the state, with WRITE as 2, can be the ground for refusal.
  EXPECT_THAT(raisedMessage<dex::DedupException>(
                  [&] { updateRepoAlgorithm(busy.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted); }),
              Says("invalid workflow, state [2]"));

  TempRepo older;
  writeFile(older.data("repo_state"), golden("repo_state_v1_1.bin"));
  writeFile(older.data("repo_lock"), "");
  // The same version is accepted by changeToUpgradeFlush, which loads with Control; this call
  // loads with Write.
  EXPECT_THROW(updateRepoAlgorithm(older.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted),
               dex::NotSupportOlderVersion);
}

// Two processes race for the writer's role: the lock lets exactly one through and
// the other finds the winner running.
TEST(RepoStateMachine, ExactlyOneOfTwoRacingWritersWins) {
  for (int round = 0; round < 10; ++round) {
    TempRepo repo;
    createRepoState(repo.root(), CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    // One pipe starts both children together, one brings back a byte from each, and one keeps them
    // alive until both bytes have been read.
    int go[2], results[2], release[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t children[2];
    // Taken by reference, so the pids land in the array that the waits and the last check use.
    for (pid_t& child : children) {
      child = ::fork();
      if (child == 0) {
        char c;
        (void)!::read(go[0], &c, 1);
        // Stands for any other outcome. A loser that found the winner already dead would get
        // NeedRollback and report this letter.
        char outcome = 'E';
        try {
          beginWrite(repo.root());
          outcome = 'W';
        } catch (const dex::ServerBusyWrite&) {
          outcome = 'B';
        } catch (...) {}
        (void)!::write(results[1], &outcome, 1);
        (void)!::read(release[0], &c, 1);  // the winner stays alive until both answered
        ::_exit(0);
      }
    }
    (void)!::write(go[1], "gg", 2);
    std::string outcomes(2, '?');
    ASSERT_EQ(::read(results[0], outcomes.data(), 1), 1);
    ASSERT_EQ(::read(results[0], outcomes.data() + 1, 1), 1);
    (void)!::write(release[1], "rr", 2);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], results[0], results[1], release[0], release[1]}) ::close(fd);
    // The answers arrive in either order, so they are sorted before the comparison.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, "BW") << "round " << round;
    const StateInfo info = load_repo_state(repo.root(), OpenAction::Read);
    // The winner exits without going back to READY, so its state and pid are still on file.
    EXPECT_EQ(info.state, RepoState::WRITE);
    EXPECT_TRUE(info.pid == children[0] || info.pid == children[1]);
  }
}

}  // namespace
}  // namespace DedupEngine
