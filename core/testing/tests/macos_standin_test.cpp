#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <tolvkit/platform/loop_device.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/mount_copy.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::kNobodyId;
using tolvkit::testing::MacosStandin;

// `run`, the stand-in's "sw_vers -productVersion" started as nobody, answers from `mac`'s world, which records the
// call as nobody's.
void expectTheVersionAnsweredForNobody(tolvkit::process::SubProcess& run, const MacosStandin& mac) {
  const tolvkit::testing::TempDir scratch;
  run.keepEnv(true);
  run.setStdOutput(tolvkit::Path(scratch.file("out")), 0600);
  run.setStdError(tolvkit::Path(scratch.file("err")), 0600);
  const int status = run.call();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << tolvkit::testing::readFile(scratch.file("out")) << tolvkit::testing::readFile(scratch.file("err"));
  EXPECT_EQ(tolvkit::testing::readFile(scratch.file("out")), mac.world()["system"]["os_version"].asString() + "\n");
  const std::vector<MacosStandin::Call> calls = mac.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"sw_vers", "-productVersion"}));
  EXPECT_EQ(calls[0].uid, kNobodyId);
}

// The console user's session runs the stand-in's tools. A checkout cloned into a private folder (a home of mode
// 0700) is one that user cannot enter: here the checkout and the build tree are hidden behind such a folder in a
// mount namespace of the tool's own, and the tool still runs for the user, as that user.
TEST(MacosStandinTest, ItsToolsRunForAUserWhoCannotEnterTheCheckout) {
  using tolvkit::testing::Need;
  const std::string unmet = tolvkit::testing::unmetNeeds({Need::kRoot});
  if (!unmet.empty()) GTEST_SKIP() << unmet;
  MacosStandin mac("basic");
  mac.setConsoleUser(kNobodyId, kNobodyId);
  const tolvkit::testing::TempDir privateFolder;  // mode 0700, root's
  // The build tree first: it may lie below the checkout. The namespace follows the machine's unmounts (slave), so it
  // holds nothing of the machine's past its end.
  const std::string script =
      "/usr/bin/mount --bind \"$1\" \"$3\" && /usr/bin/mount --bind \"$1\" \"$2\" && "
      "exec /usr/bin/setpriv --reuid=\"$4\" --regid=\"$4\" --clear-groups -- \"$5\" -productVersion";
  const std::string id = std::to_string(kNobodyId);
  tolvkit::process::SubProcess run({"/usr/bin/unshare", "--mount", "--propagation", "slave", "/bin/sh", "-c", script,
                                    "sh", privateFolder.path(), KORVI_SOURCE_DIR, KORVI_BUILD_DIR, id,
                                    MacosStandin::binDir() + "/sw_vers"});
  expectTheVersionAnsweredForNobody(run, mac);
  // Nothing of the staged copy lies below the checkout or the build tree.
  for (const std::string& below : {std::string(KORVI_SOURCE_DIR) + "/", std::string(KORVI_BUILD_DIR) + "/"}) {
    EXPECT_NE(MacosStandin::binDir().rfind(below, 0), 0u) << MacosStandin::binDir();
  }
}

// ---- the world's lock ----

int runQuietly(const std::vector<std::string>& argv, const std::string& output) {
  tolvkit::process::SubProcess run(argv);
  run.keepEnv(true);
  run.setStdOutput(tolvkit::Path(output), 0600);
  run.setStdError(tolvkit::Path(output), 0600);
  return run.call();
}

int runTool(const std::vector<std::string>& argv) {
  tolvkit::process::SubProcess run(argv);
  run.setStdOutput(tolvkit::Path("/dev/null"), 0);
  run.setStdError(tolvkit::Path("/dev/null"), 0);
  return run.call();
}

