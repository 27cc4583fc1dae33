// The working space a daemon accepts: root's own, with no name on the way that another user can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <korvi-daemon/daemon/working_space.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/config/config.h>
#include <tolvkit/testing/acl.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::kNobodyId;

// Returns the permission bits with the sticky, setuid and setgid bits, so a result may be 01755.
// lstat reads a link itself, not its target. The zeroed struct makes a failed call return 0 beside
// the reported failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Must run as root, since it gives the folder away. The final chmod sets the mode because mkdir's
// mode is cut by the umask: 0777 under a umask of 022 would come out as 0755. A failed ASSERT
// leaves this helper only; the calling test runs on.
void makeFolder(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Gives the folder `path` an access ACL that lets user `writer` write: the group bits become its mask.
void setAccessAclWithWriter(const std::string& path, uint32_t writer) {
  // The group is granted r-x, yet stat then shows the mask in the group's place: rwx for the
  // owner, rwx from the mask and r-x for others read as 0775. The check below confirms that the
  // ACL took effect.
  tolvkit::testing::setAcl(path, "u::rwx,u:" + std::to_string(writer) + ":rwx,g::r-x,m::rwx,o::r-x");
  EXPECT_EQ(modeOf(path), 0775u);
}

// Gives the folder `path` a default ACL that lets user `writer` write what is made in it.
void setDefaultAclWithWriter(const std::string& path, uint32_t writer) {
  // The last argument makes this a default ACL. It is inherited by what is created in the folder
  // and does not open the folder itself, so no mode is checked here.
  tolvkit::testing::setAcl(path, "u::rwx,u:" + std::to_string(writer) + ":rwx,g::r-x,m::rwx,o::r-x", true);
}

// Runs prepareWorkingSpace once per row, each on a scene of its own. A row with a `problem` must
// be refused with that text; a row without one must yield a descriptor, the mode `modeAfter` and
// the expected note.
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
    // Captures by copy, because the returned function runs in the loop below, long after the
    // parameters of this call are gone.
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
         // The sticky bit lets only an entry's owner, the folder's owner or root rename or remove
         // an entry. Root's `ws` therefore stays in place although every user may add names beside
         // it.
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
         // With a trailing slash the system resolves the link, so even lstat would report the
         // folder behind it. The refusal must still see the link.
         makeFolder(root + "/real", 0755, 0);
         EXPECT_EQ(::symlink((root + "/real").c_str(), (root + "/ws").c_str()), 0);
         return root + "/ws/";
       },
       "is a link; give the folder itself", 0, ""},
      {"in a folder others may rename entries of",
       [](const std::string& root) {
         // Without the sticky bit, write permission on the folder is enough to rename `ws` and put
         // something else under its name, whoever owns `ws`.
         makeFolder(root + "/open", 0777, 0);
         makeFolder(root + "/open/ws", 0755, 0);
         return root + "/open/ws";
       },
       "lets other users rename its entries (mode 0777)", 0, ""},
      {"in another user's folder, in a sticky one",
       [](const std::string& root) {
         // The sticky bit protects `theirs` from third users but not from its own owner, who can
         // also rename root's `ws` inside it.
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
         // lchown changes the owner of the link itself; chown would follow it and give away
         // `real`. The folder behind the link stays root's, so the link's owner is the sole ground
         // for refusal.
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
         // The mode 0775 expected in the refusal is the ACL's mask showing through the group bits.
         // An access ACL is not inherited, so the `ws` made next is a plain 0755 folder.
         setAccessAclWithWriter(root + "/acl", kNobodyId);
         makeFolder(root + "/acl/ws", 0755, 0);
         return root + "/acl/ws";
       },
       "lets other users rename its entries (mode 0775)", 0, ""},
      {"through root's link into a folder others may rename entries of",
       [](const std::string& root) {
         makeFolder(root + "/open", 0777, 0);
         makeFolder(root + "/open/real", 0755, 0);
         // The link and the folder holding it are root's, so the refusal has to come from the
         // folders the link leads through: `open` lies on the way to `open/real`. The missing `ws`
         // must not be made there.
         EXPECT_EQ(::symlink((root + "/open/real").c_str(), (root + "/via").c_str()), 0);
         return root + "/via/ws";
       },
       "/open' on the way to the working space", 0, "", "open/real/ws"},
      {"missing, given through '..' over a missing folder", [](const std::string& root) { return root + "/a/../ws"; },
       nullptr, 0755, "", "a"},
      // Another user may yet make the missing name a link: the '..' would then lead where it points.
      {"given through '..' over a name missing in a folder others may rename entries of",
       [](const std::string& root) {
         makeFolder(root + "/open", 0777, 0);
         makeFolder(root + "/r1", 0755, 0);
         // Read by text alone, `open/a/../..` is the root folder and the path means `r1/ws`, where
         // no other user can write. The system walks it name by name, though, so `a` in the open
         // folder decides where it leads.
         return root + "/open/a/../../r1/ws";
       },
       "/open' on the way to the working space", 0, "", "r1/ws"},
      {"given through '..' over a name missing in a sticky folder every user may write",
       [](const std::string& root) {
         makeFolder(root + "/shared", 01777, 0);
         makeFolder(root + "/r1", 0755, 0);
         // The three '..' undo `b`, `a` and `shared`, which by text gives `r1/ws`. A sticky folder
         // stops others from renaming root's entries, not from creating a name that is still
         // missing, so `a` is refused here.
         return root + "/shared/a/b/../../../r1/ws";
       },
       "is missing in the folder", 0, "", "r1/ws"},
      {"given through '..' over root's folders, one in a sticky folder",
       [](const std::string& root) {
         makeFolder(root + "/shared", 01777, 0);
         // Here `a` already exists and is root's, so the sticky folder keeps others from replacing
         // it, unlike the missing name in the row above. The path comes to `r1/ws`, and `r1/b`,
         // stepped into and out of again, must not be made.
         makeFolder(root + "/shared/a", 0755, 0);
         makeFolder(root + "/r1", 0755, 0);
         return root + "/shared/a/../../r1/b/../ws";
       },
       nullptr, 0755, "", "r1/b"},
      {"root's, its access ACL lets a named user write",
       [](const std::string& root) {
         makeFolder(root + "/ws", 0755, 0);
         // An access ACL on the working space itself is repaired, not refused: the mode goes from
         // 0775 to 0755 and the note names the user who could write.
         setAccessAclWithWriter(root + "/ws", kNobodyId);
         return root + "/ws";
       },
       nullptr, 0755, "(mode 0775): its access ACL lets user 65534 write; made it 0755"},
      {"root's, its default ACL lets a named user write what is made in it",
       [](const std::string& root) {
         makeFolder(root + "/ws", 0755, 0);
         // A default ACL is a ground for refusal, where open mode bits or an access ACL are
         // tightened. The files made later would inherit the named user's write access.
         setDefaultAclWithWriter(root + "/ws", kNobodyId);
         return root + "/ws";
       },
       "gives what is made in it an ACL that lets others write (its default ACL lets user 65534 write what is made "
       "in it); remove its default ACL",
       0, ""},
      {"missing, in root's folder whose default ACL lets a named user write",
       [](const std::string& root) {
         makeFolder(root + "/inherits", 0755, 0);
         // `ws` would inherit the ACL at the moment it is made, so the refusal must come before
         // its creation; `inherits/ws` is checked to be absent.
         setDefaultAclWithWriter(root + "/inherits", kNobodyId);
         return root + "/inherits/ws";
       },
       "inherits' on the way to the working space", 0, "", "inherits/ws"},
      {"through root's link in a plain user's folder",
       [](const std::string& root) {
         makeFolder(root + "/real", 0755, 0);
         makeFolder(root + "/real/ws", 0755, 0);
         makeFolder(root + "/theirs", 0755, kNobodyId);
         // The link is root's own and so is its target, but the owner of `theirs` can rename the
         // link and put another in its place.
         EXPECT_EQ(::symlink((root + "/real").c_str(), (root + "/theirs/via").c_str()), 0);
         return root + "/theirs/via/ws";
       },
       "is user 65534's, who can rename its entries", 0, ""},
      {"missing, in a folder others may rename entries of",
       [](const std::string& root) {
         // Two levels are missing below the open folder. Neither may be made: `open/a` absent
         // means that `open/a/ws` is absent too.
         makeFolder(root + "/open", 0777, 0);
         return root + "/open/a/ws";
       },
       "lets other users rename its entries (mode 0777)", 0, "", "open/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir root;
    // The rows are written for a parent that root alone can write; this fixes its mode whatever
    // the temporary folder was created with.
    EXPECT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string workingSpace = c.scene(root.path());
    std::string problem;
    // Starts filled, so that the rows expecting an empty note also prove that the call clears what
    // the caller passed in.
    std::string note = "left from before";
    // A null result means refused, with the reason in `problem`. Otherwise the descriptor is held
    // to the end of the iteration, while the checks below run.
    const std::unique_ptr<tolvkit::ScopedFd> held = KorviDaemon::prepareWorkingSpace(workingSpace, problem, note);
    const bool used = held != nullptr;
    // A refusal names the path without its trailing slash: for `.../ws/` the text looked for is
    // `.../ws`.
    const std::string named =
        workingSpace.back() == '/' ? workingSpace.substr(0, workingSpace.size() - 1) : workingSpace;
    // Nothing stray is made, nor anything on a way refused.
    if (c.absent != nullptr) {
      // Checked before the branch on `problem`, because it also holds for accepted rows: `a/../ws`
      // is used without `a` ever being made.
      EXPECT_FALSE(std::filesystem::exists(root.file(c.absent))) << c.absent;
    }
    if (c.problem != nullptr) {
      EXPECT_FALSE(used);
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_NE(problem.find(named), std::string::npos) << problem;
      continue;
    }
    EXPECT_TRUE(used) << problem;
    // Stops here after a failed use, since the checks below would add only misleading failures
    // about a folder that may not exist.
    if (!used) continue;
    // The path must be resolved first: for `a/../ws` with `a` missing, lstat on the raw path
    // fails, while weakly_canonical removes the pair and gives the real folder.
    EXPECT_EQ(modeOf(std::filesystem::weakly_canonical(workingSpace)), c.modeAfter);
    if (*c.note == '\0') {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_NE(note.find(c.note), std::string::npos) << note;
      EXPECT_NE(note.find(workingSpace), std::string::npos) << note;
    }
  }
}

