#include <korvi-daemon/kext/io_controller.h>

#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <korvi-kext/testing/host_connection.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>

#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/testing/kext_socket_peer.h>
#include <korvi-daemon/testing/kext_user_client_host.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace io_controller_test {

namespace wire = korvi::kext::wire;
using korvi::testing::kextReply;
using korvi::testing::KextSocketPeer;
using korvi::testing::KextUserClientHost;
using korvi::testing::LogCapture;
using tolvkit::testing::eventually;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kV1 = IOConnect::kBundleV1;
constexpr const char* kV2 = IOConnect::kBundleV2;

class IOControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
    std::filesystem::create_directories(base_ + "/log");
    std::filesystem::create_directory(dir_.file("resources"));
    std::filesystem::copy_file(KORVI_GPT_HEADER, dir_.file("resources/gpt_header"));
    Paths::getInstance().initialize(new PathsImpl);
  }
  void TearDown() override { Paths::getInstance().initialize(nullptr); }
  std::string socketPath() const { return dir_.file("kexthost.socket"); }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv folderEnv_{PathsImpl::kDaemonFolderEnv, dir_.file("resources")};
  const std::string base_ = dir_.file("ws");
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", dir_.file("kexthost.socket")};
  LogCapture log_{Logger::DEFAULT_NAME, {"running_task_backup"}};
};

// A scripted extension holding devices of the given ids: GetCount, GetDeviceInfo, Add (the next id of
// `added`), Remove (failing for `failRemove`); every other call succeeds.
struct ScriptedExtension {
  ScriptedExtension(std::vector<int32_t> listedIds, std::vector<int32_t> addedIds,
                    std::optional<int32_t> failingRemove = std::nullopt, bool countFails = false)
      : listed(std::move(listedIds)), added(std::move(addedIds)), failRemove(failingRemove), failCount(countFails) {}

  std::vector<int32_t> listed;
  std::vector<int32_t> added;
  std::optional<int32_t> failRemove;
  bool failCount = false;

  wire::ReplyFrame answer(const wire::CallFrame& call) {
    std::lock_guard<std::mutex> lock(mutex);
    switch (call.selector) {
      case 2: return failCount ? kextReply(-1) : kextReply(0, {listed.size()});
      case 3: {
        std::vector<uint8_t> record(112, 0);
        const size_t index = call.scalars.at(0);
        if (index >= listed.size()) return kextReply(static_cast<int32_t>(0xe00002c2));
        std::memcpy(record.data(), &listed[index], 4);
        return kextReply(0, {}, record);
      }
      case 4:
        if (failRemove && static_cast<int32_t>(call.scalars.at(0)) == *failRemove) return kextReply(-1);
        return kextReply(0);
      case 5: listed.push_back(added.at(addCount++)); return kextReply(0, {listed.size()});
      default: return kextReply(0);
    }
  }
  std::mutex mutex;
  size_t addCount = 0;
};

std::vector<uint64_t> scalarsOf(const KextSocketPeer& peer, uint32_t selector) {
  std::vector<uint64_t> out;
  for (const wire::CallFrame& call : peer.calls()) {
    if (call.selector == selector) out.push_back(call.scalars.empty() ? 0 : call.scalars[0]);
  }
  return out;
}

size_t countOf(const KextSocketPeer& peer, uint32_t selector) {
  size_t n = 0;
  for (uint32_t s : peer.selectors()) n += s == selector;
  return n;
}