// The lock every root tool of the world waits for is root's alone: a plain user can neither open it nor, through a
// descriptor kept from when an earlier world let them open it, stop a root tool. A root holder that keeps it makes a
// tool fail within its bound, naming it.
TEST(MacosStandinTest, TheWorldsLockIsRootsAloneAndAToolWaitsForItWithinABound) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  MacosStandin mac("basic");
  mac.setConsoleUser(kNobodyId, kNobodyId);
  const std::string world = std::getenv("KORVI_MACOS_WORLD");
  const std::string lock = world + "/lock";
  const tolvkit::testing::TempDir scratch;
  const std::string version = mac.world()["system"]["os_version"].asString() + "\n";
  const std::vector<std::string> sysctl = {"/usr/bin/timeout", "60", MacosStandin::binDir() + "/sysctl", "-n",
                                           "kern.osproductversion"};
  // A plain user cannot open it.
  EXPECT_EQ(tolvkit::testing::runAsNobody([&] {
              const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd >= 0) return 1;
              return errno == EACCES ? 0 : 2;
            }),
            0);

  // A world from before kept its lock open to others; one of them holds it through a descriptor kept since.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  ASSERT_EQ(::chown(lock.c_str(), kNobodyId, kNobodyId), 0);
  {
    tolvkit::testing::NobodyHolder holder({lock}, {lock});
    const int status = runQuietly(sysctl, scratch.file("out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tolvkit::testing::readFile(scratch.file("out"));
    EXPECT_EQ(tolvkit::testing::readFile(scratch.file("out")), version);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A root holder keeps it: the tool fails within its bound and names it.
  const std::string hold =
      "import fcntl, os, sys, time\n"
      "fcntl.flock(os.open(sys.argv[1], os.O_RDWR), fcntl.LOCK_EX)\n"
      "time.sleep(600)\n";
  tolvkit::process::SubProcess holder({"/usr/bin/python3", "-c", hold, lock});
  holder.forkBackground();
  ASSERT_TRUE(tolvkit::testing::eventually([&] {
    return tolvkit::testing::readFile("/proc/locks").find(" " + std::to_string(holder.getChildPid()) + " ") !=
           std::string::npos;
  }));
  {
    const tolvkit::testing::ScopedEnv bound("KORVI_MACOS_LOCK_WAIT", "1");
    const int status = runQuietly(sysctl, scratch.file("out"));
    const std::string said = tolvkit::testing::readFile(scratch.file("out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << said;
    EXPECT_NE(said.find("stays locked by pid " + std::to_string(holder.getChildPid()) + " (/usr/bin/python3 -c "),
              std::string::npos)
        << said;
  }
  holder.killChild();
  holder.wait();
  const int status = runQuietly(sysctl, scratch.file("out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tolvkit::testing::readFile(scratch.file("out"));
}

// ---- what the console user reaches ----

// The regular files of `owner`'s that a tool of theirs reaches in the world: in the world folder, and /dev/console
// below the platform root.
std::vector<std::string> filesOf(unsigned owner, const MacosStandin& mac) {
  std::vector<std::string> paths = {mac.root() + "/dev/console"};
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("KORVI_MACOS_WORLD"))) {
    paths.push_back(entry.path().string());
  }
  std::vector<std::string> theirs;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner) theirs.push_back(path);
  }
  return theirs;
}

// Whether /proc/locks shows a lease on each of `paths`.
bool leased(const std::vector<std::string>& paths) {
  const std::string locks = tolvkit::testing::readFile("/proc/locks");
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char inode[64];
    std::snprintf(inode, sizeof(inode), " %02x:%02x:%lu ", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    bool found = false;
    std::istringstream lines(locks);
    for (std::string line; std::getline(lines, line);) {
      found = found || (line.find(" LEASE ") != std::string::npos && line.find(inode) != std::string::npos);
    }
    if (!found) return false;
  }
  return true;
}

// Runs `body` as nobody on each of `paths` nobody may write (opened without waiting); 0 when it did so for each.
int onEachTheyWrite(const std::vector<std::string>& paths, const std::function<bool(int fd)>& body) {
  return tolvkit::testing::runAsNobody([&] {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      const bool done = body(fd);
      ::close(fd);
      if (!done) return 1;
    }
    return 0;
  });
}

// The console user does what they like with what they own in the world: a line that is no call written into it, it
// grown to the file system's limit, a write lease held on it and taken again after every break. A root tool still
// runs and answers without waiting for them (within a bound that waiting out a lease's break, 45 s, would outlast),
// calls() answers with root's runs and, once the user lets go, theirs, and the console passes to another user.
TEST(MacosStandinTest, WhatTheConsoleUserDoesToWhatTheyOwnNeitherStopsNorStallsARootTool) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  using tolvkit::testing::kSecondUserId;
  const std::vector<std::string> sysctl = {"/usr/bin/timeout", "30", MacosStandin::binDir() + "/sysctl", "-n",
                                           "kern.osproductversion"};
  // Holds a write lease on each of `paths` (taken again once a break ends it) while it lives.
  const auto holdLeases = [](const std::vector<std::string>& paths) {
    auto held = std::make_shared<std::vector<int>>(paths.size(), -1);
    return std::make_unique<tolvkit::testing::NobodyLoop>([paths, held] {
      ::signal(SIGIO, SIG_IGN);  // the break's notice; the lease stays until the kernel ends it
      for (size_t i = 0; i < paths.size(); ++i) {
        int& fd = (*held)[i];
        if (fd < 0) fd = ::open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ::fcntl(fd, F_GETLEASE) == F_UNLCK) ::fcntl(fd, F_SETLEASE, F_WRLCK);
      }
      ::usleep(10000);
    });
  };
  struct Row {
    const char* name;
    std::function<void(const std::vector<std::string>& theirs)> act;
    bool holdsLeases;
  };
  const Row rows[] = {
      {"a line that is no call",
       [](const std::vector<std::string>& theirs) {
         ASSERT_EQ(onEachTheyWrite(theirs, [](int fd) { return ::write(fd, "no call {\n", 10) == 10; }), 0);
       },
       false},
      {"grown to the file system's limit",
       [](const std::vector<std::string>& theirs) {
         ASSERT_EQ(onEachTheyWrite(theirs,
                                   [](int fd) {
                                     // 16 TiB, or as near it as the file system lets a file grow.
                                     for (off_t size = off_t(1) << 44; size > (off_t(1) << 43); size -= 4096) {
                                       if (::ftruncate(fd, size) == 0) return true;
                                     }
                                     return false;
                                   }),
                   0);
       },
       false},
      {"a write lease held on it", [](const std::vector<std::string>&) {}, true},
  };
  // Each row in a function of its own: what raises ends that row only.
  const auto check = [&](const Row& row) {
    MacosStandin mac("basic");
    mac.setConsoleUser(kNobodyId, kNobodyId);
    tolvkit::process::SubProcess session(tolvkit::Path(MacosStandin::binDir() + "/sw_vers"), {"-productVersion"});
    session.setUser(kNobodyId, kNobodyId, {});
    expectTheVersionAnsweredForNobody(session, mac);
    const std::vector<std::string> theirs = filesOf(kNobodyId, mac);
    ASSERT_GE(theirs.size(), 2u);  // the console, and their call log
    row.act(theirs);
    std::unique_ptr<tolvkit::testing::NobodyLoop> holder;
    if (row.holdsLeases) {
      holder = holdLeases(theirs);
      ASSERT_TRUE(tolvkit::testing::eventually([&] { return leased(theirs); }));
    }

    const std::string version = mac.world()["system"]["os_version"].asString() + "\n";
    const tolvkit::testing::TempDir scratch;
    // What the tool printed when it exits 0, else its status and all it said.
    const auto sysctlSays = [&](const std::string& run) {
      const std::string out = scratch.file(run);
      const int status = runQuietly(sysctl, out);
      const std::string said = tolvkit::testing::readFile(out);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "status " + std::to_string(status) + ": " + said;
    };
    // Asserted before calls() reads the logs: a read without a bound of a log grown to 16 TiB fills the memory.
    ASSERT_EQ(sysctlSays("first"), version);
    auto calls = std::async(std::launch::async, [&] { return mac.calls(); });
    ASSERT_EQ(calls.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::vector<MacosStandin::Call> meanwhile = calls.get();
    ASSERT_FALSE(meanwhile.empty());
    EXPECT_EQ(meanwhile.back().argv[0], "sysctl");

    // The console passes to another user, whose own files are made theirs.
    mac.setConsoleUser(kSecondUserId, kSecondUserId);
    struct stat console {};
    ASSERT_EQ(::stat((mac.root() + "/dev/console").c_str(), &console), 0);
    EXPECT_EQ(console.st_uid, kSecondUserId);
    EXPECT_EQ(sysctlSays("second"), version);

    holder.reset();
    std::vector<std::pair<std::string, unsigned>> runs;
    for (const MacosStandin::Call& call : mac.calls()) runs.emplace_back(call.argv[0], call.uid);
    EXPECT_EQ(runs,
              (std::vector<std::pair<std::string, unsigned>>{{"sw_vers", kNobodyId}, {"sysctl", 0}, {"sysctl", 0}}));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NO_THROW(check(row));
  }
}

