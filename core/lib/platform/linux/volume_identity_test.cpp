// The volume UUID of a path, from udev's by-uuid links (found by device number, or by
// the mount's source device) or else from the file system id.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include "linux_volume_identity.h"

namespace tolvkit::platform {
namespace {

namespace ex = exception;
namespace fs = std::filesystem;

std::string devOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

std::string fsidOf(const std::string& path) {
  struct statfs st {};
  EXPECT_EQ(::statfs(path.c_str(), &st), 0);
  const auto* id = reinterpret_cast<const unsigned*>(&st.f_fsid);
  char text[32];
  snprintf(text, sizeof(text), "fsid-%08x-%08x", id[0], id[1]);
  return text;
}

// A fake system: sys/class/block/<name>/dev files, dev/disk/by-uuid links, a mountinfo.
class FakeSystem {
 public:
  FakeSystem() {
    sources.mountInfo = dir.file("mountinfo");
    sources.byUuidDir = dir.file("dev/disk/by-uuid");
    sources.sysClassBlock = dir.file("sys/class/block");
    fs::create_directories(sources.byUuidDir.posix_str());
    fs::create_directories(sources.sysClassBlock.posix_str());
    std::ofstream(sources.mountInfo.posix_str());
  }

  void block(const std::string& name, const std::string& number) {
    fs::create_directories(dir.file("sys/class/block/" + name));
    std::ofstream(dir.file("sys/class/block/" + name + "/dev")) << number << "\n";
  }
  void link(const std::string& uuid, const std::string& name) {
    fs::create_symlink("../../" + name, dir.file("dev/disk/by-uuid/" + uuid));
  }
  void mount(const std::string& number, const std::string& source) {
    std::ofstream(sources.mountInfo.posix_str(), std::ios::app)
        << "27 1 " << number << " / /srv rw,relatime - btrfs " << source << " rw\n";
  }