TEST_F(IOControllerTest, OpensOnceRunsOnePairOfPollersAndClosesOnce) {
  tolvkit::testing::ShortSleepTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  KextUserClientHost host(socketPath());
  IOController controller;
  controller.setLoadedKext(kV2);
  ASSERT_EQ(controller.init(base_, true), 0);
  EXPECT_TRUE(controller.isRunning());
  ASSERT_EQ(controller.init(base_, true), 0);
  EXPECT_TRUE(log_.contains("iocontroller is already init"));
  EXPECT_TRUE(eventually([&] { return countOf(host.peer(), 7) > 2 && countOf(host.peer(), 8) > 2; }));
  EXPECT_EQ(log_.count("kernel logger start running"), 1u);
  EXPECT_EQ(log_.count("kernel request logger start running"), 1u);
  ASSERT_EQ(controller.close(), 0);
  EXPECT_FALSE(controller.isRunning());
  EXPECT_TRUE(std::filesystem::exists(base_ + "/log/kernel_request_logger.txt"));
  EXPECT_TRUE(std::filesystem::exists(base_ + "/log/kernel_logger.txt"));
  const size_t polls = host.peer().calls().size();
  EXPECT_EQ(controller.close(), 0);
  EXPECT_TRUE(log_.contains("iocontroller already close"));
  EXPECT_EQ(host.peer().calls().size(), polls);  // no poller outlived the close
  EXPECT_TRUE(eventually([&] { return host.peer().connectionsClosedInOrder() == 1; }));
}

TEST_F(IOControllerTest, InitBeforeAnyPreparationIsRefused) {
  KextUserClientHost host(socketPath());
  IOController controller;
  EXPECT_EQ(controller.init(base_, true), -1);
  EXPECT_TRUE(log_.contains("WTF kext ''"));
  EXPECT_TRUE(log_.contains("Cannot init IOConnect"));
  EXPECT_FALSE(controller.isRunning());
  EXPECT_TRUE(host.peer().calls().empty());
}

// One stand-in world, one host: the steps run in order, each on the extension as the steps before left it.
// The loaded extension is recorded only under the controller's mutex: the check that records it is
// not open to callers, who prepare the extension or read what was recorded.
template <class Controller>
concept ChecksKextUnlocked = requires(Controller& controller, const std::string& bundleId) {
  controller.isKextLoad(bundleId);
};
template <class Controller>
concept ChecksKextLocked = requires(Controller& controller, const std::string& bundleId) {
  controller.isKextLoadedLocked(bundleId);
};
static_assert(!ChecksKextUnlocked<IOController> && !ChecksKextLocked<IOController>);

TEST_F(IOControllerTest, PreparesTheExtensionThroughKextstatAndKextload) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  tolvkit::testing::MacosStandin mac;
  const std::string empty = dir_.file("Empty.kext");
  std::filesystem::create_directories(empty);
  const std::string bundle = dir_.file("Bundle With 'quote'.kext");
  korvi::kext::testing::StandinExtension extension(bundle, KORVI_KEXTHOST_PROGRAM, dir_.path());
  struct Step {
    const char* name;
    const char* bundleId;
    const std::string& path;
    bool kextloadLoadsNothing;  // a fault of the stand-in: kextload succeeds without starting the host
    int result;
    size_t loads;
    int kextloadFailure;  // 0: none
  };
  const Step steps[] = {
      {"no host in the bundle", kV2, empty, false, -1, 1, 71},
      {"still not listed after loading", kV2, bundle, true, -1, 1, 0},
      {"loaded", kV2, bundle, false, 0, 1, 0},
      {"already listed", kV2, bundle, false, 0, 0, 0},
      {"only the other generation listed", kV1, bundle, false, -1, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    LogCapture log(Logger::DEFAULT_NAME, {"running_task_backup"});
    mac.clearCalls();
    if (step.kextloadLoadsNothing) mac.addFault("kextload", {}, 0, "", "", 0, 1);
    IOController controller;
    EXPECT_EQ(controller.prepareKext(step.bundleId, step.path), step.result);
    std::vector<std::vector<std::string>> loads;
    for (const auto& call : mac.calls()) {
      if (call.argv[0] == "kextload") loads.push_back(call.argv);
    }
    EXPECT_EQ(loads, std::vector<std::vector<std::string>>(step.loads, {"kextload", step.path}));
    EXPECT_EQ(controller.getLoadedKext(), step.result == 0 ? step.bundleId : "");
    if (step.kextloadFailure != 0) {
      EXPECT_TRUE(log.contains("'kextload '" + step.path + "'' failed with " + std::to_string(step.kextloadFailure)))
          << log.text();
    }
  }
  // The host kextload started serves the controller on the socket both read.
  IOController controller;
  ASSERT_EQ(controller.prepareKext(kV2, bundle), 0);
  ASSERT_EQ(controller.init(base_, false), 0);
  EXPECT_EQ(controller.close(), 0);
  // It outlives the process that loaded it on purpose, as an extension outlives the daemon, yet carries that
  // process's mark, by which it is found once the process is gone.
  std::vector<tolvkit::process::Leftover> hosts;
  for (const auto& process : tolvkit::process::markedProcesses(Executor::kCommandMark)) {
    if (process.command == "korvi-kexthost" && process.starter == ::getpid()) hosts.push_back(process);
  }
  ASSERT_EQ(1u, hosts.size());
  EXPECT_TRUE(hosts[0].starterAlive);
  EXPECT_TRUE(hosts[0].detached);
}