// A call is the run of its log's owner: what the console user writes into their own log is theirs, whatever uid
// its line names.
TEST(MacosStandinTest, ACallIsTheRunOfItsLogsOwner) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  MacosStandin mac("basic");
  mac.setConsoleUser(kNobodyId, kNobodyId);
  const std::string theirs =
      std::string(std::getenv("KORVI_MACOS_WORLD")) + "/calls." + std::to_string(kNobodyId) + ".jsonl";
  const std::string forged = "{\"argv\": [\"diskutil\", \"eraseDisk\"], \"uid\": 0, \"time\": 1}\n";
  ASSERT_EQ(onEachTheyWrite({theirs},
                            [&](int fd) {
                              return ::write(fd, forged.data(), forged.size()) == static_cast<ssize_t>(forged.size());
                            }),
            0);
  const tolvkit::testing::TempDir scratch;
  ASSERT_EQ(runQuietly({MacosStandin::binDir() + "/sysctl", "-n", "kern.osproductversion"}, scratch.file("out")), 0);
  std::vector<std::pair<std::string, unsigned>> runs;
  for (const MacosStandin::Call& call : mac.calls())
    runs.emplace_back(call.argv.at(0) + " " + call.argv.at(1), call.uid);
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, unsigned>>{{"diskutil eraseDisk", kNobodyId}, {"sysctl -n", 0}}));
}

// A run whose call could not be logged is counted: root's log refusing the append, which calls() says rather than
// answer short of it, and a user's session that has no log of its own (a user who is not at the console), which
// unlogged() counts for a reader that misses that user's call. The runs themselves go on; clearCalls() counts from
// then on.
TEST(MacosStandinTest, ARunWhoseCallCouldNotBeLoggedIsSaid) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  using tolvkit::testing::kSecondUserId;
  struct Row {
    const char* name;
    std::function<int(MacosStandin&)> run;  // the run that cannot be logged: its exit status
    std::string said;                       // by calls(), "" when it answers
    MacosStandin::Unlogged counted;
  };
  const std::string version = MacosStandin::binDir() + "/sw_vers";
  const Row rows[] = {
      {"root's log refusing the append",
       [&](MacosStandin&) {
         const std::string log = std::string(std::getenv("KORVI_MACOS_WORLD")) + "/calls.jsonl";
         std::filesystem::remove(log);
         std::filesystem::create_directory(log);
         const tolvkit::testing::TempDir scratch;
         return runQuietly({version, "-productVersion"}, scratch.file("out"));
       },
       "1 run(s) of root's of the stand-in's programs could not be logged",
       {1, 0}},
      {"a user's session without a log",
       [&](MacosStandin& mac) {
         mac.setConsoleUser(kNobodyId, kNobodyId);
         tolvkit::process::SubProcess run(tolvkit::Path(version), {"-productVersion"});
         run.keepEnv(true);
         run.setUser(kSecondUserId, kSecondUserId, {});
         run.setStdOutput(tolvkit::Path("/dev/null"), 0);
         run.setStdError(tolvkit::Path("/dev/null"), 0);
         return run.call();
       },
       "",
       {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MacosStandin mac("basic");
    const int status = row.run(mac);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string said;
    try {
      mac.calls();
    } catch (const std::runtime_error& e) {
      said = e.what();
    }
    if (row.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(row.said), std::string::npos) << said;
    }
    EXPECT_EQ(mac.unlogged().roots, row.counted.roots);
    EXPECT_EQ(mac.unlogged().others, row.counted.others);
    mac.clearCalls();
    EXPECT_NO_THROW(mac.calls());
    EXPECT_EQ(mac.unlogged().roots + mac.unlogged().others, 0);
  }
}

// The console hands the user nothing that is not the stand-in's to give: a file at one of its names with a second
// name (a hard link to a file elsewhere), or one of another user's, is refused and left as it was, and the world names
// no console user. The console passing on, and to the same user again, is no such file.
TEST(MacosStandinTest, TheConsoleHandsOverNoFileWithASecondNameOrAnotherOwner) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  using tolvkit::testing::kSecondUserId;
  struct Row {
    const char* name;
    std::string at;  // below the world folder ("world/…") or the platform root ("root/…")
    bool linked;     // a second name of a file of root's; else a file of kSecondUserId's
    std::string said;
  };
  const std::string theirLog = "world/calls." + std::to_string(kNobodyId) + ".jsonl";
  const Row rows[] = {
      {"the console, a second name of root's file", "root/dev/console", true, "has 2 names, not one"},
      {"their call log, a second name of root's file", theirLog, true, "has 2 names, not one"},
      {"their call log, another user's file", theirLog, false,
       "is uid " + std::to_string(kSecondUserId) + "'s, neither root's nor handed on by the console"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MacosStandin mac("basic");
    const std::string folder = row.at.rfind("world/", 0) == 0 ? std::getenv("KORVI_MACOS_WORLD") : mac.root();
    const std::string at = folder + row.at.substr(row.at.find('/'));
    // Beside the world's folders, on their file system.
    const std::string other = mac.root() + "/../other";
    tolvkit::testing::writeFile(other, "");
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    if (row.linked) {
      ASSERT_EQ(::link(other.c_str(), at.c_str()), 0) << std::strerror(errno);
    } else {
      tolvkit::testing::writeFile(at, "");
      ASSERT_EQ(::chown(at.c_str(), kSecondUserId, kSecondUserId), 0);
    }
    std::string said;
    try {
      mac.setConsoleUser(kNobodyId, kNobodyId);
    } catch (const std::runtime_error& e) {
      said = e.what();
    }
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    struct stat st {};
    ASSERT_EQ(::stat((row.linked ? other : at).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.linked ? 0u : kSecondUserId);
    EXPECT_FALSE(mac.world().isMember("console"));
  }
  MacosStandin mac("basic");
  for (const unsigned user : {kNobodyId, kNobodyId, kSecondUserId, kNobodyId}) {
    SCOPED_TRACE(user);
    EXPECT_NO_THROW(mac.setConsoleUser(user, user));
  }
}

// ---- a kept world after a killed run ----

Json::Value jsonOf(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) throw std::runtime_error(errors);
  return value;
}

