/*
 * Runs the workflow program as a child process and talks to it over two pipes. The child side
 * calls connectHandler, which creates a progress record and sends the action key and the record's
 * key; the parent's constructor checks the first and opens the record named by the second. The
 * parent then sends the run tag with launch, sends further commands as tagged frames, and learns
 * of the child's end by polling. A poll is also what stores the exit status, so callers must poll,
 * for instance through getProgress, before checkExitStatus can judge the result.
 */
#include <tolvdedup-engine/workflow/handler.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/process/scoped_sig_action.h>
#include <tolvkit/process/sub_process.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>
#include <tolvdedup-engine/util/prog_stack.h>
#include <tolvdedup-engine/util/progress.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

namespace {

constexpr char kRunTag[4] = {'R', 'u', 'n', '!'};
constexpr char kDeleteBeginTag[4] = {'D', 'B', 'e', 'g'};
constexpr char kDeleteFileTag[4] = {'D', 'F', 'i', 'l'};
constexpr char kDeleteFolderTag[4] = {'D', 'F', 'o', 'l'};
constexpr char kDeleteEndTag[4] = {'D', 'E', 'n', 'd'};
// Stays in place when a signal other than SIGTERM ended the child or its end was seen elsewhere;
// checkExitStatus then raises the general DedupException.
constexpr uint8_t kStatusUnseen = 1;
// Equals exit code 2, which checkExitStatus maps to Canceled, so an end by SIGTERM and a child's
// own exit with 2 look alike.
constexpr uint8_t kStatusCanceled = 2;

// Parent and child each build this name, so both must use the same format: pid 4711 with key
// 1700000000 gives 4711-1700000000.prog.
std::string progressRecordName(unsigned pid, uint64_t key) {
  return std::to_string(pid) + "-" + std::to_string(key) + ".prog";
}

// A path the engine hands over for deletion must stay below the repository root.
void checkRelativePath(const tolvkit::Path& path, const char* absoluteMessage) {
  const std::string& text = path.posix_str();
  if (path.isAbsPath()) TOLV_THROW(ex::InvalidArgument, "%s[%s]", absoluteMessage, text.c_str());
  if (!isPlainPath(text)) TOLV_THROW(ex::InvalidArgument, "Invalid path to delete[%s]", text.c_str());
}

}  // namespace

std::string getActionKey(Action action) {
  switch (action) {
    case Action::Unlink: return "Unlink";
    case Action::IntegrityCheck: return "IntegrityCheck";
  }
  // A value outside the enum gives an empty key, which the Handler constructor refuses.
  return "";
}

ProgStack connectHandler(Action action) {
  const std::string key = getActionKey(action);
  const uint64_t progressKey = static_cast<uint64_t>(::time(nullptr));
  // The record must exist before the keys go out: the parent opens it right after reading them and
  // takes a missing record for a lost child.
  auto record = std::make_shared<Progress>(progressRecordName(static_cast<unsigned>(::getpid()), progressKey),
                                           ProgAct::CreateNew);
  tolvkit::os::writeAdv(STDOUT_FILENO, key.data(), key.size());
  tolvkit::os::writeAdv(STDOUT_FILENO, &progressKey, sizeof(progressKey));
  return ProgStack(std::move(record));
}

struct Handler::Impl {
  // Declared first so that it is restored last, after the child is gone.
  tolvkit::process::ScopedSigAction brokenPipe{{SIGPIPE}, [](int) {}};
  // Written by the polling thread only; atomic so a reader on another thread sees whole values.
  std::atomic<bool> running{false};
  std::atomic<uint8_t> exitStatus{kStatusUnseen};
  tolvkit::process::SubProcess child;
  int writeFd = -1;
  int readFd = -1;
  uint32_t lastStage = 0;
  float lastPercent = 0.0f;
  std::unique_ptr<Progress> progress;

  Impl(const tolvkit::Path& program, std::vector<std::string> arguments) : child(program, std::move(arguments)) {}

  std::string getCommand() const {
    std::string text;
    for (const auto& word : child.getCommandLine()) text += word + " ";
    return text;
  }

  // Reaps this run's own child only, never another child of the process.
  void pollChild() {
    if (!running) return;
    int status = 0;
    try {
      // The zero timeout makes this a look, not a wait; TimedOutException means the child still
      // runs.
      status = child.wait(0);
    } catch (const tolvkit::process::TimedOutException&) {
      return;
    } catch (const std::exception&) {
      running = false;  // no such child any more: its end was seen elsewhere, status unknown
      return;
    }
    if (WIFEXITED(status)) {
      exitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
      exitStatus = kStatusCanceled;
    }
    running = false;
  }

  // Polls first, so a child that has ended gives Disconnect here. If it ends between the poll and
  // the write, the SIGPIPE handler above keeps the signal from ending this process.
  void requireRunning() {
    pollChild();
    if (!running) TOLV_THROW(ex::Disconnect, "child process not found");
  }
};

Handler::Handler(const tolvkit::Path& program, std::vector<std::string> arguments, const std::string& key)
    : impl_(std::make_unique<Impl>(program, std::move(arguments))) {
  Impl& d = *impl_;
  // Set before pipe(), so that the child starts with this process's environment.
  d.child.keepEnv(true);
  std::tie(d.writeFd, d.readFd) = d.child.pipe(true, true);
  d.running = true;

  std::string received(key.size(), '\0');
  const size_t got = tolvkit::os::readAdv(d.readFd, received.data(), received.size());
  // Cut to what was read, so a short answer fails the comparison and the message shows just what
  // came.
  received.resize(got);
  if (key.empty() || received != key) {
    TOLV_THROW(dex::FailedConnect, "Invalid connection string[%s]", received.c_str());
  }
  uint64_t progressKey = 0;
  tolvkit::os::readAdv(d.readFd, &progressKey, sizeof(progressKey));
  // Zero stands for no record: the handler still works, but getProgress stays at stage 0 and 0
  // percent.
  if (progressKey == 0) return;
  const int pid = d.child.getChildPid();
  if (pid <= 1) TOLV_THROW(ex::Disconnect, "child process not found");
  const std::string name = progressRecordName(static_cast<unsigned>(pid), progressKey);
  try {
    d.progress = std::make_unique<Progress>(name, ProgAct::Read);
  } catch (const ex::FileNotExist&) {
    TOLV_THROW(ex::Disconnect, "child process not found. prog_key [%s]", name.c_str());
  }
}

