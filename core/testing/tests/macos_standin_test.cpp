#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::kNobodyId;
using tolvkit::testing::MacosStandin;

// The console user's session runs the stand-in's tools. A checkout cloned into a private folder (a home of mode
// 0700) is one that user cannot enter: here the checkout and the build tree are hidden behind such a folder in a
// mount namespace of the tool's own, and the tool still runs for the user, as that user.
TEST(MacosStandinTest, ItsToolsRunForAUserWhoCannotEnterTheCheckout) {
  using tolvkit::testing::Need;
  const std::string unmet = tolvkit::testing::unmetNeeds({Need::kRoot});
  if (!unmet.empty()) GTEST_SKIP() << unmet;
  MacosStandin mac("basic");
  mac.setConsoleUser(kNobodyId, kNobodyId);
  const tolvkit::testing::TempDir scratch;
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
  // Nothing of the staged copy lies below the checkout or the build tree.
  for (const std::string& below : {std::string(KORVI_SOURCE_DIR) + "/", std::string(KORVI_BUILD_DIR) + "/"}) {
    EXPECT_NE(MacosStandin::binDir().rfind(below, 0), 0u) << MacosStandin::binDir();
  }
}

}  // namespace