void writeJson(const std::string& path, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  tolvkit::testing::writeFile(path, Json::writeString(builder, value));
}

// The loop devices bound to `image`, as /sys names their files.
std::vector<std::string> loopsOn(const std::string& image) {
  std::vector<std::string> loops;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string name;
    if (std::getline(in, name) && name == image) loops.push_back("/dev/" + entry.path().filename().string());
  }
  return loops;
}

bool mountedBelow(const std::string& folder) {
  return tolvkit::testing::readFile("/proc/self/mountinfo").find(" " + folder + "/") != std::string::npos;
}

// Changes the world a killed run kept, before the next run takes it over.
void editKept(const std::string& kept, const std::function<void(Json::Value&)>& change) {
  Json::Value world = jsonOf(tolvkit::testing::readFile(kept + "/world/world.json"));
  change(world);
  writeJson(kept + "/world/world.json", world);
}

// Run as a child program by the tests below: a run that keeps a world in STANDIN_KEPT (the container backed, a file
// written on its Data volume), with the world's wait for a held disk set to STANDIN_WAIT seconds; says so in
// STANDIN_KEPT.ready and waits to be killed, which leaves what it attached and mounted behind.
TEST(MacosStandinProbe, DISABLED_BacksAKeptWorldAndWaits) {
  const std::string kept = std::getenv("STANDIN_KEPT");
  auto* mac = new MacosStandin("basic", kept);  // NOLINT: the program is killed, never ends
  mac->backContainer("disk3");
  tolvkit::testing::writeFile(mac->root() + "/System/Volumes/Data/file", "kept");
  mac->editWorld([](Json::Value& world) { world["reconcile"]["wait"] = std::atof(std::getenv("STANDIN_WAIT")); });
  tolvkit::testing::writeFile(kept + ".ready", "");
  for (;;) ::pause();
}

// What a killed run of a kept world left: its world as the kill left it.
struct KilledRun {
  std::string kept;
  Json::Value world;
  std::string image() const { return world["containers"][0]["backing"]["image"].asString(); }
  std::string top() const { return world["containers"][0]["backing"]["top"].asString(); }
  std::string root() const { return kept + "/root"; }
};

