// korvi-build: own-unit (a batch that holds main() would be linked into every program that uses this library)
// The main() of every test program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/machine_needs.h>

namespace {

// CTest runs a big program as several shards through GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX. gtest has
// picked this shard's cases when environments are set up; the variables go then, so that a test starting
// this program again for one case (--gtest_filter) runs that case instead of that case's share of a shard.
class ForgetShard : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_SHARD_STATUS_FILE");
  }
};

// Keeps every skip: the program's exit status says that one happened, and each is appended as a line
// "<program>\t<suite.test>\t<need>\t<reason>" to the file KORVI_TEST_SKIP_LOG names, for the run's list.
class SkipRecorder : public ::testing::EmptyTestEventListener {
 public:
  explicit SkipRecorder(std::string program) : program_(std::move(program)) {}

  bool anySkipped() const { return anySkipped_; }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Skipped()) return;
    anySkipped_ = true;
    std::string reason;
    for (int i = 0; i < info.result()->total_part_count(); ++i) {
      const auto& part = info.result()->GetTestPartResult(i);
      if (part.type() == ::testing::TestPartResult::kSkip) reason += part.message();
    }
    for (char& c : reason) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    std::string need = "unknown";
    if (reason.rfind("needs ", 0) == 0 && reason.find(':') != std::string::npos) {
      need = reason.substr(6, reason.find(':') - 6);
    }
    const char* log = std::getenv("KORVI_TEST_SKIP_LOG");
    if (log == nullptr || *log == '\0') return;
    const std::string line =
        program_ + '\t' + info.test_suite_name() + '.' + info.name() + '\t' + need + '\t' + reason + '\n';
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write of a line: programs running side by side append whole lines.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string program_;
  bool anySkipped_ = false;
};

std::string baseName(const char* path) {
  const std::string whole = path;
  const size_t slash = whole.rfind('/');
  return slash == std::string::npos ? whole : whole.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // What an earlier test program left when it was killed (hosts, mounts, loop devices, folders) would
  // disturb this one's run; a live program's things are spared.
  tolvkit::testing::sweepTestLeftovers(tolvkit::testing::testTempBase());
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ForgetShard);  // gtest owns it
  auto* skips = new SkipRecorder(baseName(argv[0]));
  ::testing::UnitTest::GetInstance()->listeners().Append(skips);  // gtest owns it
  const int status = RUN_ALL_TESTS();
  if (status == 0 && skips->anySkipped()) return tolvkit::testing::kSkipExitCode;
  return status;
}
