/*
 * Checks that ExtendedAttributesManager keeps named values in a file's native user attributes and,
 * where the native calls refuse them, in a JSON side file next to it. NativeRefusal replaces the
 * process-wide native calls for one scope, so a test picks which call fails and with what errno.
 * sideFileBehaviour holds the checks common to a stood-in refusal and a real file system without
 * user attributes. The last test mounts such a file system in a child process and runs the
 * disabled test there, passing the directory through the environment.
 */
#include <tolvkit/os/extended_attributes.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/platform/native_attributes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using tolvkit::os::ExtendedAttributesManager;
namespace ex = tolvkit::exception;
namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the content is written before the
// path is handed on.
std::string makeFile(const std::string& path) {
  std::ofstream(path) << "content";
  return path;
}

// Directory iteration has no defined order; sorting lets callers compare against a fixed list, in
// which names with a leading dot precede lower-case ones.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Stands in a file system whose native calls fail with chosen errno values, restoring the
// system's calls at the end of the scope. Calls whose errno is 0 go to the system.
class NativeRefusal final : public tolvkit::platform::NativeAttributes {
 public:
  // With only setErr given, the other three calls fail with ENOTSUP too, so NativeRefusal(ENOTSUP)
  // refuses everything. The object registers its own address and must therefore outlive each call
  // made through it.
  explicit NativeRefusal(int setErr, int getErr = ENOTSUP, int listErr = ENOTSUP, int removeErr = ENOTSUP)
      : setErr_(setErr), getErr_(getErr), listErr_(listErr), removeErr_(removeErr) {
    tolvkit::platform::setNativeAttributesForTesting(this);
  }
  ~NativeRefusal() override { tolvkit::platform::setNativeAttributesForTesting(nullptr); }
  // A copy's destructor would end the replacement while the first object is still meant to be
  // active.
  NativeRefusal(const NativeRefusal&) = delete;
  NativeRefusal& operator=(const NativeRefusal&) = delete;

  int set(const std::string& path, const std::string& name, const void* value, size_t size) override {
    return setErr_ == 0 ? system_.set(path, name, value, size) : refuse(setErr_);
  }
  ssize_t get(const std::string& path, const std::string& name, void* buffer, size_t size) override {
    return getErr_ == 0 ? system_.get(path, name, buffer, size) : refuse(getErr_);
  }
  int list(const std::string& path, std::vector<std::string>* names) override {
    return listErr_ == 0 ? system_.list(path, names) : refuse(listErr_);
  }
  int remove(const std::string& path, const std::string& name) override {
    return removeErr_ == 0 ? system_.remove(path, name) : refuse(removeErr_);
  }

 private:
  // Fails the way a system call does, with -1 and the reason in errno, which is what the manager's
  // choice of store rests on.
  static int refuse(int err) {
    errno = err;
    return -1;
  }

  // Taken from the system object, not from whatever is currently installed, which would be this
  // object and lead back here.
  tolvkit::platform::NativeAttributes& system_ = tolvkit::platform::systemNativeAttributes();
  const int setErr_, getErr_, listErr_, removeErr_;
};

// What every store must do where the native attributes are refused; `dir` lies on such a
// file system (or the refusal is stood in).
void sideFileBehaviour(const std::string& dir) {
  const std::string file = makeFile(dir + "/x.bin");
  // The side file sits in the same directory and wraps the file's name: x.bin gives
  // .tolvkit_x.bin.json.
  const std::string side = dir + "/.tolvkit_x.bin.json";
  ExtendedAttributesManager attrs(file);

  // Reading and removing come before the first write, to show that neither needs a side file or
  // creates one.
  EXPECT_EQ(attrs.getString("nothing"), std::nullopt);
  EXPECT_FALSE(fs::exists(side)) << "a read created the side file";
  EXPECT_FALSE(attrs.removeName("nothing"));

  attrs.setString("name", "value");
  // The comparison is exact, tab and spaces included, so a change in JSON formatting fails here.
  // Values are held as Base64, which lets arbitrary bytes live in JSON text.
  EXPECT_EQ(tolvkit::testing::readFile(side), "{\n\t\"name\" : \"dmFsdWU=\"\n}");
  EXPECT_EQ(attrs.getString("name"), "value");
  EXPECT_THAT(attrs.listNames(), ElementsAre("name"));

  // The explicit length of 4 keeps both NUL bytes; without it the string would end after the "a".
  const std::string withNul("a\0b\0", 4);
  attrs.setString("bytes", withNul);
  attrs.setBytes("raw", {0, 255, 0});
  EXPECT_EQ(attrs.getString("bytes"), withNul);
  EXPECT_EQ(attrs.getBytes("raw"), (std::vector<uint8_t>{0, 255, 0}));
  // 1000 bytes is the longest value accepted. This also overwrites an existing name, which must
  // still be listed once below.
  attrs.setString("name", std::string(1000, 'v'));
  EXPECT_EQ(attrs.getString("name"), std::string(1000, 'v'));
  attrs.setString("", "empty name");
  EXPECT_EQ(attrs.getString(""), "empty name");
  // Nothing is sorted here: the side file's names must already come in order, with the empty name
  // first.
  EXPECT_THAT(attrs.listNames(), ElementsAre("", "bytes", "name", "raw"));

  for (const char* name : {"", "bytes", "name", "raw"}) EXPECT_TRUE(attrs.removeName(name)) << name;
  // Removing the last value leaves an empty JSON object, not a deleted file, which is why the
  // directory still holds two entries at the end.
  EXPECT_EQ(tolvkit::testing::readFile(side), "{}");
  EXPECT_FALSE(attrs.removeName("name"));
  EXPECT_TRUE(attrs.listNames().empty());
  EXPECT_EQ(attrs.getString("name"), std::nullopt);
  // Only the file and its side file: no temporary left behind.
  EXPECT_THAT(listDir(dir), ElementsAre(".tolvkit_x.bin.json", "x.bin"));
}

