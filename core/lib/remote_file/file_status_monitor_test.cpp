// The removal of an evicted cache file where newer files take its path meanwhile: only the cache's own file is ever
// removed, a newer one found at the path is never moved, and one moved all the same goes back or stays.
#include <tolvkit/remote_file/file_status_monitor.h>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/remote_file/cache_moments.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

namespace tolvkit {
namespace {

using testing::readFile;
using testing::writeFile;

// Runs the given action at each moment of the removal named in `actions`, once.
class RemovalMoments : public RemoteCacheMoments {
 public:
  using Action = std::function<void()>;
  explicit RemovalMoments(std::map<std::string, Action> actions)
      : actions_(std::move(actions)), previous_(setRemoteCacheMomentsForTesting(this)) {}
  ~RemovalMoments() override { setRemoteCacheMomentsForTesting(previous_); }
  RemovalMoments(const RemovalMoments&) = delete;
  RemovalMoments& operator=(const RemovalMoments&) = delete;

  void removing(const Path&) override { act("removing"); }
  void movingAside(const Path&) override { act("movingAside"); }
  void puttingBack(const Path&) override { act("puttingBack"); }

 private:
  void act(const std::string& moment) {
    const auto found = actions_.find(moment);
    if (found == actions_.end()) return;
    const Action action = std::move(found->second);
    actions_.erase(found);
    action();
  }
  std::map<std::string, Action> actions_;
  RemoteCacheMoments* previous_;
};

// A later download of the same path, under another spelling of it: its file takes the path in one step.
void putNewer(const std::string& path, const std::string& content) {
  const std::string fresh = path + ".download";
  writeFile(fresh, content);
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in `folder` but `kept`, with their contents.
std::map<std::string, std::string> othersIn(const std::string& folder, const std::string& kept) {
  std::map<std::string, std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().string() != kept) others[entry.path().filename().string()] = readFile(entry.path().string());
  }
  return others;
}

// What took a name out of a folder since the watch began: "moved from NAME" and "deleted NAME" for each.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_DELETE), 0);
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  std::vector<std::string> takenOut() const {
    std::vector<std::string> taken;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        taken.push_back(std::string((event->mask & IN_MOVED_FROM) != 0 ? "moved from " : "deleted ") + event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return taken;
  }

 private:
  int fd_;
};

// A later download put its file at the path as the eviction came to remove the cache's: the newer file stays where
// it is, never moved away and back, and nothing is left beside it.
TEST(FileExistFlagTest, ANewerFileAtThePathAsItsOldOneIsRemovedIsNeverMoved) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "old");
  auto flag = std::make_unique<FileExistFlag>(Path(path));
  ino_t newer = 0;
  RemovalMoments moments({{"removing", [&] {
                             putNewer(path, "new");
                             newer = inodeOf(path);
                           }}});
  const FolderWatch watch(dir.path());
  flag.reset();

  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(inodeOf(path), newer);
  for (const std::string& taken : watch.takenOut()) {
    EXPECT_NE(taken, "moved from f") << "the newer file left its name for a moment";
    EXPECT_NE(taken, "deleted f");
  }
  EXPECT_EQ(othersIn(dir.path(), path), (std::map<std::string, std::string>{}));
}

// Newer files take the path in the instant after the eviction judged the file there its own: the one it moved aside
// goes back to the path, or, when a still newer one holds the path by then, stays where it was moved, named in the
// log. The cache's own file goes either way, and no other file is removed.
TEST(FileExistFlagTest, ANewerFileMovedAsideGoesBackOrStaysButIsNeverRemoved) {
  struct Case {
    const char* what;
    bool stillNewer;  // a file takes the path again before the put-back
    const char* atThePath;
    std::vector<std::string> leftBeside;  // the contents of the files beside it: their names are the removal's own
  };
  const Case cases[] = {
      {"the path is free for it", false, "newer", {}},
      {"a still newer file holds the path", true, "newest", {"newer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "old");
    auto flag = std::make_unique<FileExistFlag>(Path(path));
    std::map<std::string, RemovalMoments::Action> actions{{"movingAside", [&] { putNewer(path, "newer"); }}};
    if (c.stillNewer) actions["puttingBack"] = [&] { putNewer(path, "newest"); };
    const testing::CapturedLog log;
    {
      RemovalMoments moments(std::move(actions));
      flag.reset();
    }

    EXPECT_EQ(readFile(path), c.atThePath);
    std::vector<std::string> leftBeside;
    for (const auto& [name, content] : othersIn(dir.path(), path)) leftBeside.push_back(content);
    EXPECT_EQ(leftBeside, c.leftBeside);
    EXPECT_EQ(log.grep("failed to put back the newer file errno[" + std::to_string(EEXIST) + "]").size(),
              c.stillNewer ? 1u : 0u);
  }
}

// A rename that fails is logged as one, with its errno: here a folder took the path, which a file cannot replace.
TEST(FileExistFlagTest, AFailedMoveIsLoggedAsAFailedRename) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "old");
  auto flag = std::make_unique<FileExistFlag>(Path(path));
  const testing::CapturedLog log;
  {
    RemovalMoments moments({{"removing", [&] {
                               ASSERT_EQ(::unlink(path.c_str()), 0);
                               ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                               writeFile(path + "/inside", "kept");
                             }}});
    flag.reset();
  }

  EXPECT_EQ(readFile(path + "/inside"), "kept");
  EXPECT_EQ(log.grep("rename file fail errno[" + std::to_string(ENOTDIR) + "] path[" + path + "]").size(), 1u);
  EXPECT_EQ(log.grep("unlink file fail").size(), 0u);
  EXPECT_EQ(othersIn(dir.path(), path), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace tolvkit