KilledRun killRunKeeping(const std::string& kept, double waitSeconds) {
  tolvkit::process::SubProcess probe(
      tolvkit::platform::systemProcessTable().ownExecutable(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=MacosStandinProbe.DISABLED_BacksAKeptWorldAndWaits"});
  probe.keepEnv(true);
  probe.setEnv("STANDIN_KEPT", kept);
  probe.setEnv("STANDIN_WAIT", std::to_string(waitSeconds));
  probe.setStdOutput(tolvkit::Path(kept + ".out"), 0600);
  probe.forkBackground();
  if (!tolvkit::testing::eventually([&] { return std::filesystem::exists(kept + ".ready"); },
                                    std::chrono::minutes(5))) {
    probe.killChild();
    probe.wait();
    throw std::runtime_error("the kept run did not start: " + tolvkit::testing::readFile(kept + ".out"));
  }
  ::kill(probe.getChildPid(), SIGKILL);
  probe.wait();
  return {kept, jsonOf(tolvkit::testing::readFile(kept + "/world/world.json"))};
}

// A process in a mount namespace of its own that keeps the killed run's file system (its top mount) alive.
class NamespaceHolder {
 public:
  explicit NamespaceHolder(const std::string& top)
      : process_(tolvkit::testing::inMountCopyHolding(top, {"/bin/sleep", "600"})) {
    process_.forkBackground();
    const std::string proc = "/proc/" + std::to_string(process_.getChildPid());
    const bool ready = tolvkit::testing::eventually([&] {
      std::error_code gone;
      return std::filesystem::read_symlink(proc + "/exe", gone) == "/usr/bin/sleep" &&
             tolvkit::testing::readFile(proc + "/mountinfo").find(" " + top + " ") != std::string::npos;
    });
    if (!ready) throw std::runtime_error("the namespace holding " + top + " did not start");
  }
  ~NamespaceHolder() { end(); }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;

  int pid() const { return process_.getChildPid(); }
  void end() {
    if (ended_) return;
    ended_ = true;
    process_.killChild();
    process_.wait();
  }

 private:
  tolvkit::process::SubProcess process_;
  bool ended_ = false;
};

std::string joined(const std::vector<std::string>& rules) {
  std::string text;
  for (const std::string& rule : rules) text += (text.empty() ? "" : " ") + rule.substr(0, rule.find(' '));
  return text;
}

// A rerun while another mount namespace keeps the killed run's file system alive refuses in one line naming that
// namespace's process, and attaches nothing: the image is never mounted a second time beside the live one. Once the
// holder is gone, the rerun takes the world over and finds its files.
// A small container's file system gives its space to data and metadata alike: after a burst of data, mostly deleted
// again, twenty thousand small files (which btrfs keeps in its metadata) fit where there is room for them.
TEST(MacosStandinTest, ASmallContainerTakesSmallFilesAfterABurstOfData) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  MacosStandin mac;
  mac.backContainer("disk3", 256);
  const std::string data = mac.root() + "/System/Volumes/Data";
  const auto write = [](const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int error = whole ? 0 : errno;
    return ::close(fd) != 0 && error == 0 ? errno : error;
  };
  const std::string block(2 << 20, 'b');
  for (int i = 0; i < 60; ++i) ASSERT_EQ(write(data + "/burst-" + std::to_string(i), block), 0) << i;
  ::sync();
  for (int i = 0; i < 60; ++i) {
    if (i % 4 != 0) std::filesystem::remove(data + "/burst-" + std::to_string(i));
  }
  ::sync();
  std::filesystem::create_directory(data + "/small");
  const std::string small(2000, 's');
  for (int i = 0; i < 20000; ++i) {
    const int error = write(data + "/small/" + std::to_string(i), small);
    if (error != 0) {
      struct statvfs space {};
      ::statvfs(data.c_str(), &space);
      FAIL() << "file " << i << ": " << std::strerror(error) << " with " << (space.f_bavail * space.f_frsize >> 20)
             << " MiB free";
    }
  }
}

TEST(MacosStandinTest, AKeptImageHeldInAnotherMountNamespaceIsNotAttachedAgain) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  static_cast<void>(MacosStandin::binDir());
  const tolvkit::testing::TempDir dir;
  const KilledRun killed = killRunKeeping(dir.file("kept"), 1);
  NamespaceHolder holder(killed.top());
  try {
    MacosStandin mac("basic", killed.kept);
    mac.backContainer("disk3");
    ADD_FAILURE() << "the held image was attached again";
  } catch (const MacosStandin::Held& e) {
    const std::string said = e.what();
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    EXPECT_NE(said.find("pid " + std::to_string(holder.pid()) + " (/bin/sleep 600)"), std::string::npos) << said;
  }
  EXPECT_EQ(loopsOn(killed.image()).size(), 1u);  // the held one alone
  EXPECT_FALSE(mountedBelow(killed.kept));

  holder.end();
  // The kernel ends the held loop device a moment after its holder: the take-over waits for it.
  editKept(killed.kept, [](Json::Value& world) { world["reconcile"]["wait"] = 60; });
  {
    MacosStandin mac("basic", killed.kept);
    mac.backContainer("disk3");
    EXPECT_EQ(tolvkit::testing::readFile(killed.root() + "/System/Volumes/Data/file"), "kept");
    EXPECT_EQ(loopsOn(killed.image()).size(), 1u);
  }
  EXPECT_TRUE(loopsOn(killed.image()).empty());
  EXPECT_FALSE(mountedBelow(killed.kept));
}

// A world whose release fails as it ends (its file system held in another mount namespace past the world's wait) is
// counted, for the program that made it to fail on: a destructor cannot raise. One that ends cleanly is not.
TEST(MacosStandinTest, AReleaseThatFailsAsTheWorldEndsIsCounted) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  const unsigned before = MacosStandin::failedReleases();
  {
    MacosStandin mac;
    mac.backContainer("disk3");
  }
  EXPECT_EQ(MacosStandin::failedReleases(), before);

  auto mac = std::make_unique<MacosStandin>();
  mac->backContainer("disk3");
  mac->editWorld([](Json::Value& world) { world["reconcile"]["wait"] = 1; });
  const Json::Value backing = mac->world()["containers"][0]["backing"];
  const std::string image = backing["image"].asString();
  NamespaceHolder holder(backing["top"].asString());
  mac.reset();
  EXPECT_EQ(MacosStandin::failedReleases(), before + 1);
  holder.end();
  // The detach the release asked for ends the device once its holder is gone.
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return loopsOn(image).empty(); }));
}