TEST(ExtendedAttributes, RefusesAMissingFile) {
  tolvkit::testing::TempDir dir;
  // The constructor alone must throw, before any attribute is read or written.
  EXPECT_THAT([&] { ExtendedAttributesManager attrs(dir.file("missing")); },
              testing::ThrowsMessage<ex::FileNotExist>(HasSubstr(
                  "trying to manipulate the extended attributes of a non-existent file: path=" + dir.file("missing"))));
}

TEST(ExtendedAttributes, StoresNativelyWithTheUserPrefix) {
  tolvkit::testing::TempDir dir;
  const std::string file = makeFile(dir.file("f"));
  ExtendedAttributesManager attrs(file);
  // An octal escape takes at most three digits, so this is '1', NUL, '2': three bytes, as the
  // getxattr below confirms.
  attrs.setString("alpha", std::string("1\0002", 3));
  attrs.setBytes("beta", std::vector<uint8_t>(1000, 7));
  // Covers the longest accepted name and an empty value together. The empty value must come back
  // as "", distinct from the nullopt of a name that was never set.
  attrs.setString(std::string(127, 'n'), "");

  char raw[16];
  ASSERT_EQ(::getxattr(file.c_str(), "user.alpha", raw, sizeof(raw)), 3);
  EXPECT_EQ(std::string(raw, 3), std::string("1\0002", 3));
  EXPECT_EQ(attrs.getString("alpha"), std::string("1\0002", 3));
  EXPECT_EQ(attrs.getBytes("beta"), std::vector<uint8_t>(1000, 7));
  EXPECT_EQ(attrs.getString(std::string(127, 'n')), "");
  EXPECT_EQ(attrs.getString("gamma"), std::nullopt);

  // Attributes outside the user namespace are neither listed nor touched.
  const bool trusted = ::setxattr(file.c_str(), "trusted.other", "x", 1, 0) == 0;
  // The order of a native listing is up to the file system, hence the sort.
  auto names = attrs.listNames();
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("alpha", "beta", std::string(127, 'n')));
  // Setting a trusted attribute needs privileges, so an ordinary run skips this check.
  if (trusted) {
    EXPECT_EQ(::getxattr(file.c_str(), "trusted.other", raw, sizeof(raw)), 1);
  }

  EXPECT_TRUE(attrs.removeName("alpha"));
  EXPECT_FALSE(attrs.removeName("alpha"));
  EXPECT_EQ(attrs.getString("alpha"), std::nullopt);
  EXPECT_THAT(listDir(dir.path()), ElementsAre("f")) << "native stores need no side file";
}

TEST(ExtendedAttributes, EnforcesNameAndValueLimits) {
  tolvkit::testing::TempDir dir;
  ExtendedAttributesManager attrs(makeFile(dir.file("f")));
  // Each call is one past a limit, 1001 bytes of value and then 128 of name; the sizes in the
  // message tell which one was hit.
  EXPECT_THAT([&] { attrs.setString("v", std::string(1001, 'x')); },
              testing::ThrowsMessage<ex::InvalidArgument>(HasSubstr("invalid argument name.size()=1, size=1001")));
  EXPECT_THAT([&] { attrs.setBytes(std::string(128, 'n'), {1}); },
              testing::ThrowsMessage<ex::InvalidArgument>(HasSubstr("invalid argument name.size()=128, size=1")));
  // Only writing rejects an overlong name. Reading treats it as a name that cannot exist and
  // returns nullopt.
  EXPECT_EQ(attrs.getString(std::string(128, 'n')), std::nullopt);
  EXPECT_EQ(attrs.getBytes(std::string(128, 'n')), std::nullopt);
  EXPECT_TRUE(attrs.listNames().empty());
}

