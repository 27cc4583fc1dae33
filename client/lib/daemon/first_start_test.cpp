// A first start of the daemon program that ends early, killed or on a full disk, must not keep
// later starts from serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/small_file_system.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/daemon_run.h>

namespace {

using korvi::testing::DaemonRun;
using std::chrono::milliseconds;

DaemonRun::Folders prepare(const tolvkit::testing::TempDir& root, const std::string& workingSpace) {
  DaemonRun::Folders folders = DaemonRun::foldersIn(root);
  folders.workingSpace = workingSpace;
  std::filesystem::create_directories(folders.resources);
  tolvkit::testing::writeFile(folders.resources + "/service.debug", "default_component=6\nmac_service=7\n");
  return folders;
}

// A start on `folders` that answers "get_status"; empty when it did, else the program's error
// output. How a serving daemon stops is shown elsewhere; this one is killed.
std::string serves(const DaemonRun::Folders& folders) {
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
  if (daemon.awaitServing()) return {};
  return "did not serve: " + daemon.stderrText();
}

TEST(FirstStart, AFirstStartKilledAtAnyPointIsFollowedByACleanStart) {
  const tolvkit::testing::MacosStandin mac;
  constexpr int kTries = 50;
  constexpr int kAtOnce = 3;
  // How long a first start takes to serve in this build on this machine: the kills land all over it.
  milliseconds span{};
  {
    tolvkit::testing::TempDir root;
    const DaemonRun::Folders folders = prepare(root, root.file("ws"));
    const auto started = std::chrono::steady_clock::now();
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
    ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
    span = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  }
  // The start cut in kTries equal parts, one kill at a random point of each.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0, 1);
  std::vector<long> delays;
  for (int i = 0; i < kTries; ++i) {
    delays.push_back(static_cast<long>((i + within(random)) * static_cast<double>(span.count()) / kTries));
  }

  for (int first = 0; first < kTries; first += kAtOnce) {
    std::vector<std::thread> tries;
    for (int i = first; i < std::min(first + kAtOnce, kTries); ++i) {
      tries.emplace_back([i, &delays, seed, span] {
        tolvkit::testing::TempDir root;
        const DaemonRun::Folders folders = prepare(root, root.file("ws"));
        {
          DaemonRun killed(KORVI_DAEMON_PROGRAM, folders);
          std::this_thread::sleep_for(milliseconds(delays[i]));
          killed.kill(SIGKILL);
        }
        EXPECT_EQ(serves(folders), "") << "killed " << delays[i] << " ms into a first start of " << span.count()
                                       << " ms (seed " << seed << ", try " << i << ")";
      });
    }
    for (std::thread& t : tries) t.join();
  }
}

TEST(FirstStart, AFirstStartOnAFullDiskIsFollowedByACleanStartOnceThereIsSpace) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // mounting the small file system
  const tolvkit::testing::MacosStandin mac;
  tolvkit::testing::TempDir root;
  const std::string disk = root.file("disk");
  std::filesystem::create_directory(disk);
  tolvkit::testing::ScopedSmallFileSystem small(disk, 512 * 1024);
  ASSERT_EQ(small.refusal(), "");
  const DaemonRun::Folders folders = prepare(root, disk + "/ws");
  ASSERT_TRUE(small.fill("filler"));
  {
    DaemonRun full(KORVI_DAEMON_PROGRAM, folders);
    const int exit = full.awaitEnd(milliseconds(60000));
    ASSERT_TRUE(WIFEXITED(exit)) << exit << full.stderrText();
    EXPECT_NE(WEXITSTATUS(exit), 0) << full.stderrText();
  }
  std::filesystem::remove(disk + "/filler");
  EXPECT_EQ(serves(folders), "");
}

}  // namespace
