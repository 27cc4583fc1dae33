// The Linux APFS snapshot calls over the stand-in world: what the descriptor names, the
// listing's entries and batches, the lookup record, and the errors the callers tell apart.
#include <korvi-daemon/platform/apfs_snapshots.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using Platform::ApfsSnapshots;

// Holds a directory open for one scope, since the snapshot calls name their volume by descriptor.
// A failed open leaves -1 in fd_, which the destructor skips.
class OpenDir {
 public:
  explicit OpenDir(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Copies the bytes out instead of casting the pointer, because a field in a char buffer need not
// be aligned for uint32_t.
uint32_t u32At(const char* at) {
  uint32_t v = 0;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

// Every name of one listing call's buffer, read by the entry layout.
std::vector<std::string> entryNames(const char* buffer, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(u32At(buffer + 4), 0x80000001U);  // returned attributes: the name only
    // The name's offset counts from byte 24, where the offset itself is stored, not from the start
    // of the entry. The length at byte 28 includes the terminating NUL, so "s0" is stored as 3.
    int32_t offset = 0;
    std::memcpy(&offset, buffer + 24, sizeof(offset));
    names.emplace_back(buffer + 24 + offset);
    EXPECT_EQ(u32At(buffer + 28), names.back().size() + 1);
    // An entry begins with its own length, which leads to the next one. Names differ in size, so
    // the step can't be a constant.
    buffer += u32At(buffer);
  }
  return names;
}

TEST(ApfsSnapshotsTest, ListingComesInBatchesAndEndsWithZero) {
  tolvkit::testing::MacosStandin mac;
  const std::string data = mac.root() + "/System/Volumes/Data";
  std::filesystem::create_directories(data);
  Json::Value world = mac.world();
  Json::Value& snapshots = world["containers"][0]["volumes"][1]["snapshots"];
  for (int i = 0; i < 400; ++i) snapshots.append(Json::Value(Json::objectValue))["name"] = "s" + std::to_string(i);
  mac.setWorld(world);

  const ApfsSnapshots& calls = Platform::systemApfsSnapshots();
  OpenDir dir(data);
  std::vector<char> buffer(ApfsSnapshots::kListBufferSize);
  std::vector<std::string> names;
  int batches = 0;
  // The descriptor remembers how far the listing got, so each call goes on where the last one
  // stopped. The loop ends on 0 as well as on -1; the count of names after it shows which one it
  // was.
  for (int count; (count = calls.list(dir.fd(), buffer.data(), buffer.size())) > 0; ++batches) {
    for (const std::string& n : entryNames(buffer.data(), count)) names.push_back(n);
  }
  EXPECT_GT(batches, 1);
  ASSERT_EQ(names.size(), 401U);
  EXPECT_EQ(names[0], "com.apple.TimeMachine.2026-12-14-100000.local");
  EXPECT_EQ(names[400], "s399");
  // A finished listing stays finished: asking again on the same descriptor gives 0 and doesn't
  // start over.
  EXPECT_EQ(calls.list(dir.fd(), buffer.data(), buffer.size()), 0);

  OpenDir again(data);  // a fresh descriptor starts over
  EXPECT_GT(calls.list(again.fd(), buffer.data(), buffer.size()), 0);
  // Reads just the first entry of the batch, whatever the count was.
  EXPECT_EQ(entryNames(buffer.data(), 1)[0], names[0]);

  // The name's offset alone sits at byte 24, so 16 bytes can't hold any entry. The call must fail
  // here, because a 0 would look like the end of the listing.
  char tiny[16];
  OpenDir third(data);
  EXPECT_EQ(calls.list(third.fd(), tiny, sizeof(tiny)), -1);
  EXPECT_EQ(errno, ERANGE);
}

TEST(ApfsSnapshotsTest, ErrorsTellMissingSnapshotsFromForeignPaths) {
  tolvkit::testing::MacosStandin mac;
  const std::string data = mac.root() + "/System/Volumes/Data";
  std::filesystem::create_directories(data);
  const ApfsSnapshots& calls = Platform::systemApfsSnapshots();
  OpenDir volume(data);
  OpenDir outside("/tmp");
  OpenDir system(mac.root());

  struct Case {
    int fd;
    std::string name;
    int error;
  };
  const Case cases[] = {{volume.fd(), "missing", ENOENT}, {outside.fd(), "any", EINVAL}, {system.fd(), "x", ENOENT}};
  for (const Case& c : cases) {
    // Cleared before each call, so that an error left by the previous one can't satisfy the check.
    errno = 0;
    EXPECT_EQ(calls.rename(c.fd, c.name, "other"), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    errno = 0;
    EXPECT_EQ(calls.remove(c.fd, c.name), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  const std::string existing = "com.apple.TimeMachine.2026-12-14-100000.local";
  ASSERT_EQ(calls.rename(volume.fd(), existing, "korvi-1"), 0);
  // Puts the second name on the same volume, so the rename below meets a taken name. It must fail
  // with EEXIST and not replace the other snapshot.
  mac.addSnapshot("disk3s5", "korvi-2", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(calls.rename(volume.fd(), "korvi-1", "korvi-2"), -1);
  EXPECT_EQ(errno, EEXIST);

  // From here to the end of the test the calls find no world. The descriptor and "korvi-1" are the
  // ones that worked above, so ENOTSUP comes from the missing world alone.
  tolvkit::testing::ScopedEnv noWorld("KORVI_MACOS_WORLD", "");
  EXPECT_EQ(calls.remove(volume.fd(), "korvi-1"), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

TEST(ApfsSnapshotsTest, LookupFillsTheRecordOfTheBlessedSnapshot) {
  tolvkit::testing::MacosStandin mac;
  std::filesystem::create_directories(mac.root() + "/System/Volumes/Data");
  const ApfsSnapshots& calls = Platform::systemApfsSnapshots();

  unsigned char record[ApfsSnapshots::kLookupRecordSize] = {};
  ASSERT_EQ(calls.lookupBlessed("/", record), 0);
  uint64_t value = 0;
  // The id takes the eight bytes from 24 to 31, and the NUL-terminated name follows at 32.
  std::memcpy(&value, record + 24, sizeof(value));
  EXPECT_EQ(value, 8214U);  // the snapshot's transaction id
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 32), "com.apple.os.update-5C3F1B9E2D7A");

  unsigned char none[ApfsSnapshots::kLookupRecordSize] = {};
  // A volume with no blessed snapshot is a success with an all-zero record, so the result alone
  // doesn't tell a caller that there is one. Only a path that doesn't exist fails.
  ASSERT_EQ(calls.lookupBlessed("/System/Volumes/Data", none), 0);
  EXPECT_EQ(std::vector<unsigned char>(none, none + sizeof(none)), std::vector<unsigned char>(sizeof(none), 0));
  EXPECT_EQ(calls.lookupBlessed("/Volumes/Nowhere", none), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

// The daemon changes the world under its own umask (077): the world it writes stays readable to the console user's
// tools, each way the daemon changes it.
TEST(ApfsSnapshotsTest, TheWorldTheDaemonChangesStaysReadableToTheConsoleUsersTools) {
  // Running the tool as another user takes root.
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  using tolvkit::testing::kNobodyId;
  const std::string existing = "com.apple.TimeMachine.2026-12-14-100000.local";
  struct Case {
    const char* name;
    std::function<void(tolvkit::testing::MacosStandin&, int volume)> change;
    std::string listed;  // a snapshot the tool then lists
  };
  const Case cases[] = {
      {"a renamed snapshot",
       [&](tolvkit::testing::MacosStandin&, int volume) {
         ASSERT_EQ(Platform::systemApfsSnapshots().rename(volume, existing, "korvi-1"), 0);
       },
       "korvi-1"},
      {"a fault used up",
       [](tolvkit::testing::MacosStandin& mac, int volume) {
         // The fault makes one create on this volume fail. Using it up changes the world once
         // more, and that write happens inside the platform call.
         mac.editWorld([](Json::Value& world) {
           Json::Value fault;
           fault["call"] = "create";
           fault["volume"] = "disk3s5";
           fault["errno"] = ENOSPC;
           fault["times"] = 1;
           world["faults"].append(fault);
         });
         errno = 0;
         ASSERT_EQ(Platform::systemApfsSnapshots().create(volume, "korvi-2"), -1);
         ASSERT_EQ(errno, ENOSPC);
       },
       existing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a world of its own; otherwise the first case's rename would take away the
    // snapshot that the second one expects to be listed.
    tolvkit::testing::MacosStandin mac;
    mac.setConsoleUser(kNobodyId, kNobodyId);
    const std::string data = mac.root() + "/System/Volumes/Data";
    std::filesystem::create_directories(data);
    const std::string world = std::string(std::getenv("KORVI_MACOS_WORLD")) + "/world.json";
    {
      // The guard covers only the change, so the checks and the tool below run under the usual
      // umask. Under 077 a file created with 0644 comes out as 0600, which is what the mode check
      // would catch.
      const tolvkit::testing::UmaskGuard daemonsUmask(077);
      OpenDir volume(data);
      c.change(mac, volume.fd());
    }
    struct stat after {};
    ASSERT_EQ(::stat(world.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);

    const tolvkit::testing::TempDir scratch;
    tolvkit::process::SubProcess tool(tolvkit::Path(tolvkit::testing::MacosStandin::binDir() + "/diskutil"),
                                      {"apfs", "listsnapshots", "disk3s5"});
    // The tool finds the same world through the inherited environment.
    tool.keepEnv(true);
    tool.setUser(kNobodyId, kNobodyId, {});
    // Both streams go to one file, so a failed check prints whatever the tool said.
    tool.setStdOutput(tolvkit::Path(scratch.file("out")), 0600);
    tool.setStdError(tolvkit::Path(scratch.file("out")), 0600);
    const int status = tool.call();
    const std::string said = tolvkit::testing::readFile(scratch.file("out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    // The exit status alone wouldn't show that the tool read the changed world; the snapshot's
    // name does.
    EXPECT_NE(said.find(c.listed), std::string::npos) << said;
  }
}

}  // namespace
