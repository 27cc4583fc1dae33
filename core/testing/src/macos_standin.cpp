#include <tolvkit/testing/macos_standin.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

#include <tolvkit/os/private_lock.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/installed_tree.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>

namespace tolvkit::testing {

namespace {

// The stand-in programs and the macOS paths where the daemon may also name them.
const char* const kProgramsAt[][2] = {
    {"diskutil", "/usr/sbin/diskutil"},
    {"mount", "/sbin/mount"},
    {"hfs.util", "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util"},
    {"bputil", "/usr/bin/bputil"},
    {"dseditgroup", "/usr/sbin/dseditgroup"},
    {"fdesetup", "/usr/bin/fdesetup"},
    {"log", "/usr/bin/log"},
    {"fsck_apfs", "/sbin/fsck_apfs"},
    {"asr", "/usr/sbin/asr"},
    {"kextload", "/sbin/kextload"},
    {"kextunload", "/sbin/kextunload"},
    {"kextstat", "/usr/sbin/kextstat"},
    {"osascript", "/usr/bin/osascript"},
};

Json::Value parse(const std::string& text, const std::string& what) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) throw std::runtime_error(what + ": " + errors);
  return value;
}

// A kept folder's world folder.
std::string keptWorldDir(const std::string& keptFolder) { return keptFolder + "/world"; }

// How long the world's lock is waited for before the helper fails naming its holder.
constexpr std::chrono::seconds kWorldLockBound(30);

// Makes the world's lock file where none is: root's alone, as the stand-in programs keep it.
void makeWorldLock(const std::string& dir) {
  const int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot make the stand-in world's lock in " + dir);
  ::close(fd);
}

// flock on the world's lock file for the scope, as the stand-in programs take it: a file others could once open is
// given up for a private one, and a holder that keeps it past the bound fails the helper with its name.
class WorldLock {
 public:
  explicit WorldLock(const std::string& dir) {
    try {
      lock_ = tolvkit::os::lockPrivately(tolvkit::Path(dir + "/lock"), LOCK_EX, kWorldLockBound);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot lock the stand-in world in " + dir + ": " + e.what());
    }
  }

 private:
  std::unique_ptr<tolvkit::ScopedFlock> lock_;
};

