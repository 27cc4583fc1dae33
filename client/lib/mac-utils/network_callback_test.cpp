#include <korvi-daemon/mac-utils/network_callback.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <korvi-daemon/platform/reachability.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>

#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/net_namespace.h>

namespace {

// A watch source that hands out watches failing at one chosen step and remembers what was asked.
class ScriptedReachability final : public Platform::Reachability {
 public:
  enum Step { kNone, kCreate, kSetCallback, kSchedule, kUnschedule };

  struct Record {
    Platform::ReachabilityWatch::Callback callback = nullptr;
    void* context = nullptr;
    std::string label;
    int schedules = 0;
    int unschedules = 0;
    bool released = false;
  };

  explicit ScriptedReachability(Step failing) : failing_(failing) {}

  std::unique_ptr<Platform::ReachabilityWatch> createForNetwork() const override {
    if (failing_ == kCreate) return nullptr;
    return std::make_unique<Watch>(failing_, record_);
  }
  const Record& record() const { return record_; }

 private:
  class Watch final : public Platform::ReachabilityWatch {
   public:
    Watch(Step failing, Record& record) : failing_(failing), record_(record) {}
    ~Watch() override { record_.released = true; }
    bool setCallback(Callback callback, void* context) override {
      if (callback != nullptr) {
        record_.callback = callback;
        record_.context = context;
      }
      return failing_ != kSetCallback;
    }
    bool schedule(const std::string& label) override {
      record_.label = label;
      ++record_.schedules;
      return failing_ != kSchedule;
    }
    bool unschedule() override {
      ++record_.unschedules;
      return failing_ != kUnschedule;
    }

   private:
    Step failing_;
    Record& record_;
  };

  Step failing_;
  mutable Record record_;
};

class ScopedReachability {
 public:
  explicit ScopedReachability(const Platform::Reachability* reachability)
      : previous_(Platform::setReachabilityForTesting(reachability)) {}
  ~ScopedReachability() { Platform::setReachabilityForTesting(previous_); }
  ScopedReachability(const ScopedReachability&) = delete;
  ScopedReachability& operator=(const ScopedReachability&) = delete;

 private:
  const Platform::Reachability* previous_;
};

TEST(NetworkCallbackTest, FlagsDecideTheLineAndEachChangeDumpsTheNetwork) {
  const ScriptedReachability reachability(ScriptedReachability::kNone);
  ScopedReachability installed(&reachability);
  NetworkCallback callback;
  callback.initialize();
  const auto& record = reachability.record();
  ASSERT_NE(record.callback, nullptr);
  EXPECT_EQ(record.label, "KorviBackup.networkCallback");

  const struct {
    uint32_t flags;
    const char* line;
  } cases[] = {
      {Platform::kReachable, "Network have changed, Network is active"},
      {Platform::kReachable | Platform::kConnectionRequired, "Network have changed, Network is inactive"},
      {0, "Network have changed, Network is inactive"},
      {Platform::kConnectionRequired, "Network have changed, Network is inactive"},
      {Platform::kReachable | 1u | 8u, "Network have changed, Network is active"},
  };
  for (const auto& c : cases) {
    korvi::testing::LogCapture log;
    korvi::testing::LogCapture network("network_info");
    record.callback(nullptr, c.flags, record.context);
    const std::string text = log.text();
    EXPECT_NE(text.find(c.line), std::string::npos) << c.flags << ": " << text;
    EXPECT_EQ(text.find("Network have changed"), text.rfind("Network have changed")) << text;
    EXPECT_NE(network.text().find("Network Info:\n"), std::string::npos) << c.flags;
  }
  callback.finalize();
  EXPECT_EQ(record.unschedules, 1);
  EXPECT_TRUE(record.released);
}

TEST(NetworkCallbackTest, SetUpAndTearDownFailuresAreLogged) {
  const struct {
    ScriptedReachability::Step failing;
    const char* line;
    int schedules;    // how far initialize got
    int unschedules;  // what finalize did
  } cases[] = {
      {ScriptedReachability::kCreate, "reachabilityRef is NULL", 0, 0},
      {ScriptedReachability::kSetCallback, "set callback fail", 1, 1},
      {ScriptedReachability::kSchedule, "set dispatch queue fail", 1, 1},
      {ScriptedReachability::kUnschedule, "unscheduled callback function fail", 1, 1},
  };
  for (const auto& c : cases) {
    korvi::testing::LogCapture log;
    const ScriptedReachability reachability(c.failing);
    ScopedReachability installed(&reachability);
    {
      NetworkCallback callback;
      callback.initialize();
      callback.finalize();
      callback.finalize();  // once per initialize: a second one does nothing
    }
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("[ERROR]")), std::string::npos) << c.line;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << ": " << text;
    EXPECT_EQ(reachability.record().schedules, c.schedules) << c.line;
    EXPECT_EQ(reachability.record().unschedules, c.unschedules) << c.line;
    EXPECT_EQ(reachability.record().released, c.failing != ScriptedReachability::kCreate) << c.line;
  }
}

// Threads of this process whose name begins with `prefix`.
int threadsNamed(const std::string& prefix) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const struct dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name;
    std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> name;
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  ::closedir(tasks);
  return count;
}

// The watch's thread writes the log once it saw the kernel's message; a loaded run may take seconds.
bool waitForLine(const korvi::testing::LogCapture& log, const std::string& line) {
  return tolvkit::testing::eventually([&] { return log.contains(line); });
}

TEST(NetworkCallbackTest, RealLinkGoingUpAndDownIsLoggedWithTheDump) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kNetNamespaces);
  tolvkit::testing::ScopedNetNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.refusal();
  ASSERT_EQ(ns.ip({"link", "add", "kvnet0", "type", "veth", "peer", "kvnet1"}), "");
  ASSERT_EQ(ns.ip({"addr", "add", "10.77.0.1/24", "dev", "kvnet0"}), "");
  ASSERT_EQ(ns.ip({"link", "set", "kvnet1", "up"}), "");
  korvi::testing::LogCapture log;
  korvi::testing::LogCapture network("network_info");
  const std::string threadName = "KorviBackup.net";
  ASSERT_EQ(threadsNamed(threadName), 0);

  NetworkCallback callback;
  callback.initialize();
  EXPECT_EQ(threadsNamed(threadName), 1);

  ASSERT_EQ(ns.ip({"link", "set", "kvnet0", "up"}), "");
  EXPECT_TRUE(waitForLine(log, "Network have changed, Network is active")) << log.text();
  EXPECT_TRUE(waitForLine(network, "kvnet0")) << network.text();
  EXPECT_TRUE(waitForLine(network, "10.77.0.1")) << network.text();
  ASSERT_EQ(ns.ip({"link", "set", "kvnet0", "down"}), "");
  EXPECT_TRUE(waitForLine(log, "Network have changed, Network is inactive")) << log.text();

  callback.finalize();
  // A joined thread wakes its joiner before the kernel takes its entry out of /proc: gone within moments.
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return threadsNamed(threadName) == 0; })) << threadsNamed(threadName);
  EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
}

}  // namespace
