/*
 * Runs EngineState against real repositories in a temporary directory, covering takeover,
 * checkpoint commits, size accounting and recovery after a killed commit. The fixture creates a
 * repository and notes how far its stored size lies from the blocks on disk. Tests then open an
 * engine, stage files into the write area, call completeFlush() and compare what the disk holds.
 * clearWorkingFile() ends a session and brings the repository back to READY; checkAndRollback()
 * does that for a session that was abandoned or killed. The crash tests fork children that kill
 * themselves at a chosen commit step or move, and the parent inspects the remains.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repo_state_machine.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/repository/write_flush.h>
#include <tolvdedup-engine/testing/small_memory_limit.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/workflow/rollback.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// Flags of 0 leave FLAG_SERVICE clear, the bit KorviUpdatingModule tests before it creates an
// agent.
tolvkit::AuthInfo withoutService() {
  tolvkit::AuthInfo auth;
  auth.flags = 0;
  auth.accountId = "acct-1";
  return auth;
}

// A failed stat() of whatever cause counts as absent, and a dangling symlink does too because
// stat() follows links.
bool exists(const tolvkit::Path& path) {
  struct stat st {};
  return ::stat(path.posix_str().c_str(), &st) == 0;
}

// Lists regular files only, so a tree of empty directories gives an empty list. The iterator
// throws if `dir` is missing, and its order is unspecified; the callers compare with a list of one
// name, where order does not matter.
std::vector<std::string> filesBelow(const tolvkit::Path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.posix_str())) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(dir.posix_str()).string());
  }
  return files;
}

class EngineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tolvkit::Path(dir_.file("repo"));
    ASSERT_EQ(::mkdir(root_.posix_str().c_str(), 0755), 0);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::None);
    // Taken last, once createRepository() has left both the files and the stored size in place.
    gap_ = sizeGap();
  }

  // The constructor itself takes the repository from READY to WRITE, so opening again after a
  // session needs clearWorkingFile() or checkAndRollback() first. The null argument is the key
  // wrap, which an encrypting repository insists on.
  std::unique_ptr<EngineState> open() { return std::make_unique<EngineState>(root_, withoutService(), nullptr); }

  tolvkit::Path writeArea() const { return Repository::getRepoWritePath(root_); }
  tolvkit::Path committed(const std::string& name) const { return Repository::getPoolPath(root_).join(name); }

  // A file a stage wrote into the write area, planned onto `name` in the repository's pool.
  FileMoved stage(const std::string& name, const std::string& content,
                  MoveFile::ACTION action = MoveFile::FORCE_RENAME) const {
    // The source exists on disk as soon as stage() returns, while the target appears only when
    // completeFlush() is given the returned move. The default FORCE_RENAME lets a later stage of
    // the same name replace the committed file.
    const tolvkit::Path src = Repository::getPoolWritePath(root_).join(name);
    writeFile(src.posix_str(), content);
    return {src.posix_str(), committed(name).posix_str(), action, true};
  }

  // Writes through the engine's own map and stamps the row with its session id. hasRow() opens the
  // map at the repository path instead, so it tells whether a commit carried the row over.
  void addRow(EngineState& engine, const std::string& path, uint64_t offset = 0) {
    engine.fileMapWrite->insert(tolvkit::Path(path), 0, {}, 1, 0, engine.sessionId, offset, {}, tolvkit::Path(""), 1);
  }

  // get() reports a path without a row by throwing SqlNoRec. Any other exception passes through
  // and fails the test, so an unreadable map is not mistaken for a missing row.
  bool hasRow(const std::string& path) {
    FileMapRead map(getFileMapPath(Repository::getRepoPath(root_)), true);
    try {
      map.get(tolvkit::Path(path));
      return true;
    } catch (const tolvkit::exception::SqlNoRec&) {
      return false;
    }
  }

  // Reads repo_info from disk, so an id handed to commitStream() shows up here only after a flush.
  uint64_t committedId(uint8_t stream) const { return loadRepoInfo(Repository::getRepoPath(root_)).first[stream]; }

  // repo_size less the blocks the repository's files take. Commits account in whole blocks, so
  // this stays what it was when the size was last measured.
  int64_t sizeGap() const {
    int64_t allocated = 0;
    const tolvkit::Path data = Repository::getRepoPath(root_);
    // The loop keeps the iterator itself, which a range-for would hide, because skipping a
    // directory needs disable_recursion_pending() on it. `decltype(it)()` is the end iterator.
    for (auto it = std::filesystem::recursive_directory_iterator(data.posix_str()); it != decltype(it)(); ++it) {
      // The write area and the unlink directory are passed over with all they hold. The call has
      // to come before the loop's ++it, which is what would descend into them.
      if (it->path() == writeArea().posix_str() || it->path() == Repository::getRepoUnlinkPath(root_).posix_str()) {
        it.disable_recursion_pending();
      } else if (it->is_regular_file() && it->path() != Repository::getRepoStatePath(root_).posix_str() &&
                 it->path() != Repository::getRepoSizePath(root_).posix_str()) {
        allocated += static_cast<int64_t>(safeGetFileBlockSize(tolvkit::Path(it->path().string())));
      }
    }
    // Signed, since the files can take more than the stored size says: 40960 stored against 45056
    // allocated gives -4096.
    return static_cast<int64_t>(loadRepoSize(root_).first) - allocated;
  }
  // Compares with the baseline rather than with zero, so a constant difference is accepted and
  // only a drift caused by commits fails.
  void expectSizeKept() const { EXPECT_EQ(sizeGap(), gap_); }

  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
  // Baseline for expectSizeKept(). A test that writes into the repository without going through a
  // commit has to measure it again.
  int64_t gap_ = 0;
};

TEST_F(EngineStateTest, TakeoverMovesReadyToWriteAndRefusesAnyOtherState) {
  loadAndChangeState(root_, RepoState::CHECK);
  EXPECT_THROW(open(), tolvkit::exception::Exception);
  EXPECT_EQ(loadRepoState(root_).first, RepoState::CHECK);
  EXPECT_FALSE(exists(getBackupTempDirPath(root_)));  // nothing after the state change ran
  // The refused takeover left CHECK in place, so the test has to restore READY itself before
  // open() can succeed.
  loadAndChangeState(root_, RepoState::READY);

  auto engine = open();
  EXPECT_EQ(loadRepoState(root_).first, RepoState::WRITE);
  EXPECT_EQ(engine->bucketFlags, 0x05u);
  EXPECT_EQ(engine->memoryLimit.getSampleIndexUsage(), 67108864u);
  EXPECT_EQ(engine->sessionId, 0u);  // the file map holds no session yet
  // The takeover alone puts a file map into the write area, before a row is added or a file is
  // staged.
  EXPECT_EQ(filesBelow(writeArea()), std::vector<std::string>{"file_map.db"});
  EXPECT_TRUE(exists(getBackupTempDirPath(root_)));
}

// The rows carry sessions 7 and 3 in that order, so the expected 8 is the largest plus one;
// counting on from the last inserted row would give 4. The inner scope closes the map before the
// engine opens it.
TEST_F(EngineStateTest, SessionIdFollowsTheLargestOfTheFileMap) {
  {
    FileMapWrite map(getFileMapPath(Repository::getRepoPath(root_)), false);
    map.insert(tolvkit::Path("/a"), 0, {}, 1, 0, 7, 0, {}, tolvkit::Path(""), 1);
    map.insert(tolvkit::Path("/b"), 0, {}, 1, 0, 3, 0, {}, tolvkit::Path(""), 1);
  }
  EXPECT_EQ(open()->sessionId, 8u);
}

TEST_F(EngineStateTest, AnEncryptingRepositoryNeedsAKeyAndCommitsItsRecord) {
  // Lays an encrypting repository over the plain one that SetUp() made, so the inherited open(),
  // which passes no key, must fail.
  createRepository(root_, CompressAlgorithm::None, EncryptAlgorithm::Encrypted);
  EXPECT_NE(raisedMessage<dex::DedupException>([&] { open(); }).find("No crypto key provided"), std::string::npos);
  // Clears up after the failed open, so that the next engine finds the repository READY.
  checkAndRollback(root_);

  const std::string plain(32, 'k');
  const std::string wrapped(512, 'w');
  auto wrap = std::make_unique<CryptoKeyWrap>(NEW_KEY_ID, 0x1234, std::make_unique<CryptoKey>(plain, wrapped));
  EngineState engine(root_, withoutService(), std::move(wrap));
  EXPECT_EQ(engine.bucketFlags, 0x14u);
  // Even a checkpoint without moves writes repo_info, and the key record is read back from there.
  engine.completeFlush({}, false);
  const std::optional<EncryptKeyInfo> record = loadRepoInfo(Repository::getRepoPath(root_)).second;
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->keyId, 0u);
  EXPECT_EQ(record->publicKeyCrc, 0x1234u);
  EXPECT_EQ(record->wrappedKey, wrapped);
  // The local key is not among the values handed in, so the test can check only its length.
  EXPECT_EQ(record->localKey.size(), EncryptKeyInfo::LOCAL_KEY_SIZE);
}

// Each stream is tracked separately: 3 being committed does not stop 4, while a second commit of 3
// in the same checkpoint throws.
TEST_F(EngineStateTest, AStreamCommitsOncePerCheckpoint) {
  auto engine = open();
  engine->commitStream(3, 10);
  EXPECT_NE(raisedMessage<dex::DedupException>([&] { engine->commitStream(3, 10); }).find("Stream[3] commit twice"),
            std::string::npos);
  engine->commitStream(4, 2);
  EXPECT_THROW(engine->commitStream(4, 1), dex::DedupException) << "an id never goes back";
  engine->completeFlush({}, false);
  // Passing 10 again is accepted, so an id equal to the committed one does not count as going
  // back. This call is not flushed; the 10 read below comes from the flush before it.
  engine->commitStream(3, 10);  // the flush forgot the committed streams
  EXPECT_EQ(committedId(3), 10u);
}

TEST_F(EngineStateTest, AnEmptyCheckpointPlansTheEngineFilesInOrderAndLeavesOnlyAnEmptyFileMap) {
  auto engine = open();
  std::list<FileMoved> plan;
  std::vector<RepoState> states;
  // The plan has to be read from inside the commit, because the record lies in the write area and
  // only file_map.db is left there afterwards. The states are sampled at Moves and at Done to show
  // the switch to WRITE_FLUSH and the return to WRITE, which lets the same engine take another
  // checkpoint.
  engine->setCommitHookForTesting([&](CommitStep step) {
    if (step == CommitStep::SizeChange) plan = FileMoveRecordRead::listAll(writeArea());
    if (step == CommitStep::Moves || step == CommitStep::Done) states.push_back(loadRepoState(root_).first);
  });
  engine->completeFlush({}, false);

  const tolvkit::Path data = Repository::getRepoPath(root_);
  std::vector<std::string> tail;
  for (const FileMoved& move : plan) {
    const std::string dst = tolvkit::Path(move.dst).relative(data).posix_str();
    // rfind() with position 0 tests for a prefix. Once an engine file has been put into `tail`, a
    // later Hot/ or Pool/ move fails the check, which is how the order is proved.
    if (dst.rfind("Hot/", 0) == 0 || dst.rfind("Pool/", 0) == 0) {
      EXPECT_TRUE(tail.empty()) << "index and reference moves come first: " << dst;
      continue;
    }
    // Joins target and action number, as in "repo_info:1", so one comparison covers names, actions
    // and order.
    tail.push_back(dst + ":" + std::to_string(move.action));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"sample.index:1", "file_map.db:5", "repo_info:1"}));
  EXPECT_EQ(states, (std::vector<RepoState>{RepoState::WRITE_FLUSH, RepoState::WRITE}));
  EXPECT_EQ(filesBelow(writeArea()), std::vector<std::string>{"file_map.db"});
  expectSizeKept();

  engine->clearWorkingFile();
  EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
  EXPECT_FALSE(exists(writeArea()));
  EXPECT_FALSE(exists(getBackupTempDirPath(root_)));
}

TEST_F(EngineStateTest, SizeStaysMeasuredOverCheckpointsThatAddReplaceRemoveAndPunch) {
  // Two compositions of a past session with records to punch out.
  std::vector<uint64_t> heads;
  // Each writer adds three records, so heads[0] to heads[2] belong to stream 1 and heads[3] to
  // heads[5] to stream 2.
  for (uint8_t stream : {uint8_t{1}, uint8_t{2}}) {
    CompositionWrite writer(Repository::getCompPath(root_), stream, 1);
    for (int record = 0; record < 3; ++record) {
      heads.push_back(writer.start(0));
      Json::Value attributes(Json::objectValue);
      attributes["pad"] = std::string(3000, 'x');
      writer._end(true, attributes);
    }
  }
  // The compositions were written without a commit, so the stored size knows nothing of them. It
  // is measured anew and the baseline is taken again before the engine opens.
  updateRepoSizeByDU(root_);
  gap_ = sizeGap();
  auto engine = open();

  engine->completeFlush({stage("a", std::string(5000, 'a')), stage("b", std::string(100, 'b'))}, false);
  expectSizeKept();
  // The commit must take off the old file as well as add the new one. With 4096-byte blocks, 5000
  // bytes occupy 8192 and 20000 occupy 20480, so the size grows by 12288 and not by 20480.
  engine->completeFlush({stage("a", std::string(20000, 'A'))}, false);  // replaced by a larger file
  expectSizeKept();
  // An unlink has no source; the target names the file to remove.
  engine->completeFlush({{"", committed("b").posix_str(), MoveFile::FORCE_UNLINK, true}}, false);
  expectSizeKept();
  // Three records of one composition and one of another: each directory is measured once.
  const std::vector<std::pair<uint8_t, uint64_t>> punched{{1, heads[0]}, {1, heads[1]}, {1, heads[2]}, {2, heads[3]}};
  for (size_t i = 0; i < punched.size(); ++i) {
    // Each row marks one record of session 1 for deletion by stream and head offset; the next
    // completeFlush() does the punching.
    engine->fileMapWrite->markDeleted(tolvkit::Path("/p" + std::to_string(i)), punched[i].first, 1, punched[i].second);
  }
  // Punching keeps a composition's length, so the measures before and after the moves cancel out in repo_size
  // however often a directory is counted; what the commit adds after its moves shows the count: the committed file
  // map and each punched composition once.
  const tolvkit::Path compDir = Repository::getCompPath(root_);
  const auto compositions =
      static_cast<int64_t>(du(getCompositionDir(compDir, 1, 1)) + du(getCompositionDir(compDir, 2, 1)));
  int64_t beforeMoves = -1;
  // At Sync the temporary size file holds the total before the commit adds what it measures after
  // the moves. Reading it there lets the test isolate that last addition.
  engine->setCommitHookForTesting([&](CommitStep step) {
    if (step == CommitStep::Sync) {
      beforeMoves = static_cast<int64_t>(load_repo_size(get_write_temp_size_path(root_), OpenAction::Read).first);
    }
  });
  engine->completeFlush({stage("c", std::string(7000, 'c'))}, false);
  const auto fileMap = static_cast<int64_t>(safeGetFileBlockSize(getFileMapPath(Repository::getRepoPath(root_))));
  // If stream 1's directory were measured once per punched record, the difference would be too
  // large by twice its du().
  EXPECT_EQ(static_cast<int64_t>(loadRepoSize(root_).first) - beforeMoves, fileMap + compositions);
  expectSizeKept();
  EXPECT_EQ(readFile(committed("a").posix_str()), std::string(20000, 'A'));
  EXPECT_FALSE(exists(committed("b")));
}

// Covers both mismatches between plan and write area: a file no move names, and a move whose
// source is not there. Both must fail while the state is still WRITE, since that is what lets
// checkAndRollback() undo the session.
TEST_F(EngineStateTest, AStrayOrMissingFileStopsTheCommitBeforeTheSwitch) {
  auto engine = open();
  const auto sizeBefore = loadRepoSize(root_);
  const tolvkit::Path stray = Repository::getPoolWritePath(root_).join("stray");
  writeFile(stray.posix_str(), "left behind");
  const std::string strayError = raisedMessage<dex::DedupException>([&] { engine->completeFlush({}, false); });
  EXPECT_NE(strayError.find("file [" + stray.posix_str() + "] should not exist"), std::string::npos) << strayError;
  EXPECT_EQ(loadRepoState(root_).first, RepoState::WRITE);
  // The commit stopped before it wrote its temporary size, so the stored size is untouched too.
  EXPECT_FALSE(exists(get_write_temp_size_path(root_)));
  EXPECT_EQ(loadRepoSize(root_), sizeBefore);

  checkAndRollback(root_);  // a write that never switched is undone
  EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
  // The new engine is constructed before the assignment destroys the old one, so for a moment both
  // objects exist.
  engine = open();
  // Built by hand because stage() would create the source file.
  const FileMoved missing{Repository::getPoolWritePath(root_).join("gone").posix_str(), committed("gone").posix_str(),
                          MoveFile::SAFE_RENAME, true};
  const std::string missingError = raisedMessage<dex::DedupException>([&] { engine->completeFlush({missing}, false); });
  EXPECT_NE(missingError.find("file [" + missing.src + "] (1) should not exist"), std::string::npos) << missingError;
  EXPECT_EQ(loadRepoState(root_).first, RepoState::WRITE);
}

// Right after the takeover the state is WRITE, whereas moves run under WRITE_FLUSH. Calling
// writeFlush() directly shows that it checks this itself, before it touches the first file.
TEST_F(EngineStateTest, WriteFlushOutsideItsStateMovesNothing) {
  auto engine = open();
  const FileMoved move = stage("x", "x");
  EXPECT_NE(raisedMessage<dex::DedupException>([&] {
              writeFlush(root_, {move}, {}, false, false, RepoState::WRITE, false);
            }).find("invalid state for writeFlush()"),
            std::string::npos);
  EXPECT_TRUE(exists(tolvkit::Path(move.src)));
  EXPECT_FALSE(exists(tolvkit::Path(move.dst)));
}

// Where a commit process dies: before a step of the commit, or before a move (then after all).
struct CrashPoint {
  // A field left at its default matches no hook call, so a point kills at one place only: {3, -1}
  // dies at step 3 and {0, 2} before move 2.
  int step = 0;   // CommitStep, or 0
  int move = -1;  // move index, or -1
  std::string name() const { return step ? "step " + std::to_string(step) : "move " + std::to_string(move); }
};

// Commit ids at group starts: a rollback has no bucket metadata to cut for them.
constexpr uint64_t kFirstCommit = 1024;
// Larger than the first id, because a stream's id may not go back.
constexpr uint64_t kSecondCommit = 2048;

// Adds child processes that die inside a commit. Its open() hides the base's rather than
// overriding it, so the helpers and tests of this class get the small memory limit.
class CommitCrashTest : public EngineStateTest {
 protected:
  // The crash cases open an engine for every step and move: the product's tables would take most of their time.
  std::unique_ptr<EngineState> open() {
    return std::make_unique<EngineState>(root_, withoutService(), nullptr, testing::smallMemoryLimit());
  }
  // The checkpoint every crash must keep: a write session that committed and ended.
  void commitFirst() {
    // Ending with clearWorkingFile() leaves the repository READY, so that a child can take it
    // over.
    auto engine = open();
    addRow(*engine, "/first");
    engine->commitStream(0, kFirstCommit);
    engine->completeFlush({stage("first", first_)}, false);
    engine->clearWorkingFile();
  }

  // A child that takes the repository over and runs `second`, which must kill it.
  pid_t startChild(const std::function<void(EngineState&)>& second) {
    // The child leaves through _exit(), which skips destructors; otherwise its copy of dir_ would
    // delete the directory the parent still uses. Exit code 3 means an exception and 0 that the
    // work ran to its end, and expectKilled() rejects both.
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        auto engine = open();
        second(*engine);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    return child;
  }

  // The second checkpoint, killed at `point`.
  pid_t startCrashingAt(const CrashPoint& point) {
    return startChild([this, point](EngineState& engine) {
      addRow(engine, "/second");
      engine.commitStream(0, kSecondCommit);
      engine.setCommitHookForTesting([&](CommitStep step) {
        // SIGKILL cannot be caught, so no destructor or handler gets to tidy up and the disk stays
        // as the commit left it.
        if (static_cast<int>(step) == point.step) ::raise(SIGKILL);
      });
      engine.setMoveHookForTesting([&](size_t index) {
        if (static_cast<int>(index) == point.move) ::raise(SIGKILL);
      });
      // One new file and one replacement, along with a row and a commit id, give the parent four
      // separate traces of whether this checkpoint took effect.
      engine.completeFlush({stage("second", second_), stage("first", replaced_)}, false);
    });
  }

  // ASSERT_* returns from this helper only, so callers look at HasFatalFailure() before they go
  // on.
  static void expectKilled(pid_t child, const std::string& label) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << label << " never reached";
  }

  const std::string first_ = std::string(9000, '1');
  const std::string second_ = std::string(4000, '2');
  // Differs from first_ in length as well as content: with 4096-byte blocks the file shrinks from
  // 12288 to 8192, so a wrong size adjustment shows.
  const std::string replaced_ = std::string(6000, 'R');
};

TEST_F(CommitCrashTest, EveryCheckpointIsWhollyInOrWhollyOutAfterTheRollback) {
  std::vector<CrashPoint> points;
  // Relies on the steps from HotIndexes to Done being numbered without gaps, since expectKilled()
  // fails for a step that is not reached.
  for (int step = static_cast<int>(CommitStep::HotIndexes); step <= static_cast<int>(CommitStep::Done); ++step) {
    points.push_back({step, -1});
  }
  for (int move = 0; move <= 5; ++move) points.push_back({0, move});

  // One copy of the committed repository per crash point; a few children run side by side (each
  // holds a full-size sample index).
  commitFirst();
  // Kept aside because root_ is redirected to each copy below; the helpers and the forked children
  // all work on root_.
  const tolvkit::Path committedRepo = root_;
  constexpr size_t kSideBySide = 4;
  std::set<bool> reopened;
  // Ten points, for example, would run as 0-3, 4-7 and 8-9. A batch is reaped in full before the
  // next one starts.
  for (size_t batch = 0; batch < points.size(); batch += kSideBySide) {
    const size_t end = std::min(points.size(), batch + kSideBySide);
    std::vector<pid_t> children;
    for (size_t i = batch; i < end; ++i) {
      root_ = tolvkit::Path(dir_.file("repo-" + std::to_string(i)));
      std::filesystem::copy(committedRepo.posix_str(), root_.posix_str(), std::filesystem::copy_options::recursive);
      children.push_back(startCrashingAt(points[i]));
    }
    for (size_t i = batch; i < end; ++i) {
      SCOPED_TRACE(points[i].name());
      // The loop above left root_ at the last copy of the batch, so it is set again for each
      // child.
      root_ = tolvkit::Path(dir_.file("repo-" + std::to_string(i)));
      expectKilled(children[i - batch], points[i].name());
      if (HasFatalFailure()) return;
      checkAndRollback(root_);
      ASSERT_EQ(loadRepoState(root_).first, RepoState::READY);
      EXPECT_FALSE(exists(writeArea()));
      EXPECT_TRUE(hasRow("/first"));
      // One file decides which outcome is expected; the other file, the row and the commit id must
      // then agree with it, so a half-applied checkpoint fails.
      const bool in = exists(committed("second"));
      EXPECT_EQ(readFile(committed("first").posix_str()), in ? replaced_ : first_);
      if (in) {
        EXPECT_EQ(readFile(committed("second").posix_str()), second_);
      }
      EXPECT_EQ(hasRow("/second"), in);
      EXPECT_EQ(committedId(0), in ? kSecondCommit : kFirstCommit);
      expectSizeKept();
      // insert() reports false for an outcome already seen, so the reopening below runs once for
      // each outcome.
      if (!reopened.insert(in).second) continue;
      auto engine = open();  // taken over again, it commits
      // 3072 lies above both possible committed ids, so it is accepted whichever way the crash
      // went.
      engine->commitStream(0, kSecondCommit + 1024);
      engine->completeFlush({}, false);
      engine->clearWorkingFile();
      EXPECT_EQ(committedId(0), kSecondCommit + 1024);
    }
  }
  EXPECT_EQ(reopened, (std::set<bool>{false, true})) << "both outcomes are reached";
}

TEST_F(CommitCrashTest, AWriteFlushWithoutItsMoveRecordIsRolledBack) {
  commitFirst();
  expectKilled(startChild([this](EngineState& engine) {
                 engine.setCommitHookForTesting([&](CommitStep step) {
                   if (step == CommitStep::Moves) ::raise(SIGKILL);
                 });
                 engine.completeFlush({stage("second", second_)}, false);
               }),
               "the moves");
  if (HasFatalFailure()) return;
  // Makes sure the kill came after the switch; in plain WRITE the test would only repeat the
  // ordinary rollback.
  ASSERT_EQ(loadRepoState(root_).first, RepoState::WRITE_FLUSH);
  // Takes away the list of moves the rollback could have finished, so it has to go back to the
  // first checkpoint.
  FileMoveRecordWrite::removeRecordFile(writeArea());

  checkAndRollback(root_);
  EXPECT_EQ(loadRepoState(root_).first, RepoState::READY);
  EXPECT_EQ(readFile(committed("first").posix_str()), first_);
  EXPECT_FALSE(exists(committed("second")));
  EXPECT_EQ(committedId(0), kFirstCommit);
}

}  // namespace
}  // namespace DedupEngine