// The stand-in's programs as the install rules lay them out, in a folder every user may enter: the console user's
// session runs them, and the checkout, or TMPDIR, may lie below a folder only its owner enters. Nobody, whom no
// group lets in, proves the copy every user's. A forked child that exits through the C library leaves the folder to
// the process that staged it.
class StagedTools {
 public:
  StagedTools() : owner_(::getpid()) {
    if (::chmod(folder_->path().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot open " + folder_->path() + " to every user");
    }
    installComponents(folder_->path(), {"macos-standin"});
    const std::string refused =
        ::geteuid() == 0 ? refusalToUser(kNobodyId, kNobodyId, folder_->path(), Reach::kWholeTree) : "";
    if (!refused.empty()) throw std::runtime_error("the stand-in's programs staged for every user are not: " + refused);
  }
  ~StagedTools() {
    if (::getpid() != owner_) static_cast<void>(folder_.release());
  }
  StagedTools(const StagedTools&) = delete;
  StagedTools& operator=(const StagedTools&) = delete;

  std::string binDir() const { return folder_->file("bin"); }

 private:
  const pid_t owner_;
  std::unique_ptr<TempDir> folder_ = std::make_unique<TempDir>(folderEveryUserEnters());
};

// The call logs of a world folder: root's tools' (calls.jsonl) and each user's session's (calls.UID.jsonl), by name.
std::vector<std::string> callLogs(const std::string& dir) {
  static const std::regex kCallLog(R"(calls(\.[0-9]+)?\.jsonl)");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, kCallLog)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The counts of the runs whose call is not in their log, one byte of the file's size each (standin/world.py).
const char* const kRootsUnlogged = "calls.unlogged";
const char* const kOthersUnlogged = "calls.others.unlogged";

// The size of the count `name` in `dir`, 0 for none; never opened: a user appends to the others' count.
off_t unloggedCount(const std::string& dir, const char* name) {
  struct stat st {};
  return ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Whose runs a call log holds, by its name: root's calls.jsonl, user UID's calls.UID.jsonl (what a user writes into
// their log is theirs, whatever uid its lines name).
unsigned ownerOfCallLog(const std::string& name) {
  return name == "calls.jsonl" ? 0u : static_cast<unsigned>(std::stoul(name.substr(std::strlen("calls."))));
}

// How much of one call log is read: a user may grow theirs to any size.
constexpr size_t kCallLogBound = 32 << 20;

// The whole lines of the call log at `path` from byte `from` on (from its start when it has shrunk below that), at
// most kCallLogBound bytes; "" for one that is no regular file or cannot be opened without waiting (a lease its owner
// holds on it).
std::string readCallLog(const std::string& path, off_t from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size < from) from = 0;
    text.resize(std::min<off_t>(st.st_size - from, kCallLogBound));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  // A line cut by the bound or still being written is no call yet.
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return text;
}

}  // namespace

std::string MacosStandin::binDir() {
  static const StagedTools staged;
  return staged.binDir();
}

MacosStandin::MacosStandin(const std::string& world) : MacosStandin(world, "") {}

MacosStandin::MacosStandin(const std::string& world, const std::string& keptFolder)
    : root_(keptFolder.empty() ? dir_.file("root") : keptFolder + "/root"),
      worldDir_(keptFolder.empty() ? dir_.file("world") : keptWorldDir(keptFolder)),
      kept_(!keptFolder.empty()) {
  namespace fs = std::filesystem;
  fs::create_directories(root_);
  fs::create_directories(worldDir_);
  resumed_ = kept_ && fs::exists(worldDir_ + "/world.json");
  if (!resumed_) {
    fs::copy_file(std::string(KORVI_MACOS_STANDIN_DIR) + "/worlds/" + world + ".json", worldDir_ + "/world.json",
                  fs::copy_options::overwrite_existing);
  }
  backed_ = resumed_;
  makeWorldLock(worldDir_);
  // Root's call log made afresh, root's alone whatever a kept world's earlier run left at the name (once a console
  // user's); the console users' logs count from what they hold now on (clearCalls).
  std::filesystem::remove(worldDir_ + "/calls.jsonl");
  writeFile(worldDir_ + "/calls.jsonl", "");
  // So are the counts of the runs whose call could not be logged: root's, and the one every other user appends to.
  std::filesystem::remove(worldDir_ + "/" + kRootsUnlogged);
  std::filesystem::remove(worldDir_ + "/" + kOthersUnlogged);
  writeFile(worldDir_ + "/" + kOthersUnlogged, "");
  std::filesystem::permissions(worldDir_ + "/" + kOthersUnlogged, fs::perms::owner_read | fs::perms::owner_write |
                                                                      fs::perms::group_write | fs::perms::others_write);
  clearCalls();
  for (const auto& [program, macPath] : kProgramsAt) {
    const fs::path at = fs::path(root_) / (macPath + 1);
    fs::create_directories(at.parent_path());
    std::error_code absent;
    fs::remove(at, absent);  // a kept root's link may name another checkout's program
    fs::create_symlink(binDir() + "/" + program, at);
  }
  const char* path = std::getenv("PATH");
  path_ = std::make_unique<ScopedEnv>("PATH", binDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  platformRoot_ = std::make_unique<ScopedEnv>("KORVI_PLATFORM_ROOT", root_);
  worldEnv_ = std::make_unique<ScopedEnv>("KORVI_MACOS_WORLD", worldDir_);
  // An earlier object killed before its release left a record of what its run had attached, mounted and loaded.
  if (resumed_) admin({"restart"});
}

bool MacosStandin::holdsLoopDevices() const {
  try {
    for (const Json::Value& disk : world()["disks"]) {
      if (disk.isMember("loop")) return true;
    }
  } catch (const std::exception&) {}
  return false;
}

MacosStandin::~MacosStandin() {
  // Mounts below the temporary folder must go before the folder is removed, and loop devices
  // over attached images with it.
  if (backed_ || holdsLoopDevices()) {
    try {
      release();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "MacosStandin: %s\n", e.what());
      ++releaseFailures();
    }
  }
}

std::atomic<unsigned>& MacosStandin::releaseFailures() {
  static std::atomic<unsigned> failures{0};
  return failures;
}

unsigned MacosStandin::failedReleases() { return releaseFailures(); }

void MacosStandin::release() {
  if (kept_) {
    admin({"release", "keep"});
  } else {
    admin({"release"});
  }
}

namespace {

struct AdminRun {
  int status = 0;
  std::string output;
  std::string errors;  // without its last line ends
};

// Runs the staged admin.py with `args` in this process's environment, the world folder `worldDir` where one is
// given; its output goes through files in `scratch`.
AdminRun runAdmin(const std::vector<std::string>& args, const std::string& worldDir, const TempDir& scratch) {
  // The staged copy, as the world's programs: each knows its own programs apart from the system's tools.
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::filesystem::path(MacosStandin::binDir()).parent_path().string() + "/standin/admin.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  tolvkit::process::SubProcess process(argv);
  process.keepEnv(true);
  if (!worldDir.empty()) process.setEnv("KORVI_MACOS_WORLD", worldDir);
  const std::string output = scratch.file("admin.out");
  const std::string errors = scratch.file("admin.err");
  writeFile(output, "");
  writeFile(errors, "");
  process.setStdOutput(output, 0);
  process.setStdError(errors, 0);
  AdminRun run;
  run.status = process.call();
  run.output = readFile(output);
  run.errors = readFile(errors);
  while (!run.errors.empty() && run.errors.back() == '\n') run.errors.pop_back();
  return run;
}

// Raises for an admin step that failed: Held for exit 75, a holder that may let go.
void raiseUnlessDone(const AdminRun& run, const std::string& step) {
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return;
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 75) {
    throw MacosStandin::Held("stand-in admin " + step + " failed: " + run.errors);
  }
  throw std::runtime_error("stand-in admin " + step + " failed: " + run.errors);
}

// The rules the reconcile step applied, from admin.py's lines "reconcile RULE SUBJECT".
std::vector<std::string> appliedRules(const std::string& output) {
  std::vector<std::string> applied;
  std::istringstream lines(output);
  const std::string rule = "reconcile ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(rule, 0) == 0) applied.push_back(line.substr(rule.size()));
  }
  return applied;
}

}  // namespace