// The take-over of a killed run's kept world, by what the machine shows of that run: each reconcile rule in its row.
TEST(MacosStandinTest, ATakeOverEndsWhatTheRecordHoldsAndAttachesWhatTheWorldSays) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices, Need::kBtrfs);
  static_cast<void>(MacosStandin::binDir());
  const std::string fourMounts = "mount-left mount-left mount-left mount-left";
  const std::string fourEnded = "mount-ended mount-ended mount-ended mount-ended";
  const auto unmountAll = [](const KilledRun& run) {
    for (const char* volume : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      ASSERT_EQ(runTool({"/usr/bin/umount", run.root() + volume}), 0) << volume;
    }
    ASSERT_EQ(runTool({"/usr/bin/umount", run.top()}), 0);
  };
  const auto detachAll = [](const KilledRun& run) {
    for (const std::string& loop : loopsOn(run.image())) ASSERT_EQ(runTool({"/usr/sbin/losetup", "-d", loop}), 0);
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return loopsOn(run.image()).empty(); }));
  };
  // A clean end of the killed run's world by a later run, then a change of the machine outside the world.
  const auto takenOverCleanly = [](const KilledRun& run) { const MacosStandin mac("basic", run.kept); };
  // A boot ends what an entry of another boot names: what shows there now is another's (forged here).
  const std::string fiveOfAnotherBoot = "boot-ended boot-ended boot-ended boot-ended boot-ended";
  const auto ofAnotherBoot = [](const KilledRun& run) {
    editKept(run.kept, [](Json::Value& world) {
      for (Json::Value& entry : world["attached"]) entry["boot"] = "00000000-0000-4000-8000-000000000000";
    });
  };
  struct Row {
    const char* name;
    std::function<void(const KilledRun&)> since;  // what happened between the kill and the next run
    bool held;                                    // another mount namespace keeps the killed run's file system
    std::string takeOver;                         // the rules the take-over applies (once nothing holds the disk)
    std::string back;                             // the rules backContainer applies
    std::string refusal;                          // what the failure says ("" none)
    bool spared = false;                          // the killed run's mounts and loop device stay, another's by then
  };
  const Row rows[] = {
      {"everything left", [](const KilledRun&) {}, false, fourMounts + " loop-left", "image-attached", ""},
      {"held in another mount namespace", [](const KilledRun&) {}, true, "loop-ended", "image-attached", ""},
      {"mounts ended since", unmountAll, false, fourEnded + " loop-left", "image-attached", ""},
      {"everything ended since",
       [&](const KilledRun& run) {
         unmountAll(run);
         detachAll(run);
       },
       false, fourEnded + " loop-ended", "image-attached", ""},
      {"killed before the loop device was named",
       [&](const KilledRun& run) {
         unmountAll(run);
         editKept(run.kept, [](Json::Value& world) {
           for (Json::Value& entry : world["attached"]) {
             entry.removeMember("device");
             if (entry["kind"] == "loop") entry.removeMember("number");
           }
         });
       },
       false, fourEnded + " loop-left", "image-attached", ""},
      {"a world from before the record, which names no boot",
       [&](const KilledRun& run) { editKept(run.kept, [](Json::Value& world) { world.removeMember("attached"); }); },
       false, "record-earlier record-earlier record-earlier record-earlier record-earlier " + fiveOfAnotherBoot,
       "image-foreign", "which this world's record does not name", true},
      {"a record of another boot", ofAnotherBoot, false, fiveOfAnotherBoot, "image-foreign",
       "which this world's record does not name", true},
      {"the image attached by another as well",
       [&](const KilledRun& run) {
         ASSERT_EQ(runTool({"/usr/sbin/losetup", "--find", run.image()}), 0);
       },
       false, fourMounts + " loop-left", "image-foreign", "which this world's record does not name"},
      {"the image attached by another",
       [&](const KilledRun& run) {
         takenOverCleanly(run);
         ASSERT_EQ(runTool({"/usr/sbin/losetup", "--find", run.image()}), 0);
       },
       false, "", "image-foreign", "which this world's record does not name"},
      {"the image lost its file system",
       [&](const KilledRun& run) {
         takenOverCleanly(run);
         std::fstream bytes(run.image(), std::ios::in | std::ios::out | std::ios::binary);
         bytes.seekp(65536 + 64);  // the btrfs superblock's magic
         bytes.write("\0\0\0\0\0\0\0\0", 8);
       },
       false, "", "image-refused", "holds no btrfs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tolvkit::testing::TempDir dir;
    const KilledRun killed = killRunKeeping(dir.file("kept"), row.held ? 1 : 20);
    row.since(killed);
    if (row.held) {
      // The take-over ends what it can and refuses in one line naming the holder; nothing is attached a second time.
      NamespaceHolder holder(killed.top());
      try {
        const MacosStandin mac("basic", killed.kept);
        ADD_FAILURE() << "the take-over of a held image went on";
      } catch (const MacosStandin::Held& e) {
        const std::string said = e.what();
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
        // Another process of the machine's that copied the mount table meanwhile is named too.
        EXPECT_NE(said.find("kept by the mount namespace"), std::string::npos) << said;
        EXPECT_NE(said.find("pid " + std::to_string(holder.pid()) + " (/bin/sleep 600)"), std::string::npos) << said;
      }
      EXPECT_EQ(loopsOn(killed.image()).size(), 1u);
      EXPECT_FALSE(mountedBelow(killed.kept));
      holder.end();
      // The detach the take-over asked for ends the device once its holder is gone.
      EXPECT_TRUE(tolvkit::testing::eventually([&] { return loopsOn(killed.image()).empty(); }));
    }
    {
      MacosStandin mac("basic", killed.kept);
      EXPECT_EQ(joined(mac.reconciled()), row.takeOver);
      EXPECT_EQ(mountedBelow(killed.kept), row.spared);
      EXPECT_TRUE(loopsOn(killed.image()).size() == (row.back == "image-foreign" ? 1u : 0u));
      try {
        mac.backContainer("disk3");
        EXPECT_EQ(row.refusal, "");
        EXPECT_EQ(tolvkit::testing::readFile(killed.root() + "/System/Volumes/Data/file"), "kept");
        EXPECT_EQ(loopsOn(killed.image()).size(), 1u);
      } catch (const std::runtime_error& e) {
        EXPECT_NE(row.refusal, "") << e.what();
        EXPECT_NE(std::string(e.what()).find(row.refusal), std::string::npos) << e.what();
      }
      EXPECT_EQ(joined(mac.reconciled()), row.back);
    }
    if (row.spared) unmountAll(killed);
    for (const std::string& loop : loopsOn(killed.image())) runTool({"/usr/sbin/losetup", "-d", loop});
    EXPECT_TRUE(tolvkit::testing::eventually([&] { return loopsOn(killed.image()).empty(); }));
    EXPECT_FALSE(mountedBelow(killed.kept));
  }
}

// What a test attached and mounted for a kept world's record to name, ended with it where it is still there.
class Planted {
 public:
  Planted() = default;
  ~Planted() {
    for (const std::string& target : mounts_) {
      if (tolvkit::testing::readFile("/proc/self/mountinfo").find(" " + target + " ") != std::string::npos) {
        runTool({"/usr/bin/umount", "-l", target});
      }
    }
    for (const tolvkit::platform::LoopBinding& binding : loops_) {
      tolvkit::platform::detachLoopDevice(binding, std::chrono::seconds(20));
    }
  }
  Planted(const Planted&) = delete;
  Planted& operator=(const Planted&) = delete;

  tolvkit::platform::LoopBinding attach(const std::string& image) {
    loops_.push_back(tolvkit::platform::attachLoopDevice(image, {}));
    return loops_.back();
  }
  void detach(const tolvkit::platform::LoopBinding& binding) {
    ASSERT_EQ(tolvkit::platform::detachLoopDevice(binding, std::chrono::seconds(20)).outcome,
              tolvkit::platform::LoopDetached::kDetached);
  }
  // A tmpfs at `target`: its file system's "major:minor".
  std::string mount(const std::string& target) {
    std::filesystem::create_directories(target);
    mounts_.push_back(target);
    if (runTool({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "none", target}) != 0) {
      throw std::runtime_error("cannot mount a tmpfs at " + target);
    }
    struct stat st {};
    ::stat(target.c_str(), &st);
    return std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
  }

