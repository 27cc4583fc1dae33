// The working space a daemon accepts: root's own, with no name on the way that another user can change.
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <korvi-daemon/daemon/working_space.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::kNobodyId;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void makeFolder(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Gives the folder `path` an access ACL that lets user `writer` write: the group bits become its mask.
void setAccessAclWithWriter(const std::string& path, uint32_t writer) {
  const std::string text = "u::rwx,u:" + std::to_string(writer) + ":rwx,g::r-x,m::rwx,o::r-x";
  const acl_t acl = ::acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  const int set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  ::acl_free(acl);
  ASSERT_EQ(set, 0) << path;
  ASSERT_EQ(modeOf(path), 0775u);
}

TEST(PrepareWorkingSpaceTest, RootsOwnFolderIsTightenedAndAnythingAnotherUserCanChangeIsRefused) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // folders and links of another user
  struct Case {
    const char* what;
    // Sets the scene below `root` (0755, root's); returns the working space's path.
    std::function<std::string(const std::string& root)> scene;
    const char* problem;           // a part of the refusal, or nullptr when the working space is used
    mode_t modeAfter;              // the working space's bits once used
    const char* note;              // a part of the note, or "" when there is none
    const char* absent = nullptr;  // below `root`: what a refusal must not have made
  };
  // The working space itself, with `mode` and `owner`.
  const auto wsFolder = [](mode_t mode, uid_t owner) {
    return [=](const std::string& root) {
      makeFolder(root + "/ws", mode, owner);
      return root + "/ws";
    };
  };
  const Case cases[] = {
      {"missing", [](const std::string& root) { return root + "/a/ws"; }, nullptr, 0755, ""},
      {"root's, private", wsFolder(0700, 0), nullptr, 0700, ""},
      {"root's, open to every user's writes", wsFolder(0777, 0), nullptr, 0755, "(mode 0777); made it 0755"},
      {"root's, sticky and open to writes", wsFolder(01777, 0), nullptr, 01755, "(mode 1777); made it 1755"},
      {"root's, in a sticky folder every user may write",
       [](const std::string& root) {
         makeFolder(root + "/shared", 01777, 0);
         makeFolder(root + "/shared/ws", 0755, 0);
         return root + "/shared/ws";
       },
       nullptr, 0755, ""},
      {"another user's", wsFolder(0755, kNobodyId), "belongs to user 65534, not to user 0", 0, ""},
      {"a link to a folder of root's",
       [](const std::string& root) {
         makeFolder(root + "/real", 0755, 0);
         EXPECT_EQ(::symlink((root + "/real").c_str(), (root + "/ws").c_str()), 0);
         return root + "/ws";
       },
       "is a link; give the folder itself", 0, ""},
      {"a link given with a trailing slash",
       [](const std::string& root) {
         makeFolder(root + "/real", 0755, 0);
         EXPECT_EQ(::symlink((root + "/real").c_str(), (root + "/ws").c_str()), 0);
         return root + "/ws/";
       },
       "is a link; give the folder itself", 0, ""},
      {"in a folder others may rename entries of",
       [](const std::string& root) {
         makeFolder(root + "/open", 0777, 0);
         makeFolder(root + "/open/ws", 0755, 0);
         return root + "/open/ws";
       },
       "lets other users rename its entries (mode 0777)", 0, ""},
      {"in another user's folder, in a sticky one",
       [](const std::string& root) {
         makeFolder(root + "/shared", 01777, 0);
         makeFolder(root + "/shared/theirs", 0755, kNobodyId);
         EXPECT_EQ(::mkdir((root + "/shared/theirs/ws").c_str(), 0755), 0);
         return root + "/shared/theirs/ws";
       },
       "is user 65534's in the folder", 0, ""},
      {"through another user's link",
       [](const std::string& root) {
         makeFolder(root + "/real", 0755, 0);
         makeFolder(root + "/real/ws", 0755, 0);
         EXPECT_EQ(::symlink((root + "/real").c_str(), (root + "/via").c_str()), 0);
         EXPECT_EQ(::lchown((root + "/via").c_str(), kNobodyId, kNobodyId), 0);
         return root + "/via/ws";
       },
       "is a link of user 65534", 0, ""},
      {"in a plain user's folder, in root's",
       [](const std::string& root) {
         makeFolder(root + "/theirs", 0755, kNobodyId);
         makeFolder(root + "/theirs/ws", 0755, 0);
         return root + "/theirs/ws";
       },
       "is user 65534's, who can rename its entries", 0, ""},
      {"in root's folder whose access ACL lets a named user write",
       [](const std::string& root) {
         makeFolder(root + "/acl", 0775, 0);
         setAccessAclWithWriter(root + "/acl", kNobodyId);
         makeFolder(root + "/acl/ws", 0755, 0);
         return root + "/acl/ws";
       },
       "lets other users rename its entries (mode 0775)", 0, ""},
      {"through root's link into a folder others may rename entries of",
       [](const std::string& root) {
         makeFolder(root + "/open", 0777, 0);
         makeFolder(root + "/open/real", 0755, 0);
         EXPECT_EQ(::symlink((root + "/open/real").c_str(), (root + "/via").c_str()), 0);
         return root + "/via/ws";
       },
       "/open' on the way to the working space", 0, "", "open/real/ws"},
      {"missing, in a folder others may rename entries of",
       [](const std::string& root) {
         makeFolder(root + "/open", 0777, 0);
         return root + "/open/a/ws";
       },
       "lets other users rename its entries (mode 0777)", 0, "", "open/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string workingSpace = c.scene(root.path());
    std::string problem;
    std::string note = "left from before";
    const std::unique_ptr<tolvkit::ScopedFd> held = KorviDaemon::prepareWorkingSpace(workingSpace, problem, note);
    const bool used = held != nullptr;
    const std::string named =
        workingSpace.back() == '/' ? workingSpace.substr(0, workingSpace.size() - 1) : workingSpace;
    if (c.problem != nullptr) {
      EXPECT_FALSE(used);
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_NE(problem.find(named), std::string::npos) << problem;
      // Nothing is made on a way refused.
      if (c.absent != nullptr) {
        EXPECT_FALSE(std::filesystem::exists(root.file(c.absent))) << c.absent;
      }
      continue;
    }
    ASSERT_TRUE(used) << problem;
    EXPECT_EQ(modeOf(workingSpace), c.modeAfter);
    if (*c.note == '\0') {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_NE(note.find(c.note), std::string::npos) << note;
      EXPECT_NE(note.find(workingSpace), std::string::npos) << note;
    }
  }
}

}  // namespace