  tolvkit::testing::TempDir dir;
  DiskUUIDSources sources;
};

TEST(DiskUUID, TheLinkOfTheDeviceHoldingThePath) {
  FakeSystem system;
  tolvkit::testing::TempDir repo;
  system.block("sdz1", "254:250");
  system.block("sdz9", devOf(repo.path()));
  system.link("0a1b2c3d-1111-2222-3333-444455556666", "sdz1");
  system.link("9f8e7d6c-aaaa-bbbb-cccc-ddddeeeeffff", "sdz9");
  EXPECT_EQ(LinuxVolumeIdentity(system.sources).volumeUUID(repo.path()), "9f8e7d6c-aaaa-bbbb-cccc-ddddeeeeffff");
  // The same answer every time, for any path on that file system.
  fs::create_directories(repo.file("a/b"));
  EXPECT_EQ(LinuxVolumeIdentity(system.sources).volumeUUID(repo.file("a/b")), "9f8e7d6c-aaaa-bbbb-cccc-ddddeeeeffff");
}

TEST(DiskUUID, AnonymousDevicesGoThroughTheMountSource) {
  // btrfs and the like report a device number of their own; the mount table names the disk.
  FakeSystem system;
  tolvkit::testing::TempDir repo;
  system.block("sdz2", "8:34");
  system.link("5E1F-0C2A", "sdz2");
  system.mount(devOf(repo.path()), "/dev/sdz2");
  EXPECT_EQ(LinuxVolumeIdentity(system.sources).volumeUUID(repo.path()), "5E1F-0C2A");
}

TEST(DiskUUID, WithoutALinkTheFileSystemIdStandsIn) {
  FakeSystem system;
  tolvkit::testing::TempDir repo;
  system.block("sdz3", "1:1");
  system.link("not-this-one", "sdz3");
  EXPECT_EQ(LinuxVolumeIdentity(system.sources).volumeUUID(repo.path()), fsidOf(repo.path()));
  // No by-uuid folder at all (containers).
  DiskUUIDSources bare = system.sources;
  bare.byUuidDir = system.dir.file("missing");
  EXPECT_EQ(LinuxVolumeIdentity(bare).volumeUUID(repo.path()), fsidOf(repo.path()));
}

TEST(DiskUUID, MissingPathAndTheRealSystem) {
  tolvkit::testing::TempDir repo;
  const std::string missing = repo.file("gone");
  const std::string message =
      tolvkit::testing::raisedMessage<ex::FileNotExist>([&] { currentVolumeIdentity().volumeUUID(missing); });
  EXPECT_NE(message.find("failed to statfs [" + missing + "]"), std::string::npos) << message;
  const std::string uuid = currentVolumeIdentity().volumeUUID(repo.path());
  EXPECT_FALSE(uuid.empty());
  EXPECT_EQ(currentVolumeIdentity().volumeUUID(repo.path()), uuid);
}

// Runs a system tool; its output goes to `log` for a failure's message.
bool runTool(const std::vector<std::string>& argv, const std::string& log) {
  tolvkit::process::SubProcess tool(argv);
  tool.setStdOutput(tolvkit::Path(log), 0600);
  tool.setStdError(tolvkit::Path(log), 0600);
  const int status = tool.call();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A volume (a subvolume of a btrfs image) mounted at a folder of its own; unmounted on destruction.
class VolumeMount {
 public:
  VolumeMount(const std::string& image, const std::string& subvolume, const std::string& where, const std::string& log)
      : where_(where) {
    fs::create_directories(where);
    std::string options = "loop";
    if (!subvolume.empty()) options += ",subvol=" + subvolume;
    mounted_ = runTool({"/usr/bin/mount", "-t", "btrfs", "-o", options, image, where}, log);
  }
  ~VolumeMount() {
    if (mounted_) ::umount2(where_.c_str(), 0);
  }
  VolumeMount(const VolumeMount&) = delete;
  VolumeMount& operator=(const VolumeMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// The kernel mounts a btrfs whose fsid another mounted one already has (an image copy of a mounted disk, or a
// killed run's mount still ending as the next run mounts the disk) under a random fsid, for as long as it stays
// mounted: the volume keeps the identity it has when mounted alone, and so keeps what is tied to it.
TEST(DiskUUID, ABtrfsVolumeKeepsItsIdentityWhenACopyOfItsFileSystemIsMountedFirst) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  if (!fs::exists("/sys/fs/btrfs/features/temp_fsid")) {
    TOLVKIT_SKIP_FOR("btrfs-temp-fsid", "the kernel (before Linux 6.7) mounts no copy of a mounted btrfs");
  }
  tolvkit::testing::TempDir dir;
  const std::string log = dir.file("tools.log");
  const std::string image = dir.file("disk.img");
  std::ofstream(image).close();
  fs::resize_file(image, 128 << 20);
  ASSERT_TRUE(runTool({"/usr/sbin/mkfs.btrfs", "-q", "-f", image}, log)) << tolvkit::testing::readFile(log);
  {
    const VolumeMount top(image, "", dir.file("top"), log);
    ASSERT_TRUE(top.mounted()) << tolvkit::testing::readFile(log);
    ASSERT_TRUE(runTool({"/usr/bin/btrfs", "subvolume", "create", dir.file("top/volume")}, log))
        << tolvkit::testing::readFile(log);
  }
  const std::string copy = dir.file("copy.img");
  fs::copy_file(image, copy);

  std::string alone;
  {
    const VolumeMount volume(image, "volume", dir.file("volume"), log);
    ASSERT_TRUE(volume.mounted()) << tolvkit::testing::readFile(log);
    alone = currentVolumeIdentity().volumeUUID(dir.file("volume"));
  }
  const VolumeMount first(copy, "", dir.file("copy"), log);
  ASSERT_TRUE(first.mounted()) << tolvkit::testing::readFile(log);
  const VolumeMount volume(image, "volume", dir.file("volume"), log);
  ASSERT_TRUE(volume.mounted()) << tolvkit::testing::readFile(log);
  EXPECT_EQ(currentVolumeIdentity().volumeUUID(dir.file("volume")), alone);
}

}  // namespace
}  // namespace tolvkit::platform