void MacosStandin::admin(const std::vector<std::string>& args) {
  const AdminRun run = runAdmin(args, "", dir_);
  reconciled_ = appliedRules(run.output);
  raiseUnlessDone(run, args[0]);
}

namespace {

// admin.py `verb` on a kept folder's world, the folder held alone by the caller: its output, raising as
// raiseUnlessDone does; nothing when the folder holds no world.
std::optional<std::string> runOnKept(const std::string& keptFolder, const std::string& verb) {
  const std::string world = keptWorldDir(keptFolder);
  if (!std::filesystem::exists(world + "/world.json")) return std::nullopt;
  const TempDir scratch;
  const AdminRun run = runAdmin({verb}, world, scratch);
  raiseUnlessDone(run, verb);
  return run.output;
}

}  // namespace

std::vector<std::string> MacosStandin::endKept(const std::string& keptFolder) {
  const std::optional<std::string> output = runOnKept(keptFolder, "restart");
  return output ? appliedRules(*output) : std::vector<std::string>{};
}

std::vector<std::string> MacosStandin::keptLeftovers(const std::string& keptFolder) {
  std::vector<std::string> left;
  std::istringstream lines(runOnKept(keptFolder, "leftovers").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) left.push_back(line);
  }
  return left;
}

void MacosStandin::setConsoleUser(unsigned uid, unsigned gid) {
  namespace fs = std::filesystem;
  const std::string refused =
      uid != 0 ? refusalToUser(uid, gid, fs::path(binDir()).parent_path().string(), Reach::kWholeTree) : "";
  if (!refused.empty()) throw std::runtime_error("the console user cannot run the stand-in's programs: " + refused);
  admin({"console", std::to_string(uid), std::to_string(gid)});
  std::vector<std::string> folders = {worldDir_, root_};
  if (!kept_) folders.push_back(dir_.path());
  for (const std::string& folder : folders) fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
}

std::string MacosStandin::realBytesUnavailable() { return unmetNeeds({Need::kRoot, Need::kLoopDevices, Need::kBtrfs}); }

void MacosStandin::backContainer(const std::string& reference, unsigned sizeMiB) {
  backed_ = true;
  admin({"back", reference, std::to_string(sizeMiB)});
}

void MacosStandin::addSnapshot(const std::string& volume, const std::string& name, const std::string& uuid) {
  admin({"snapshot", volume, name, uuid});
}

