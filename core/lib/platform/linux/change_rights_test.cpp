// Who besides its owner may change a file or folder, by its mode and its real ACLs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <tolvkit/fs/change_rights.h>
#include <tolvkit/testing/acl.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::Changers;
using tolvkit::testing::kNobodyId;
using tolvkit::testing::setAcl;

TEST(ChangeRightsTest, TheModeTheOwnerAndEveryAclEntryThatLetsAnotherWriteAreJudged) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // files of another user and group
  struct Case {
    const char* what;
    bool folder;
    std::function<void(const std::string& path)> scene;  // on a new file 0644 or folder 0755 of root's, group 0
    Changers who;
    const char* why;  // a part of the reason, "" when only the owner may change it
  };
  const auto mode = [](mode_t bits) {
    return [bits](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), bits), 0); };
  };
  const auto group = [](gid_t gid, mode_t bits) {
    return [=](const std::string& path) {
      ASSERT_EQ(::chown(path.c_str(), 0, gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), bits), 0);
    };
  };
  const auto acl = [](const std::string& text, bool asDefault = false) {
    return [=](const std::string& path) { setAcl(path, text, asDefault); };
  };
  const Case cases[] = {
      {"root's private file", false, mode(0600), Changers::kOwnerOnly, ""},
      {"root's file every user may write", false, mode(0666), Changers::kOthersWrite, "mode 0666"},
      {"root's file its group 0 may write", false, group(0, 0664), Changers::kOwnerOnly, ""},
      {"root's file another group may write", false, group(kNobodyId, 0664), Changers::kOthersWrite, "mode 0664"},
      {"another user's file", false,
       [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), kNobodyId, kNobodyId), 0); },
       Changers::kAnotherOwner, "user 65534's"},
      {"a file whose access ACL lets a named user write", false, acl("u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--"),
       Changers::kOthersWrite, "its access ACL lets user 65534 write"},
      {"a file whose access ACL lets a named group write", false, acl("u::rw-,g::r--,g:65534:rw-,m::rw-,o::r--"),
       Changers::kOthersWrite, "its access ACL lets group 65534 write"},
      {"a file whose ACL mask keeps a named user from writing", false, acl("u::rw-,u:65534:rw-,g::r--,m::r--,o::r--"),
       Changers::kOwnerOnly, ""},
      {"a file whose access ACL lets root's group write", false, acl("u::rw-,g::r--,g:0:rw-,m::rw-,o::r--"),
       Changers::kOwnerOnly, ""},
      {"a file of another group whose ACL lets that group write", false,
       [](const std::string& path) {
         ASSERT_EQ(::chown(path.c_str(), 0, kNobodyId), 0);
         setAcl(path, "u::rw-,u:0:rw-,g::rw-,m::rw-,o::r--");
       },
       Changers::kOthersWrite, "its access ACL lets group 65534 write"},
      {"root's folder every user may write", true, mode(01777), Changers::kOthersWrite, "mode 1777"},
      {"a folder whose access ACL lets a named user add names", true, acl("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"),
       Changers::kOthersWrite, "its access ACL lets user 65534 write"},
      {"a folder whose default ACL lets a named user write what is made in it", true,
       acl("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", true), Changers::kInherited,
       "its default ACL lets user 65534 write what is made in it"},
      {"a folder whose default ACL lets every user write what is made in it", true, acl("u::rwx,g::r-x,o::rwx", true),
       Changers::kInherited, "its default ACL lets every other user write"},
      {"a folder whose default ACL mask keeps a named user from writing", true,
       acl("u::rwx,u:65534:rwx,g::r-x,m::r-x,o::r-x", true), Changers::kOwnerOnly, ""},
      {"a folder whose default ACL lets a named user read", true, acl("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x", true),
       Changers::kOwnerOnly, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir dir;
    const std::string path = dir.file("node");
    if (c.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      tolvkit::testing::writeFile(path, "x");
    }
    ASSERT_EQ(::chmod(path.c_str(), c.folder ? 0755 : 0644), 0);
    c.scene(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    const tolvkit::ChangeRights rights = tolvkit::changeRights(fd, st);
    ::close(fd);
    EXPECT_EQ(rights.who, c.who) << rights.why;
    if (*c.why == '\0') {
      EXPECT_EQ(rights.why, "");
    } else {
      EXPECT_NE(rights.why.find(c.why), std::string::npos) << rights.why;
    }
  }
}

}  // namespace