TEST_F(IOControllerTest, WriteProtectionNeedsTheSecondGeneration) {
  IOController controller;
  controller.setLoadedKext(kV1);
  EXPECT_EQ(controller.addDevice("image", 8 * kMiB, true), -1);
  EXPECT_EQ(controller.addDevice("image", 8 * kMiB, dir_.file("cache"), false, {}, true), -1);
  EXPECT_EQ(log_.count("write_protection not support.."), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("cache")));  // no device was made
}

TEST_F(IOControllerTest, ReadAnswersGoOutAsAtLeast8192BytesAndNotForARemovedDevice) {
  ScriptedExtension extension({}, {6});
  KextSocketPeer peer(socketPath(), [&](size_t, const wire::CallFrame& call) { return extension.answer(call); });
  IOController controller;
  controller.setLoadedKext(kV2);
  ASSERT_EQ(controller.init(base_, false), 0);
  ASSERT_EQ(controller.addDevice("image", 8 * kMiB, false), 6);
  for (const auto& [length, sent] :
       std::vector<std::pair<uint64_t, size_t>>{{100, 8192}, {8192, 8192}, {20000, 20000}}) {
    std::vector<char> answer(length, 0x33);
    ASSERT_EQ(controller.setReadResponse(6, answer.data(), length), 0);
    const wire::CallFrame last = peer.calls().back();
    ASSERT_EQ(last.selector, 13u);
    ASSERT_EQ(last.structureInput.size(), sent) << length;
    EXPECT_TRUE(std::all_of(last.structureInput.begin(), last.structureInput.begin() + length,
                            [](uint8_t b) { return b == 0x33; }));
  }
  EXPECT_EQ(controller.setReadResponse(7, nullptr, 100), -1);  // not a device of the table
  ASSERT_EQ(controller.removeDevice(6), 0);
  EXPECT_TRUE(controller.isTrackedDevice(6));
  const size_t calls = peer.calls().size();
  std::vector<char> answer(100, 0);
  EXPECT_EQ(controller.setReadResponse(6, answer.data(), 100), 0);
  EXPECT_TRUE(log_.contains("[WARNIN]"));
  EXPECT_TRUE(log_.contains("device is already remove, skip set read response length 100 to device 6"));
  EXPECT_EQ(peer.calls().size(), calls);
  EXPECT_EQ(controller.flushDeviceCache(99), 0);
  ASSERT_EQ(controller.close(), 0);
  EXPECT_EQ(scalarsOf(peer, 4), std::vector<uint64_t>{6});  // close sends no second Remove
}