// The entries set aside from the working space `ws`, by the name they had.
std::vector<std::string> setAsideIn(const std::string& ws) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ws)) {
    const std::string name = entry.path().filename().string();
    // Cuts the name at the marker: `entry.set-aside-` and its random ending give `entry`. Names
    // without the marker are skipped, and the order is whatever the directory yields.
    const size_t at = name.find(".set-aside-");
    if (at != std::string::npos) names.push_back(name.substr(0, at));
  }
  return names;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A name of one of root's files made elsewhere (where a kernel that lets users link files they cannot write let
// another user make it) says nothing of what is in the working space: each file is kept, and its values and rows
// read back as the daemon's own.
TEST(PrepareWorkingSpaceTest, RootsOwnFilesAreKeptWhateverNamesAreAddedElsewhere) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a folder of another user's
  tolvkit::testing::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string ws = root.file("ws");
  const std::string elsewhere = root.file("theirs");
  makeFolder(ws, 0755, 0);
  makeFolder(elsewhere, 0755, kNobodyId);
  {
    sqlite3* db = korvi::db::openWithSchema("Test", ws + "/system-db.sqlite",
                                            "CREATE TABLE config (key TEXT, value TEXT);"
                                            "INSERT INTO config VALUES ('email', 'user@example.com');",
                                            1000);
    ASSERT_NE(db, nullptr);
    sqlite3_close(db);
  }
  tolvkit::testing::writeFile(ws + "/config.txt", "credential_cipher_key=0102\n");
  tolvkit::testing::writeFile(ws + "/service-status", "running");
  tolvkit::testing::writeFile(ws + "/running", "");
  tolvkit::testing::writeFile(ws + "/log-db.sqlite", "");
  const char* const names[] = {"system-db.sqlite", "config.txt", "service-status", "running", "log-db.sqlite"};
  for (const char* name : names) {
    // The mode belongs to the file, not to a name, so 0600 also keeps other users from writing
    // through the second name in their own folder.
    EXPECT_EQ(::chmod((ws + "/" + name).c_str(), 0600), 0) << name;
    EXPECT_EQ(::link((ws + "/" + name).c_str(), (elsewhere + "/" + name).c_str()), 0) << name;
  }
  // Two starts: a second name is never taken for one planted, this time or later.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    std::string problem;
    std::string note;
    const std::unique_ptr<tolvkit::ScopedFd> held = KorviDaemon::prepareWorkingSpace(ws, problem, note);
    EXPECT_NE(held, nullptr) << problem;
    EXPECT_EQ(note, "");
    EXPECT_EQ(setAsideIn(ws), std::vector<std::string>{});
    for (const char* name : names) {
      struct stat st {};
      EXPECT_EQ(::lstat((ws + "/" + name).c_str(), &st), 0) << name;
      // Still two names means that the very same file is in place. One replaced by a copy of
      // itself would show a count of 1.
      EXPECT_EQ(st.st_nlink, 2u) << name;
    }
  }
  Config config;
  EXPECT_EQ(config.read(ws + "/config.txt"), 0);
  EXPECT_EQ(config["credential_cipher_key"], "0102");
  // The schema text changes nothing here, so the row read below can only come from the database
  // filled before the two starts.
  sqlite3* db = korvi::db::openWithSchema("Test", ws + "/system-db.sqlite", "SELECT 1;", 1000);
  ASSERT_NE(db, nullptr);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM config WHERE key = 'email';", -1, &stmt, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_string(stmt, 0), "user@example.com");
  // The statement has to go first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// What only root can have made or changed stays; what another user could have put there or may change (by the