TEST(ExtendedAttributes, FallsBackToTheSideFileWhenNativeAttributesAreRefused) {
  tolvkit::testing::TempDir dir;
  NativeRefusal refusal(ENOTSUP);
  sideFileBehaviour(dir.path());
}

TEST(ExtendedAttributes, ErrnoDecidesBetweenSideFileAndFailure) {
  struct Case {
    int setErr;
    bool toSideFile;
  };
  // The first four errno values mean that this store cannot take the attribute, so the side file
  // does. The other three are real failures and must reach the caller.
  for (const Case c : {Case{ENOTSUP, true}, Case{ERANGE, true}, Case{ENAMETOOLONG, true}, Case{E2BIG, true},
                       Case{EIO, false}, Case{ENOSPC, false}, Case{EPERM, false}}) {
    tolvkit::testing::TempDir dir;
    ExtendedAttributesManager attrs(makeFile(dir.file("f")));
    // ENODATA from get and remove says "no such attribute", which sends the lookup on to the side
    // file. The manager already exists at this point, so it must fetch the native calls on each
    // use, not at construction.
    NativeRefusal refusal(c.setErr, ENODATA, 0, ENODATA);
    if (c.toSideFile) {
      attrs.setString("k", "v");
      EXPECT_EQ(attrs.getString("k"), "v") << c.setErr;
      EXPECT_TRUE(fs::exists(dir.file(".tolvkit_f.json"))) << c.setErr;
    } else {
      try {
        attrs.setString("k", "v");
        ADD_FAILURE() << "errno " << c.setErr << " was not raised";
      } catch (const ex::Exception& e) {
        EXPECT_EQ(e.getErrorCode(), c.setErr);
        EXPECT_THAT(e.what(), HasSubstr("error calling setxattr"));
      }
      // A failure that is raised must not leave a value behind in the side file.
      EXPECT_FALSE(fs::exists(dir.file(".tolvkit_f.json"))) << c.setErr;
    }
  }

  tolvkit::testing::TempDir dir;
  ExtendedAttributesManager attrs(makeFile(dir.file("f")));
  {
    // The same errno is judged per call: ERANGE and ENAMETOOLONG divert a set to the side file,
    // but raise from get and remove.
    NativeRefusal refusal(0, ERANGE, 0, ENAMETOOLONG);
    EXPECT_THAT([&] { attrs.getString("k"); },
                testing::ThrowsMessage<ex::Exception>(HasSubstr("error calling getxattr")));
    EXPECT_THAT([&] { attrs.removeName("k"); },
                testing::ThrowsMessage<ex::Exception>(HasSubstr("error calling removexattr")));
  }
  NativeRefusal refusal(0, 0, EIO, 0);
  EXPECT_THAT([&] { attrs.listNames(); }, testing::ThrowsMessage<ex::IOError>(HasSubstr("error calling listxattr")));
}

TEST(ExtendedAttributes, NativeValueShadowsTheSideFileUntilRemoved) {
  tolvkit::testing::TempDir dir;
  ExtendedAttributesManager attrs(makeFile(dir.file("f")));
  {
    // Once this scope ends, native calls work again while the side file still holds "k", so both
    // stores now have the name.
    NativeRefusal refusal(ENOTSUP);
    attrs.setString("k", "from side file");
  }
  attrs.setString("k", "native");
  EXPECT_EQ(attrs.getString("k"), "native");
  // Listing joins the two stores without merging duplicates, so a name held in both appears twice.
  EXPECT_THAT(attrs.listNames(), ElementsAre("k", "k"));
  // Each removal takes away one copy, the native one first. The second reaches the side file, and
  // the third finds nothing.
  EXPECT_TRUE(attrs.removeName("k"));
  EXPECT_EQ(attrs.getString("k"), "from side file");
  EXPECT_TRUE(attrs.removeName("k"));
  EXPECT_FALSE(attrs.removeName("k"));
}

TEST(ExtendedAttributes, SideFileIsAsReadableAsItsFileAndKeepsItsMode) {
  tolvkit::testing::TempDir dir;
  const std::string file = makeFile(dir.file("f"));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ExtendedAttributesManager attrs(file);
  NativeRefusal refusal(ENOTSUP);
  const std::string side = dir.file(".tolvkit_f.json");
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(side.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  };
  attrs.setString("a", "1");
  EXPECT_EQ(mode(), 0640u);
  // 0600 differs from the data file's 0640, so a rewrite that took the mode from the data file
  // again would be noticed.
  ASSERT_EQ(::chmod(side.c_str(), 0600), 0);
  attrs.setString("b", "2");
  EXPECT_TRUE(attrs.removeName("a"));
  EXPECT_EQ(mode(), 0600u);
}

