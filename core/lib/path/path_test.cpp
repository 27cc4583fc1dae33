/*
 * Pins the path class mainly through tables of input and expected text, so that a slash kept or
 * dropped shows up as a difference. The first tests work on text alone, with paths that need not
 * exist; the later ones use a temporary directory to check which system errors are thrown and
 * which are ignored. A short last group covers isSamePath.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/path/same_path.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
using tolvkit::Path;

namespace {

// Turns the elements into strings, so a failed comparison prints readable text.
std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.push_back(p.posix_str());
  return out;
}

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

using tolvkit::testing::readFile;

TEST(PathTest, ConstructionKeepsTextExactly) {
  EXPECT_EQ(Path().posix_str(), "");
  EXPECT_EQ(Path("a//b/./").posix_str(), "a//b/./");
  // Spaces at either end and the ".." stay, because construction neither trims nor normalises.
  EXPECT_EQ(Path(std::string(" /x/../y ")).posix_str(), " /x/../y ");
  EXPECT_EQ(Path(std::filesystem::path("/p//q")).posix_str(), "/p//q");
  EXPECT_TRUE(Path("/a").isAbsPath());
  EXPECT_FALSE(Path("a/b").isAbsPath());
  EXPECT_FALSE(Path().isAbsPath());
}

TEST(PathTest, NormalizeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a//b/./c/", "a/b/c/"},
      {"a/b/..", "a/"},
      {"a/..", "."},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"/", "/"},
      {"a/./", "a/"},
      {"//a//b", "/a/b"},
      {"a/b/../c", "a/c"},
      {"//", "/"},
      {"///", "/"},
      {"//..", "/"},
      {"//./", "/"},
  };
  // The rules worth knowing: ".." above the root is dropped ("/../a" gives "/a") but kept at the
  // start of a relative path, a path that cancels out becomes ".", and "a/b/.." leaves "a/" with
  // its slash.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Path::normalize(in).posix_str(), want) << "input [" << in << "]";
  }
}

TEST(PathTest, JoinTable) {
  struct Case {
    std::string base, arg, want;
  };
  const std::vector<Case> cases = {
      {"/repo", "Pool", "/repo/Pool"},
      {"/repo/", "Pool", "/repo/Pool"},
      {"", "Pool", "Pool"},
      {"/repo", "/tmp/x", "/tmp/x"},
      {"/repo", "", "/repo/"},
      {"/repo/", "", "/repo/"},
      {"/", "a", "/a"},
      {"a", "../b", "a/../b"},
  };
  // join changes the object it is called on, so each overload gets a fresh base; both must agree.
  for (const auto& c : cases) {
    Path byPath(c.base);
    EXPECT_EQ(byPath.join(Path(c.arg)).posix_str(), c.want) << c.base << " + " << c.arg;
    Path byString(c.base);
    EXPECT_EQ(byString.join(c.arg).posix_str(), c.want) << c.base << " + " << c.arg;
  }
  Path chained("/r");
  EXPECT_EQ(chained.join("a").join("b").concat(".tmp").posix_str(), "/r/a/b.tmp");
  // The chain worked on the object itself and not on a copy.
  EXPECT_EQ(chained.posix_str(), "/r/a/b.tmp");
}

TEST(PathTest, ConcatAppendsWithoutSeparator) {
  Path p("/a/file");
  EXPECT_EQ(p.concat(".tmp").posix_str(), "/a/file.tmp");
  // The leading "/" is plain text to concat; join would have taken "/x" as absolute and dropped
  // everything before it.
  EXPECT_EQ(p.concat(Path("/x")).posix_str(), "/a/file.tmp/x");
  // The refreshed value drives later operations, not just the text.
  EXPECT_EQ(p.basename().posix_str(), "x");
}

TEST(PathTest, DirnameBasenameTable) {
  struct Case {
    std::string path, dir, base;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"a", "", "a"}, {"a/b/", "a/b", ""},
      {"", "", ""},        {"/", "/", ""},   {".", "", "."}, {"/a/b.txt", "/a", "b.txt"},
  };
  // A closing "/" counts as an empty last element, so "a/b/" has dirname "a/b" and no basename.
  // The root is its own parent, while a bare name has an empty one.
  for (const auto& c : cases) {
    EXPECT_EQ(Path(c.path).dirname().posix_str(), c.dir) << "dirname of [" << c.path << "]";
    EXPECT_EQ(Path(c.path).basename().posix_str(), c.base) << "basename of [" << c.path << "]";
  }
}

TEST(PathTest, ExtensionAndRemoveExtension) {
  struct Case {
    std::string path, ext, removed;
  };
  const std::vector<Case> cases = {
      {"a/x.tar.gz", ".gz", "a/x.tar"},
      {"x.", ".", "x"},
      {".profile", "", ".profile"},
      {"a.d/x", "", "a.d/x"},
      {".", "", "."},
      {"..", "", ".."},
      {"/x/a.tar.gz", ".gz", "/x/a.tar"},
      {"noext", "", "noext"},
      {"", "", ""},
  };
  // A leading dot belongs to the name, so ".profile" has no extension, and a dot in a folder name,
  // as in "a.d/x", does not count. A closing dot is an extension by itself: "x." gives ".".
  for (const auto& c : cases) {
    EXPECT_EQ(Path(c.path).extension(), c.ext) << "extension of [" << c.path << "]";
    Path p(c.path);
    EXPECT_EQ(p.removeExtension().posix_str(), c.removed) << "removeExtension of [" << c.path << "]";
  }
}

TEST(PathTest, RelativeTable) {
  struct Case {
    std::string path, base, want;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", "/a", "b/c"},       {"/a", "/a/b", ".."},      {"/a/b", "/a/b", "."}, {"/a/b", "/a/b/", "."},
      {"/a/x", "/a/b/c", "../../x"}, {"a", "/a", ""},           {"/a", "a", ""},       {"a/b", "a", "b"},
      {"a/b", "c/d", "../../a/b"},   {"/a/b/c/", "/a", "b/c/"},
  };
  // An empty result means there is no answer, as when one path is absolute and the other relative.
  // Equal paths give ".", and "/a" seen from "/a/b" gives "..".
  for (const auto& c : cases) {
    EXPECT_EQ(Path(c.path).relative(Path(c.base)).posix_str(), c.want)
        << "[" << c.path << "] relative to [" << c.base << "]";
  }
}

TEST(PathTest, ContainTable) {
  struct Case {
    std::string inner, ancestor;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a", true},
      {"/a/b", "/a/b", true},
      {"/a", "/a/b", false},
      {"/a/bc", "/a/b", false},
      {"/a/b/../c", "/a", true},
      {"", "", true},
      {"", "/a", false},
      {"/a", "", false},
      {".", ".", true},
      {"/a/b/", "/a/b", true},
      {"/a/../b", "/a", false},
      // An ancestor written with a trailing "/" (or the root itself) still contains.
      {"/a//b", "/a/./", true},
      {"/a/b", "/a/b/", true},
      {"/a", "/", true},
      {"/", "/", true},
      {"/", "/a", false},
      {"/a/bc", "/a/b/", false},
      // A root written as a run of slashes is the root.
      {"//", "/", true},
      {"/", "//", true},
      {"/a", "//", true},
      {"///", "/a", false},
  };
  // Both sides are normalised first, so "/a/b/../c" counts as "/a/c" and lies in "/a", while
  // "/a/../b" is "/b" and does not. A path contains itself.
  for (const auto& c : cases) {
    EXPECT_EQ(Path(c.inner).contain(Path(c.ancestor)), c.want) << "[" << c.inner << "] in [" << c.ancestor << "]";
  }
}

TEST(PathTest, SplitTable) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/a/b/c", {"/", "a", "b", "c"}},
      {"a/./b/", {"a", "b", ""}},
      {"a/b/", {"a", "b", ""}},
      {"/", {"/"}},
      {".", {"."}},
      {"", {}},
      {"/x/../y//z", {"/", "y", "z"}},
      {"//", {"/"}},
      {"///", {"/"}},
  };
  // Elements come from the normalised form: "/x/../y//z" is split as "/y/z". The root is an
  // element of its own, and a closing "/" yields an empty last one.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(texts(Path(in).split()), want) << "split of [" << in << "]";
  }
}

TEST(PathTest, CwdAndExePath) {
  EXPECT_EQ(Path::cwd().posix_str(), std::filesystem::current_path().native());
  const Path exe = Path::exePath();
  EXPECT_TRUE(exe.isAbsPath());
  EXPECT_TRUE(exe.exists());
  // The link in /proc is the kernel's own record of the running program, so this comparison works
  // only on Linux.
  EXPECT_EQ(exe.posix_str(), std::filesystem::read_symlink("/proc/self/exe").native());
  // Tied to the name of the test binary; renaming that build target means changing this text.
  EXPECT_EQ(exe.basename().posix_str(), "core_path_test");
}

TEST(PathTest, ExistsOnRealFiles) {
  tolvkit::testing::TempDir dir;
  const std::string file = dir.file("f");
  EXPECT_TRUE(Path(dir.path()).exists());
  EXPECT_FALSE(Path(file).exists());
  writeFile(file, "x");
  EXPECT_TRUE(Path(file).exists());
  // A path continuing below a regular file is an error, not "missing".
  try {
    (void)Path(file + "/child").exists();
    // Reached only if exists() returned, whether with true or false.
    FAIL() << "not thrown";
  } catch (const ex::NotDir& e) {
    EXPECT_EQ(e.getErrorCode(), ENOTDIR);
    // 20 is ENOTDIR on Linux. The check stops at the "/" because the description after it depends
    // on the C library.
    EXPECT_NE(std::string(e.what()).find("access file failed. path=[" + file + "/child], errno=[20/"),
              std::string::npos)
        << e.what();
  }
}

TEST(PathTest, TouchCreatesAndKeepsExistingFiles) {
  tolvkit::testing::TempDir dir;
  const Path fresh(dir.file("new"));
  fresh.touch(false);
  ASSERT_TRUE(fresh.exists());
  EXPECT_EQ(readFile(fresh.posix_str()), "");

  const std::string kept = dir.file("kept");
  writeFile(kept, "content");
  // Access and modification time are set far in the past, so any update by touch would be plain to
  // see.
  const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), old, 0), 0);
  EXPECT_THROW(Path(kept).touch(false), ex::InvalidArgument);
  Path(kept).touch(true);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // Unlike the shell command, touch leaves the time of an existing file as it was.
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(readFile(kept), "content");
}

TEST(PathTest, TouchOnDirectoryReturnsSilentlyAndErrorsMapByErrno) {
  tolvkit::testing::TempDir dir;
  // The open fails with EISDIR, which touch ignores.
  EXPECT_NO_THROW(Path(dir.path()).touch(true));
  EXPECT_THROW(Path(dir.file("missing/f")).touch(true), ex::FileNotExist);
  writeFile(dir.file("file"), "");
  // The parent exists but is a regular file, so the error is ENOTDIR and not ENOENT as in the
  // missing folder above.
  EXPECT_THROW(Path(dir.file("file/f")).touch(true), ex::NotDir);
}

TEST(PathTest, UnlinkRemovesFilesOnly) {
  tolvkit::testing::TempDir dir;
  const Path file(dir.file("f"));
  file.touch(false);
  file.unlink();
  EXPECT_FALSE(file.exists());
  // A second unlink is an error: absence is not treated as success.
  EXPECT_THROW(file.unlink(), ex::FileNotExist);
  ::mkdir(dir.file("d").c_str(), 0755);
  // Only the base class is expected, since systems differ on the errno for unlinking a directory:
  // EISDIR on Linux, EPERM in POSIX.
  EXPECT_THROW(Path(dir.file("d")).unlink(), ex::Exception);
  EXPECT_TRUE(Path(dir.file("d")).exists());
}

}  // namespace

namespace {

// None of these paths has to exist. A closing "/" makes no difference, and a relative path does
// not equal an absolute one with the same name.
TEST(IsSamePathTest, Lexical) {
  EXPECT_TRUE(tolvkit::isSamePath(Path("/a/b"), Path("/a/b/")));
  EXPECT_TRUE(tolvkit::isSamePath(Path("/a/b"), Path("/a/b")));
  EXPECT_FALSE(tolvkit::isSamePath(Path("/a/b"), Path("/a/c")));
  EXPECT_FALSE(tolvkit::isSamePath(Path("a"), Path("/a")));
}

}  // namespace
