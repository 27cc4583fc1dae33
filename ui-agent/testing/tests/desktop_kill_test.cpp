// The desktop command (korvi-desktop, behind `scripts/run.sh desktop`) killed with SIGKILL at a moment of its walk,
// then run again on its working folder, as scripts/desktop-kills.sh does it: the rerun ends what the killed run left,
// walks its backups and exits 0, and nothing of either run is left (processes by their marks, mounts, loop devices,
// also those on deleted files, the console user's /tmp folders, what the run record and the stand-in Mac's record
// name). The moments: at the app's first window, before anyone signed in (a state the rerun discards while the
// stand-in Mac's image is still attached; the rerun is stopped by Ctrl-C at its own first window, since a walk from a
// fresh state is the other moments' too); right after sign-in, before the daemon stored it (a state whose daemon
// holds no sign-in, which the rerun says and discards; stopped at its own first window as well); once the first
// backup started and before the device host published its disk (the rerun's daemon resumes the killed task, and the
// walk counts only the backup it asked for, walked to the end); and while the first backup copies through the device
// host (a state the rerun goes on from, walked to the end, the daemon's earlier upload limit back). The first-window
// row goes on with a later run on the state it leaves (its stand-in Mac's world kept), killed right after its walk
// began, whose rerun is stopped at its first window too. Minutes each. Another run's korvi-test folder in /tmp, of
// the console user's and its maker gone, is no leftover of these runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

// Each wait of the script (a moment to come, a run to end), in seconds; the whole script, in milliseconds.
constexpr const char* kWaitBound = "600";
constexpr unsigned kScriptBoundMs = 30 * 60 * 1000;

// The last lines of each run's output below `folder`, whose files go with the test's folder: what a failure shows.
std::string runLogsTail(const std::string& folder) {
  constexpr size_t kLines = 100;
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".log") continue;
    std::vector<std::string> lines;
    std::istringstream in(tolvkit::testing::readFile(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      // A sanitizer's stack frames and the programs' own log lines ("2026/12/19 ...") crowd the run's steps out.
      if (line.rfind("    #", 0) == 0 ||
          (line.size() > 5 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '/')) {
        continue;
      }
      lines.push_back(line);
      if (lines.size() > kLines) lines.erase(lines.begin());
    }
    text += "\n--- the last lines of " + entry.path().string() + ":\n";
    for (const std::string& line : lines) text += line + "\n";
  }
  return text;
}

// A korvi-test folder of another run on the machine, killed meanwhile: the console user's (nobody, as no sudo names
// one), named by a maker that is gone (this program's pid, but a start long before its own). Removed when the object
// ends.
class OtherRunsFolder {
 public:
  OtherRunsFolder() {
    const std::string tag = tolvkit::testing::testStarterTag();
    std::string pattern =
        tolvkit::testing::testTempBase() + "/korvi-test-" + tag.substr(0, tag.find('.')) + ".1-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    path_ = pattern;
    if (::chown(path_.c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId) != 0) {
      throw std::runtime_error("cannot hand " + path_ + " to nobody");
    }
  }
  ~OtherRunsFolder() { tolvkit::testing::removeTestFolder(path_); }
  OtherRunsFolder(const OtherRunsFolder&) = delete;
  OtherRunsFolder& operator=(const OtherRunsFolder&) = delete;

 private:
  std::string path_;
};

class DesktopKillTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DesktopKillTest, ARunKilledThereIsEndedByTheNextRun) {
  std::vector<std::string> moments;
  std::istringstream words(GetParam());
  for (std::string moment; words >> moment;) moments.push_back(moment);
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kFuse, Need::kLoopDevices, Need::kBtrfs, Need::kNatsServer, Need::kXvfb,
                      Need::kAtSpi);
  const tolvkit::testing::TempDir scratch;
  // The console user enters the working folder, as the program asks of any.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string output = scratch.file("kills.out");
  std::vector<std::string> argv = {"/bin/bash", KORVI_DESKTOP_KILLS_SCRIPT};
  argv.insert(argv.end(), moments.begin(), moments.end());
  tolvkit::process::SubProcess script(argv);
  script.keepEnv(true);
  script.setEnv("KORVI_DESKTOP_PROGRAM", KORVI_DESKTOP_PROGRAM);
  script.setEnv("KORVI_KILLS_FOLDER", scratch.file("kills"));
  script.setEnv("KORVI_KILLS_BOUND", kWaitBound);
  script.setEnv("KORVI_KILLS_FIRST_WINDOW_RERUN", "window");
  script.setStdInput(tolvkit::Path("/dev/null"));
  script.setStdOutput(tolvkit::Path(output), 0600);
  script.setStdError(tolvkit::Path(output), 0600);
  const int pid = script.forkBackground();
  // Another run's folder appears while the script's first run runs, as a run killed beside it leaves one.
  std::optional<int> ended;
  const std::string firstRun = scratch.file("kills/" + moments.front() + ".killed.log");
  while (!ended && !std::filesystem::exists(firstRun)) {
    try {
      ended = script.wait(100);
    } catch (const tolvkit::process::TimedOutException&) {}
  }
  std::optional<OtherRunsFolder> otherRuns;
  if (!ended) otherRuns.emplace();
  int status = ended.value_or(0);
  try {
    if (!ended) status = script.wait(kScriptBoundMs);
  } catch (const tolvkit::process::TimedOutException&) {
    // Stopped as Ctrl-C stops it, so that it ends the runs it started.
    ::kill(pid, SIGTERM);
    status = script.wait();
    ADD_FAILURE() << "the script ran past " << kScriptBoundMs / 60000 << " minutes; stopped";
  }
  std::string said = tolvkit::testing::readFile(output);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) said += runLogsTail(scratch.file("kills"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n" << said;
  for (const std::string& moment : moments) EXPECT_NE(said.find(moment + ": passed"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Moments, DesktopKillTest,
                         ::testing::Values("first-window later-run", "signed-in", "backup-start", "first-backup"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name.erase(
                               std::remove_if(name.begin(), name.end(),
                                              [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
                               name.end());
                           return name;
                         });

}  // namespace