TEST(ExtendedAttributes, OversizedSideFileValueIsCorruption) {
  tolvkit::testing::TempDir dir;
  const std::string file = makeFile(dir.file("f"));
  // Written by hand because setString refuses 1001 bytes. The limit applies to the decoded length,
  // one byte too many here.
  std::ofstream(dir.file(".tolvkit_f.json"))
      << "{\"big\" : \"" << tolvkit::toBase64(std::string(1001, 'x'), tolvkit::Base64Mode::Standard) << "\"}";
  ExtendedAttributesManager attrs(file);
  EXPECT_THAT([&] { attrs.getString("big"); },
              testing::ThrowsMessage<ex::Exception>(HasSubstr("corrupted extended attributes, path=" + file)));
  EXPECT_THAT([&] { attrs.getBytes("big"); },
              testing::ThrowsMessage<ex::Exception>(HasSubstr("corrupted extended attributes")));
}

TEST(ExtendedAttributes, FailedSideFileRewriteKeepsTheStoredValues) {
  tolvkit::testing::TempDir dir;
  ExtendedAttributesManager attrs(makeFile(dir.file("f")));
  NativeRefusal refusal(ENOTSUP);
  attrs.setString("segment", std::string(16, 's'));
  const std::string side = dir.file(".tolvkit_f.json");
  const std::string before = tolvkit::testing::readFile(side);
  struct stat was {};
  ASSERT_EQ(::stat(side.c_str(), &was), 0);

  // A file-size limit below the new content makes the write fail half way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The stored JSON
  // is 43 bytes, giving a limit of 63, while 900 bytes become 1200 Base64 characters.
  small.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    attrs.setString("another", std::string(900, 'a'));
    ADD_FAILURE() << "the write was not refused";
  } catch (const ex::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to write json to file: path=" + side));
    EXPECT_EQ(e.getErrorCode(), EFBIG);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  // The old content must survive byte for byte, and the half-written temporary must be gone.
  EXPECT_EQ(tolvkit::testing::readFile(side), before);
  EXPECT_EQ(attrs.getString("segment"), std::string(16, 's'));
  EXPECT_THAT(listDir(dir.path()), ElementsAre(".tolvkit_f.json", "f"));

  // A successful update replaces the file by rename, never rewrites it in place.
  attrs.setString("another", "a");
  struct stat now {};
  ASSERT_EQ(::stat(side.c_str(), &now), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number.
  EXPECT_NE(now.st_ino, was.st_ino);
}

// The real thing: a ramfs, which refuses user attributes, mounted in a mount
// namespace by a child that then runs sideFileBehaviour on it as a fresh test program.
TEST(ExtendedAttributesOnRamfs, DISABLED_SideFileBehaviour) {
  // The parent test sets this variable. The DISABLED_ prefix keeps ordinary runs, which have no
  // such directory, from starting this test.
  const char* dir = std::getenv("KORVI_XATTR_RAMFS_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string probe = std::string(dir) + "/probe";
  makeFile(probe);
  ASSERT_NE(::setxattr(probe.c_str(), "user.x", "1", 1, 0), 0);
  // errno has to be checked directly after setxattr, before another call can change it.
  ASSERT_EQ(errno, ENOTSUP) << "the file system accepts user attributes after all";
  ::unlink(probe.c_str());
  // The probe is unlinked first because sideFileBehaviour expects to find only its own two files
  // in the directory.
  sideFileBehaviour(dir);
}

TEST(ExtendedAttributes, FallsBackOnAFileSystemWithoutUserAttributes) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a mount namespace of its own and a ramfs mounted in it
  tolvkit::testing::TempDir dir;
  const pid_t pid = ::fork();
  // The child leaves only through exec or _exit. Returning would run the remaining tests twice and
  // let its copy of TempDir clean up the parent's directory.
  if (pid == 0) {
    // A slave copy: unmounts elsewhere reach it, so that it keeps no other test's file system alive.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        ::mount("none", dir.path().c_str(), "ramfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    ::setenv("KORVI_XATTR_RAMFS_DIR", dir.path().c_str(), 1);
    ::execl("/proc/self/exe", "core_os_test", "--gtest_filter=ExtendedAttributesOnRamfs.DISABLED_SideFileBehaviour",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(78);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fails if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 77) << "the kernel refused root a mount namespace of its own or a ramfs in it";
  // 78 here means that exec failed, and 1 that a check in the child did. The ramfs vanishes with
  // the child's namespace, so nothing is unmounted.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