TEST_F(IOControllerTest, TheStartUpSweepRemovesUntrackedDevicesAndClosesOnEveryPath) {
  struct Case {
    const char* name;
    bool failCount;
    std::optional<int32_t> failRemove;
    int result;
    std::vector<uint64_t> removed;
  };
  const Case cases[] = {
      {"both removed", false, std::nullopt, 0, {3, 5}},
      {"a removal fails", false, 3, -1, {3}},
      {"the listing fails", true, std::nullopt, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(Logger::DEFAULT_NAME, {"running_task_backup"});
    ScriptedExtension extension({3, 5}, {}, c.failRemove, c.failCount);
    KextSocketPeer peer(socketPath(), [&](size_t, const wire::CallFrame& call) { return extension.answer(call); });
    IOController& controller = IOController::getInstance();
    const std::string loaded = controller.getLoadedKext();
    controller.setLoadedKext(kV2);
    EXPECT_EQ(removeUntrackDevice(base_), c.result);
    EXPECT_EQ(scalarsOf(peer, 4), c.removed);
    for (const uint64_t id : c.removed) {
      EXPECT_TRUE(log.contains("device id '" + std::to_string(id) + "' not track, remove it"));
    }
    EXPECT_FALSE(controller.isRunning());  // closed, so the next backup opens it with its pollers
    EXPECT_EQ(countOf(peer, 1), 1u);
    controller.setLoadedKext(loaded);
  }
}

TEST_F(IOControllerTest, TheSweepEmptiesTheRealExtension) {
  KextUserClientHost host(socketPath());
  ASSERT_TRUE(host.scopedRegistry().add("left over", 8 * kMiB));
  ASSERT_TRUE(host.scopedRegistry().add("left over too", 8 * kMiB));
  IOController& controller = IOController::getInstance();
  const std::string loaded = controller.getLoadedKext();
  controller.setLoadedKext(kV2);
  EXPECT_EQ(removeUntrackDevice(base_), 0);
  EXPECT_EQ(host.registry()->deviceCount(), 0);
  EXPECT_FALSE(controller.isRunning());
  controller.setLoadedKext(loaded);
}

// The daemon that served a disk is killed with a read of the disk's queued: the read waits, the disk stays listed,
// and the next daemon's start-up sweep removes the disk and so fails the read.
TEST_F(IOControllerTest, TheSweepFailsWhatAKilledDaemonLeftWaiting) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::filesystem::create_directory(dir_.file("host"));
  korvi::kext::testing::HostProcess host(KORVI_KEXTHOST_PROGRAM, dir_.file("host"));
  tolvkit::testing::ScopedEnv hostSocket{"KORVI_KEXT_SOCKET", host.socketPath()};
  auto killed = korvi::kext::testing::HostConnection::connect(host.socketPath());
  ASSERT_TRUE(killed);
  ASSERT_EQ(killed->call(0)->result, 0);
  const uint32_t id = korvi::kext::testing::addDisk(*killed, "killed daemon's", 4 * kMiB);
  ASSERT_NE(id, 0u);
  const std::string loop = host.listedDisk(id)["loop_device"].asString();
  ASSERT_FALSE(loop.empty());
  // A tool of the killed daemon reading its disk.
  tolvkit::process::SubProcess reader(tolvkit::Path("/usr/bin/dd"),
                                      {"if=" + loop, "of=/dev/null", "bs=4096", "count=1", "skip=16", "iflag=direct"});
  reader.setStdError(tolvkit::Path(dir_.file("dd.err")), 0600);
  reader.forkBackground();
  ASSERT_TRUE(eventually(
      [&] { return host.listedDisk(id).isObject() && tolvkit::platform::processState(reader.getChildPid()) == 'D'; }));
  killed->abandon();
  // Nothing answers the read until a daemon opens the extension again; none has yet.
  EXPECT_FALSE(tolvkit::platform::waitProcessEnd(reader.getChildPid(), 0));

  IOController& controller = IOController::getInstance();
  const std::string loaded = controller.getLoadedKext();
  controller.setLoadedKext(kV2);
  ASSERT_TRUE(eventually([&] { return removeUntrackDevice(base_) == 0; }));
  controller.setLoadedKext(loaded);
  EXPECT_TRUE(host.listedDisk(id).isNull());
  ASSERT_TRUE(tolvkit::platform::waitProcessEnd(reader.getChildPid(), 60000)) << "the read still waits";
  const int status = reader.wait();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tolvkit::testing::readFile(dir_.file("dd.err"));
  EXPECT_TRUE(log_.contains("device id '" + std::to_string(id) + "' not track, remove it"));
}