// mode or an ACL, access or default) is set aside.
TEST(PrepareWorkingSpaceTest, AnEntryOthersCouldHaveMadeOrMayChangeIsSetAside) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's names
  struct Case {
    const char* what;
    mode_t wsMode;  // the working space's mode as found
    // Makes "entry" in `ws`; `elsewhere` is another user's folder.
    std::function<void(const std::string& ws, const std::string& elsewhere)> scene;
    bool kept;
  };
  const auto file = [](mode_t mode) {
    return [=](const std::string& ws, const std::string&) {
      tolvkit::testing::writeFile(ws + "/entry", "x");
      // Set apart from the writing, because the umask would take the write bits out of a mode such
      // as 0666.
      ASSERT_EQ(::chmod((ws + "/entry").c_str(), mode), 0);
    };
  };
  const auto folder = [](const std::function<void(const std::string&)>& then) {
    // The copy capture stores the function behind the reference `then`. The argument given in the
    // table is a temporary that is gone by the time the scene runs.
    return [=](const std::string& ws, const std::string&) {
      makeFolder(ws + "/entry", 0755, 0);
      then(ws + "/entry");
    };
  };
  // Used by two rows with opposite results. In a working space found at 0755 no other user could
  // have put the name there, so it is kept; found at 0777, the file may have been linked in from
  // elsewhere.
  const auto secondName = [](const std::string& ws, const std::string& elsewhere) {
    tolvkit::testing::writeFile(ws + "/entry", "x");
    ASSERT_EQ(::chmod((ws + "/entry").c_str(), 0600), 0);
    ASSERT_EQ(::link((ws + "/entry").c_str(), (elsewhere + "/entry").c_str()), 0);
  };
  const Case cases[] = {
      {"root's private file", 0755, file(0600), true},
      {"root's folder", 0755, folder([](const std::string&) {}), true},
      {"root's folder its group 0 may write", 0755,
       folder([](const std::string& at) { ASSERT_EQ(::chmod(at.c_str(), 0775), 0); }), true},
      {"root's file with a second name", 0755, secondName, true},
      {"root's file with a second name, in a working space found open to others", 0777, secondName, false},
      {"root's file every user may write", 0755, file(0666), false},
      {"root's file whose access ACL lets a named user write", 0755,
       [](const std::string& ws, const std::string&) {
         tolvkit::testing::writeFile(ws + "/entry", "x");
         tolvkit::testing::setAcl(ws + "/entry", "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
       },
       false},
      {"root's folder whose access ACL lets a named user add names", 0755,
       folder([](const std::string& at) { setAccessAclWithWriter(at, kNobodyId); }), false},
      {"root's folder whose default ACL lets a named user write what is made in it", 0755,
       folder([](const std::string& at) { setDefaultAclWithWriter(at, kNobodyId); }), false},
      {"another user's file", 0755,
       [](const std::string& ws, const std::string&) {
         tolvkit::testing::writeFile(ws + "/entry", "x");
         ASSERT_EQ(::chown((ws + "/entry").c_str(), kNobodyId, kNobodyId), 0);
       },
       false},
      {"root's link", 0755,
       [](const std::string& ws, const std::string& elsewhere) {
         // Even root's own link is not kept. Its target here is another user's folder, so what is
         // reached through it would be under that user's control.
         ASSERT_EQ(::symlink(elsewhere.c_str(), (ws + "/entry").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir root;
    EXPECT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string ws = root.file("ws");
    makeFolder(ws, 0755, 0);
    makeFolder(root.file("theirs"), 0755, kNobodyId);
    c.scene(ws, root.file("theirs"));
    // Comes after the scene, so the mode is the one prepareWorkingSpace finds whatever the scene
    // did before.
    EXPECT_EQ(::chmod(ws.c_str(), c.wsMode), 0);
    std::string problem;
    std::string note;
    const std::unique_ptr<tolvkit::ScopedFd> held = KorviDaemon::prepareWorkingSpace(ws, problem, note);
    EXPECT_NE(held, nullptr) << problem;
    EXPECT_EQ(setAsideIn(ws), c.kept ? std::vector<std::string>{} : std::vector<std::string>{"entry"});
    // Compares two truths, so it fails both when a moved entry is missing from the note and when a
    // kept one is named in it.
    EXPECT_EQ(note.find("set aside '" + ws + "/entry'") != std::string::npos, !c.kept) << note;
  }
}

// The note of what was set aside stays one short line however much was planted: the first names and a count.
TEST(PrepareWorkingSpaceTest, TheSetAsideNoteNamesTheFirstEntriesAndCountsTheRest) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's files
  tolvkit::testing::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string ws = root.file("ws");
  // Open to all and without the sticky bit, so the unprivileged user below can create files in it.
  makeFolder(ws, 0777, 0);
  constexpr int kPlanted = 40;
  // The function's result comes back as a status: 0 when every file was made, 1 at the first
  // failure. O_EXCL makes a name that already exists count as a failure.
  ASSERT_EQ(tolvkit::testing::runAsNobody([&] {
              for (int i = 0; i < kPlanted; ++i) {
                // The first a name that would start a log line of its own.
                const std::string name = ws + "/planted-" + std::to_string(i) + (i == 0 ? "\nforged line" : "");
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) return 1;
                ::close(fd);
              }
              return 0;
            }),
            0);
  std::string problem;
  std::string note;
  const std::unique_ptr<tolvkit::ScopedFd> held = KorviDaemon::prepareWorkingSpace(ws, problem, note);
  ASSERT_NE(held, nullptr) << problem;
  EXPECT_EQ(setAsideIn(ws).size(), static_cast<size_t>(kPlanted));
  // The note spells out ten of the 40 entries; the remaining 30 appear as a count in the next
  // check. All 40 are set aside all the same, as checked above.
  EXPECT_EQ(occurrences(note, "set aside '" + ws + "/planted-"), 10u) << note;
  EXPECT_NE(note.find("; and 30 more, each as '<name>.set-aside-XXXXXX/<name>' (40 in all)"), std::string::npos)
      << note;
  EXPECT_NE(note.find("was open to other users' writes (mode 0777); made it 0755"), std::string::npos) << note;
  EXPECT_LT(note.size(), 4096u);
  EXPECT_EQ(note.find('\n'), std::string::npos) << note;
  // The line break in the name must come out as a backslash and the letter n, which keeps the note
  // on one line. This also requires planted-0 to be among the ten entries named.
  EXPECT_NE(note.find("planted-0\\nforged line"), std::string::npos) << note;
}

// However long the name another user gave what they planted, its set-aside's name fits (a long one cut, never
// inside a character): the start serves, and the next finds each set-aside finished.
TEST(PrepareWorkingSpaceTest, AnEntryOfAnyNameLengthIsSetAside) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's files
  struct Planted {
    std::string name;
    bool folder;
    size_t prefix;  // how much of the name its set-aside's name begins with
  };
  // One byte and then pairs: 1 + 127 * 2 = 255 bytes, the longest name common Linux file systems
  // take. Each pair starts at an odd offset, so a cut at 48 would split the pair at 47 and 48; the
  // cut falls at 47.
  std::string accented = "x";
  while (accented.size() < 255) accented += "\xC3\xA9";  // "é", two bytes: the 48th byte is inside one
  // The ending `.set-aside-XXXXXX` has 17 characters. A name of 250 would grow to 267, over the
  // limit of 255, and is cut to 48, giving 65. The name of 64 comes to 81 and stays whole.
  const Planted planted[] = {
      {std::string(250, 'f'), false, 48},
      {std::string(255, 'd'), true, 48},
      {accented, false, 47},
      {std::string(64, 's'), false, 64},
  };
  tolvkit::testing::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string ws = root.file("ws");
  makeFolder(ws, 0777, 0);
  ASSERT_EQ(tolvkit::testing::runAsNobody([&] {
              for (const Planted& p : planted) {
                const std::string at = ws + "/" + p.name;
                // Holds a descriptor for a file but mkdir's 0 for a folder. A negative value means
                // failure for both; the 0 of a folder must not be closed, as it would be standard
                // input.
                const int fd =
                    p.folder ? ::mkdir(at.c_str(), 0777) : ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) return 1;
                if (!p.folder) ::close(fd);
              }
              return 0;
            }),
            0);
  std::string problem;
  std::string note;
  ASSERT_NE(KorviDaemon::prepareWorkingSpace(ws, problem, note), nullptr) << problem;
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name.size());
    // symlink_status does not follow links, so even a dangling link left under the old name would
    // count as still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ws + "/" + p.name)));
    std::vector<std::string> holders;
    for (const auto& entry : std::filesystem::directory_iterator(ws)) {
      // The set-aside is a folder that holds the entry under its full, uncut name. Looking for
      // that name inside each folder finds the holder even where its own name was shortened.
      if (std::filesystem::exists(std::filesystem::symlink_status(entry.path() / p.name))) {
        holders.push_back(entry.path().filename().string());
      }
    }
    // Exactly one holder: none would mean the entry was lost, two that it was handled twice. It
    // also guards the uses of holders[0] below.
    ASSERT_EQ(holders.size(), 1u);
    const std::string prefix = holders[0].substr(0, holders[0].find(".set-aside-"));
    // Six characters follow the marker, whatever they are, so the whole name is the prefix plus
    // 17: 65 for the name of 250.
    EXPECT_EQ(holders[0].size(), prefix.size() + std::string(".set-aside-XXXXXX").size()) << holders[0];
    EXPECT_EQ(prefix, p.name.substr(0, p.prefix)) << holders[0];
  }
  // A second start on the same folder must find nothing left to do. `note` still holds the first
  // call's text, so its being empty afterwards shows that the set-aside folders were not set aside
  // again and that the mode stayed repaired.
  ASSERT_NE(KorviDaemon::prepareWorkingSpace(ws, problem, note), nullptr) << problem;
  EXPECT_EQ(note, "");
}

}  // namespace