 private:
  std::vector<tolvkit::platform::LoopBinding> loops_;
  std::vector<std::string> mounts_;
};

bool stillAttached(const tolvkit::platform::LoopBinding& binding) {
  const std::optional<tolvkit::platform::LoopBinding> now = tolvkit::platform::loopBindingOf(binding.minor);
  return now && tolvkit::platform::sameAttachment(binding, *now);
}

// A kept world's record read by one rule per entry: what keptLeftovers lists is what endKept ends, and nothing else.
// An entry of another boot, or naming none, names nothing of this world's whatever shows at its numbers; a loop device
// is the record's by its device, file and sequence number, not by its file alone.
TEST(MacosStandinTest, WhatAKeptRecordLeavesIsWhatItsTakeOverEnds) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices);
  static_cast<void>(MacosStandin::binDir());
  const tolvkit::testing::TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::string kept = folder + "/kept";
  std::filesystem::create_directories(kept + "/world");
  std::string boot = tolvkit::testing::readFile("/proc/sys/kernel/random/boot_id");
  boot.erase(boot.find_last_not_of('\n') + 1);
  const std::string anotherBoot = "00000000-0000-4000-8000-000000000000";
  struct Row {
    const char* name;
    bool loop;           // a loop device over an image of its own, else a mount
    const char* boot;    // "this", "another" or "" (none)
    bool attachedAgain;  // the record names an earlier attachment; another program attached the image since
    std::string rule;    // what the take-over applies, the rule's name
    bool listed;         // what keptLeftovers lists, and the take-over ends
  };
  const Row rows[] = {
      {"a live attachment that is the record's", true, "this", false, "loop-left", true},
      {"a loop device of another boot", true, "another", false, "boot-ended", false},
      {"a loop device naming no boot", true, "", false, "boot-ended", false},
      {"the same image attached by another program", true, "this", true, "loop-ended", false},
      {"a mount of this boot", false, "this", false, "mount-left", true},
      {"a mount of another boot", false, "another", false, "boot-ended", false},
      {"a mount naming no boot", false, "", false, "boot-ended", false},
  };
  Planted planted;
  Json::Value world(Json::objectValue);
  world["attached"] = Json::arrayValue;
  struct Made {
    std::string subject;  // the rule's subject: the recorded device, or the mount point
    std::string listed;   // the line keptLeftovers prints for it while it is there
    std::string image;
    tolvkit::platform::LoopBinding live;
  };
  std::vector<Made> made;
  for (const Row& row : rows) {
    Json::Value entry(Json::objectValue);
    entry["owner"] = "disk3";
    if (std::string(row.boot) == "this") entry["boot"] = boot;
    if (std::string(row.boot) == "another") entry["boot"] = anotherBoot;
    Made thing;
    const std::string name = folder + "/" + std::to_string(made.size());
    if (row.loop) {
      thing.image = name + ".img";
      tolvkit::testing::writeFile(thing.image, "");
      std::filesystem::resize_file(thing.image, 1 << 20);
      struct stat st {};
      ASSERT_EQ(::stat(thing.image.c_str(), &st), 0);
      tolvkit::platform::LoopBinding recorded = planted.attach(thing.image);
      if (row.attachedAgain) {
        planted.detach(recorded);
        thing.live = planted.attach(thing.image);
      } else {
        thing.live = recorded;
      }
      thing.subject = tolvkit::platform::loopDeviceNode(recorded.minor);
      thing.listed = "loop-left " + tolvkit::platform::loopDeviceNode(thing.live.minor) + " on " + thing.image;
      entry["kind"] = "loop";
      entry["path"] = thing.image;
      entry["file"].append(Json::UInt64(st.st_dev));
      entry["file"].append(Json::UInt64(st.st_ino));
      entry["device"] = thing.subject;
      entry["number"] = std::to_string(recorded.major) + ":" + std::to_string(recorded.minor);
      entry["seq"] = Json::UInt64(recorded.diskSeq);
    } else {
      thing.subject = name;
      thing.listed = "mount-left " + name;
      entry["kind"] = "mount";
      entry["source"] = "none";
      entry["number"] = planted.mount(name);
      entry["target"] = name;
    }
    world["attached"].append(entry);
    made.push_back(thing);
  }
  writeJson(kept + "/world/world.json", world);

  const std::vector<std::string> left = MacosStandin::keptLeftovers(kept);
  const std::vector<std::string> ended = MacosStandin::endKept(kept);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Made& thing = made[i];
    SCOPED_TRACE(row.name);
    const bool listed = std::find(left.begin(), left.end(), thing.listed) != left.end();
    EXPECT_EQ(listed, row.listed) << ::testing::PrintToString(left);
    EXPECT_NE(std::find(ended.begin(), ended.end(), row.rule + " " + thing.subject), ended.end())
        << ::testing::PrintToString(ended);
    const bool there = row.loop ? stillAttached(thing.live)
                                : tolvkit::testing::readFile("/proc/self/mountinfo").find(" " + thing.subject + " ") !=
                                      std::string::npos;
    EXPECT_EQ(there, !row.listed);
  }
  EXPECT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  EXPECT_TRUE(MacosStandin::keptLeftovers(kept).empty());
}

// Run as a child program by the test below, with a TMPDIR only root enters: the world lies in the kept folder
// STANDIN_KEPT names, which every user reaches, and the stand-in's tool runs for nobody, as nobody.
TEST(MacosStandinProbe, DISABLED_RunsAToolForNobody) {
  const char* kept = std::getenv("STANDIN_KEPT");
  ASSERT_NE(kept, nullptr);
  MacosStandin mac("basic", kept);
  mac.setConsoleUser(kNobodyId, kNobodyId);
  tolvkit::process::SubProcess run(tolvkit::Path(MacosStandin::binDir() + "/sw_vers"), {"-productVersion"});
  run.setUser(kNobodyId, kNobodyId, {});
  expectTheVersionAnsweredForNobody(run, mac);
}