Handler::~Handler() = default;

void Handler::launch() { pipeWrite(kRunTag, sizeof(kRunTag)); }

void Handler::pipeWrite(const void* bytes, size_t length) {
  impl_->requireRunning();
  tolvkit::os::writeAdv(impl_->writeFd, bytes, length);
}

size_t Handler::pipeRead(void* buffer, size_t length) {
  impl_->requireRunning();
  return tolvkit::os::readAdv(impl_->readFd, buffer, length);
}

HandlerProgress Handler::getProgress() {
  Impl& d = *impl_;
  // Polled before the record is read, so when this call reports the end, the position belongs to
  // the ended child. An invalid snapshot leaves the last good position in place.
  d.pollChild();
  if (d.progress) {
    const ProgressSnapshot snapshot = d.progress->get();
    if (snapshot.valid) {
      d.lastStage = snapshot.stage;
      d.lastPercent = snapshot.percent;
    }
  }
  return {d.running, d.lastStage, d.lastPercent};
}

void Handler::cancel() {
  try {
    impl_->child.killChild();
  } catch (const ex::Disconnect&) {}
  impl_->writeFd = -1;
  impl_->readFd = -1;
  // This poll does not wait, so running can stay true until a later call sees the end.
  impl_->pollChild();
}

uint8_t Handler::getExitStatus() const { return impl_->exitStatus; }

// Does not poll: until an end has been seen the status is 1 and takes the default case. The
// message is the command line with a space after each word.
void Handler::checkExitStatus() const {
  const std::string command = impl_->getCommand();
  const char* text = command.c_str();
  switch (impl_->exitStatus.load()) {
    case 0: return;
    case 2: TOLV_THROW(dex::Canceled, "%s", text);
    case 3: TOLV_THROW(ex::NoPerm, "%s", text);
    case 4: TOLV_THROW(ex::NoSpace, "%s", text);
    case 5: TOLV_THROW(ex::NoQuota, "%s", text);
    case 6: TOLV_THROW(ex::DataCorrupt, "%s", text);
    case 7: TOLV_THROW(dex::NotSupportOlderVersion, "%s", text);
    case 8: TOLV_THROW(dex::NotSupportNewerVersion, "%s", text);
    case 9: TOLV_THROW(dex::ServerBusy, "%s", text);
    case 10: TOLV_THROW(dex::ServerBusyWrite, "%s", text);
    case 11: TOLV_THROW(dex::ServerBusyUnlink, "%s", text);
    case 12: TOLV_THROW(dex::ServerBusyUpgrade, "%s", text);
    case 13: TOLV_THROW(dex::ServerBusyIntegrityCheck, "%s", text);
    default: TOLV_THROW(dex::DedupException, "%s", text);
  }
}

tolvkit::Path Handler::getActionExePath() { return tolvkit::Path::exePath().dirname().join("workflow"); }

UnlinkHandler::UnlinkHandler(const tolvkit::Path& root, bool flag)
    : Handler(getActionExePath(), {flag ? "-d" : "-D", "-r", root.posix_str()}, getActionKey(Action::Unlink)) {}

UnlinkHandler::~UnlinkHandler() = default;

void UnlinkHandler::deleteBegin() { pipeWrite(kDeleteBeginTag, sizeof(kDeleteBeginTag)); }

// The frame is the tag, the length as four bytes in native order and the path without a
// terminator: "abc" takes 4 + 4 + 3 = 11 bytes. The path is checked before anything is written, so
// a refused one leaves the command stream untouched.
void UnlinkHandler::deleteFile(const tolvkit::Path& path) {
  checkRelativePath(path, "Invalid absolute path to delete");
  const std::string& text = path.posix_str();
  const uint32_t length = static_cast<uint32_t>(text.size());
  std::string frame(kDeleteFileTag, sizeof(kDeleteFileTag));
  frame.append(reinterpret_cast<const char*>(&length), sizeof(length));
  frame += text;
  pipeWrite(frame.data(), frame.size());
}

void UnlinkHandler::deleteFolder(const tolvkit::Path& path) {
  checkRelativePath(path, "Invalid absolute folder to delete");
  const std::string& text = path.posix_str();
  const uint32_t length = static_cast<uint32_t>(text.size());
  std::string frame(kDeleteFolderTag, sizeof(kDeleteFolderTag));
  frame.append(reinterpret_cast<const char*>(&length), sizeof(length));
  frame += text;
  pipeWrite(frame.data(), frame.size());
}

void UnlinkHandler::deleteEnd() { pipeWrite(kDeleteEndTag, sizeof(kDeleteEndTag)); }

UnlinkRollbackHandler::UnlinkRollbackHandler(const tolvkit::Path& root)
    : Handler(getActionExePath(), {"-D", "-r", root.posix_str(), "-R"}, getActionKey(Action::Unlink)) {}

UnlinkRollbackHandler::~UnlinkRollbackHandler() = default;

}  // namespace DedupEngine
