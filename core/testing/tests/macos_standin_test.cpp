#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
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