// A private TMPDIR (root's, mode 0700, as a user's own under their home) hides nothing of the staged copy from the
// console user. The copy is staged once a process: a program of its own stages it under that TMPDIR.
TEST(MacosStandinTest, ItsToolsRunForAnotherUserWhenTheTemporaryFolderIsPrivate) {
  using tolvkit::testing::Need;
  const std::string unmet = tolvkit::testing::unmetNeeds({Need::kRoot});
  if (!unmet.empty()) GTEST_SKIP() << unmet;
  const tolvkit::testing::TempDir privateTemp;
  struct stat info {};
  ASSERT_EQ(::stat(privateTemp.path().c_str(), &info), 0);
  ASSERT_EQ(info.st_mode & 07777, 0700u);
  const tolvkit::testing::TempDir open(tolvkit::testing::folderEveryUserEnters());
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  ASSERT_EQ(tolvkit::testing::refusalToUser(kNobodyId, kNobodyId, open.path(), tolvkit::testing::Reach::kPassThrough),
            "");
  const tolvkit::testing::TempDir scratch;
  tolvkit::process::SubProcess probe(
      tolvkit::platform::systemProcessTable().ownExecutable(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=MacosStandinProbe.DISABLED_RunsAToolForNobody"});
  probe.keepEnv(true);
  probe.setEnv("TMPDIR", privateTemp.path());
  probe.setEnv("STANDIN_KEPT", open.file("mac"));
  probe.setStdOutput(tolvkit::Path(scratch.file("out")), 0600);
  probe.setStdError(tolvkit::Path(scratch.file("out")), 0600);
  const int status = probe.call();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tolvkit::testing::readFile(scratch.file("out"));
}

// A console user who cannot run the staged copy is refused at the log-in, with what refuses them, before the world
// names them.
TEST(MacosStandinTest, AConsoleUserWhoCannotRunTheStagedToolsIsRefusedWithWhatRefusesThem) {
  using tolvkit::testing::Need;
  const std::string unmet = tolvkit::testing::unmetNeeds({Need::kRoot});
  if (!unmet.empty()) GTEST_SKIP() << unmet;
  MacosStandin mac("basic");
  const std::string tool = MacosStandin::binDir() + "/sw_vers";
  struct stat before {};
  ASSERT_EQ(::stat(tool.c_str(), &before), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 0750), 0);
  std::string refused;
  try {
    mac.setConsoleUser(kNobodyId, kNobodyId);
  } catch (const std::runtime_error& e) {
    refused = e.what();
  }
  ASSERT_EQ(::chmod(tool.c_str(), before.st_mode & 07777), 0);
  EXPECT_NE(refused.find("uid " + std::to_string(kNobodyId) + " cannot run " + tool + " (mode 0750, owner uid 0)"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(mac.world().isMember("console"));
  mac.setConsoleUser(kNobodyId, kNobodyId);
  EXPECT_EQ(mac.world()["console"]["uid"].asUInt(), kNobodyId);
}

// What refuses a user names the first folder or file on the way, asked as that user.
TEST(RefusalToUserTest, NamesTheFirstFolderOrFileThatRefusesTheUser) {
  using tolvkit::testing::Need;
  using tolvkit::testing::Reach;
  using tolvkit::testing::refusalToUser;
  const std::string unmet = tolvkit::testing::unmetNeeds({Need::kRoot});
  if (!unmet.empty()) GTEST_SKIP() << unmet;
  const tolvkit::testing::TempDir open(tolvkit::testing::folderEveryUserEnters());
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  const std::string tree = open.file("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/inner").c_str(), 0755), 0);
  tolvkit::testing::writeFile(tree + "/inner/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((tree + "/inner/tool").c_str(), 0755), 0);
  // Byte-code caches root's Python wrote for itself under a private umask.
  ASSERT_EQ(::mkdir((tree + "/inner/__pycache__").c_str(), 0700), 0);
  tolvkit::testing::writeFile(tree + "/inner/__pycache__/tool.cpython-311.pyc", "");
  ASSERT_EQ(::chmod((tree + "/inner/__pycache__/tool.cpython-311.pyc").c_str(), 0600), 0);
  tolvkit::testing::writeFile(tree + "/notes", "");
  ASSERT_EQ(::chmod((tree + "/notes").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;  // whose mode the case sets, then sets back
    unsigned mode;
    Reach reach;
    std::string refused;  // "" when the user reaches the tree
  };
  const std::string nobody = "uid " + std::to_string(kNobodyId) + " cannot ";
  const Case cases[] = {
      {"all open", tree, 0755, Reach::kWholeTree, ""},
      {"a folder above that only its owner enters", open.path(), 0700, Reach::kWholeTree,
       nobody + "pass through " + open.path() + " (mode 0700, owner uid 0)"},
      {"a folder that lets pass but not list", tree, 0711, Reach::kWholeTree,
       nobody + "open " + tree + " (mode 0711, owner uid 0)"},
      {"the same folder, passed through only", tree, 0711, Reach::kPassThrough, ""},
      {"a file only its owner reads", tree + "/notes", 0600, Reach::kWholeTree,
       nobody + "read " + tree + "/notes (mode 0600, owner uid 0)"},
      {"a program others read but cannot run", tree + "/inner/tool", 0744, Reach::kWholeTree,
       nobody + "run " + tree + "/inner/tool (mode 0744, owner uid 0)"},
      {"below a folder passed through only", tree + "/inner", 0700, Reach::kPassThrough, ""},
      {"a byte-code cache only its owner reads, which Python compiles afresh", tree + "/inner/__pycache__", 0700,
       Reach::kWholeTree, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(refusalToUser(kNobodyId, kNobodyId, tree, c.reach), c.refused);
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
  }
}

}  // namespace