TEST_F(IOControllerTest, DevicesAreNamedApartAndDumped) {
  tolvkit::testing::RecordingTimeSource clock;
  clock.setLocalTimeOfDay(9, 5, 7);
  tolvkit::testing::ScopedTimeSource installed(clock);
  KextUserClientHost host(socketPath());
  ASSERT_TRUE(host.scopedRegistry().add("090507", 4 * kMiB));  // left from an earlier run
  IOController controller;
  controller.setLoadedKext(kV2);
  ASSERT_EQ(controller.init(base_, false), 0);
  const int firstId = controller.addDevice("image-a", 1024 * kMiB, false);
  const int secondId = controller.addDevice("image-b", 3 * kMiB + 5, dir_.file("cache-b"), false, {}, false);
  ASSERT_GE(firstId, 0);
  ASSERT_GE(secondId, 0);
  std::string name;
  ASSERT_EQ(controller.getMediaName(secondId, name), 0);
  EXPECT_EQ(name, "090507-2");
  ASSERT_EQ(controller.getImageName(secondId, name), 0);
  EXPECT_EQ(name, "image-b");
  ASSERT_EQ(controller.getMediaName(firstId, name), 0);
  EXPECT_EQ(name, "090507-1");
  uint64_t size = 0;
  ASSERT_EQ(controller.getImageSize(firstId, size), 0);
  EXPECT_EQ(size, 1024 * kMiB);
  EXPECT_EQ(controller.dump(),
            std::to_string(firstId) + ", 1024M, 090507-1\n" + std::to_string(secondId) + ", 3M, 090507-2\n");
  ASSERT_EQ(controller.flushDeviceCache(secondId), 0);
  EXPECT_FALSE(controller.isTrackedDevice(secondId));
  ASSERT_EQ(controller.getImageName(secondId, name), 0);  // the name stays until close
  // By id a device taken down is found no more, where a pointer kept to it would dangle.
  EXPECT_EQ(controller.getMediaName(secondId, name), -1);
  EXPECT_EQ(controller.cacheStatDump(secondId), -1);
  EXPECT_EQ(controller.checkCache(secondId), -1);
  std::vector<char> block(4096, 0x5a);
  controller.writeImage(secondId, 0, block.size(), block.data());
  controller.readImage(secondId, 0, block.size(), block.data());
  EXPECT_EQ(log_.count("device id '" + std::to_string(secondId) + "' not tracked"), 5u) << log_.text();
  EXPECT_TRUE(log_.contains("device id '" + std::to_string(secondId) + "' not tracked")) << log_.text();
  EXPECT_EQ(controller.cacheStatDump(firstId), 0);
  EXPECT_TRUE(log_.contains("Overall stat:")) << log_.text();
  ASSERT_EQ(controller.close(), 0);
  EXPECT_EQ(host.registry()->deviceCount(), 2);  // close removed the tracked one only
}

TEST_F(IOControllerTest, PipelineCallsAndBothPollersShareTheConnectionUntilClose) {
  tolvkit::testing::ShortSleepTimeSource clock(20000);
  tolvkit::testing::ScopedTimeSource installed(clock);
  KextUserClientHost host(socketPath());
  IOController controller;
  controller.setLoadedKext(kV2);
  ASSERT_EQ(controller.init(base_, true), 0);
  const int id = controller.addDevice("image", 16 * kMiB, dir_.file("cache"), false, {}, false);
  ASSERT_GE(id, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      std::vector<char> data(4096, 0x11);
      for (int i = 0; i < 3; ++i) {
        char* batch = nullptr;
        const int popped = controller.popRequests(&batch);
        if (popped == 1) std::free(batch);
        if (popped < 0) ++failures;
        if (controller.writeContent(id, 4096 * i, 4096, data.data()) < 0) ++failures;
        if (controller.cacheStatDump(id) < 0) ++failures;  // reads the statistics the writes change
        Json::Value meta(Json::objectValue);
        controller.getNewCacheMeta(meta);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(controller.close(), 0);
  EXPECT_EQ(host.registry()->deviceCount(), 0);
}

}  // namespace io_controller_test