Json::Value MacosStandin::world() const {
  WorldLock lock(worldDir_);
  return parse(readFile(worldDir_ + "/world.json"), "world.json");
}

void MacosStandin::setWorld(const Json::Value& world) {
  WorldLock lock(worldDir_);
  writeWorldLocked(world);
}

void MacosStandin::editWorld(const std::function<void(Json::Value&)>& change) {
  WorldLock lock(worldDir_);
  Json::Value world = parse(readFile(worldDir_ + "/world.json"), "world.json");
  change(world);
  writeWorldLocked(world);
}

void MacosStandin::writeWorldLocked(const Json::Value& world) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = " ";
  const std::string tmp = worldDir_ + "/world.json.tmp";
  writeFile(tmp, Json::writeString(builder, world));
  // Readable by the console user's tools, whatever this program's umask.
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  if (std::rename(tmp.c_str(), (worldDir_ + "/world.json").c_str()) != 0) {
    throw std::runtime_error("cannot replace the stand-in world");
  }
}

void MacosStandin::addFault(const std::string& program, const std::vector<std::string>& args, int exitCode,
                            const std::string& out, const std::string& err, double delaySeconds, int times) {
  Json::Value fault;
  fault["program"] = program;
  fault["args"] = Json::arrayValue;
  for (const std::string& a : args) fault["args"].append(a);
  fault["exit"] = exitCode;
  fault["stdout"] = out;
  fault["stderr"] = err;
  fault["delay"] = delaySeconds;
  if (times >= 0) fault["times"] = times;
  editWorld([&](Json::Value& world) {
    if (!world["faults"].isArray()) world["faults"] = Json::arrayValue;
    world["faults"].append(fault);
  });
}

std::vector<MacosStandin::Call> MacosStandin::calls() const {
  std::vector<Call> out;
  WorldLock lock(worldDir_);
  for (const std::string& name : callLogs(worldDir_)) {
    const auto from = callsFrom_.find(name);
    std::vector<Call> logged;
    std::istringstream lines(readCallLog(worldDir_ + "/" + name, from == callsFrom_.end() ? 0 : from->second));
    for (std::string line; std::getline(lines, line);) {
      // A line that is no call is left out: a user writes their own log as they like.
      Json::Value v;
      std::istringstream in(line);
      if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr) || !v.isObject() || !v["argv"].isArray()) {
        continue;
      }
      Call call;
      for (const Json::Value& a : v["argv"]) call.argv.push_back(a.isString() ? a.asString() : "");
      call.uid = ownerOfCallLog(name);
      call.time = v["time"].isNumeric() ? v["time"].asDouble() : 0;
      logged.push_back(std::move(call));
    }
    // Each log in its own order, the logs interleaved by time.
    std::vector<Call> merged;
    std::merge(out.begin(), out.end(), logged.begin(), logged.end(), std::back_inserter(merged),
               [](const Call& a, const Call& b) { return a.time < b.time; });
    out = std::move(merged);
  }
  // A run of root's whose call is missing makes the list a wrong answer, not a short one.
  const off_t roots = unloggedSince(kRootsUnlogged);
  if (roots > 0) {
    throw std::runtime_error(std::to_string(roots) + " run(s) of root's of the stand-in's programs could not be " +
                             "logged: its log refused the append");
  }
  return out;
}

off_t MacosStandin::unloggedSince(const char* count) const {
  const off_t size = unloggedCount(worldDir_, count);
  const auto from = unloggedFrom_.find(count);
  return from == unloggedFrom_.end() || size < from->second ? size : size - from->second;
}

MacosStandin::Unlogged MacosStandin::unlogged() const {
  WorldLock lock(worldDir_);
  return {unloggedSince(kRootsUnlogged), unloggedSince(kOthersUnlogged)};
}

void MacosStandin::clearCalls() {
  WorldLock lock(worldDir_);
  callsFrom_.clear();
  for (const std::string& name : callLogs(worldDir_)) {
    struct stat st {};
    if (::lstat((worldDir_ + "/" + name).c_str(), &st) == 0) callsFrom_[name] = st.st_size;
  }
  unloggedFrom_.clear();
  for (const char* count : {kRootsUnlogged, kOthersUnlogged}) unloggedFrom_[count] = unloggedCount(worldDir_, count);
}

}  // namespace tolvkit::testing
