// The installation against the path table: every file the programs look for below a platform root is where the
// install rules put it, and every installed program loads the installed libraries, also from a copy of the tree.
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/notifier_bundle.h>
#include <korvi-ui/platform/app_paths.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/installed_tree.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using korvi::kNotifierBundle;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

// The path as on a real Mac; the platform root is put in front when the programs and files are
// looked up.
constexpr const char* kAppBundle = "/Applications/Korvi Backup.app";

// The shared libraries `program` loads with where the loader finds each ("name => path" lines), without running it.
std::string loadedLibraries(const std::string& program, const std::string& scratch) {
  tolvkit::process::SubProcess trace({program});
  // The rest of the environment is kept, so the loader searches as it would for a program started
  // from this test.
  trace.keepEnv(true);
  // glibc's loader reacts to this variable by listing the libraries and exiting before the
  // program's own code starts.
  trace.setEnv("LD_TRACE_LOADED_OBJECTS", "1");
  trace.setStdOutput(tolvkit::Path(scratch + "/trace"), 0600);
  trace.setStdError(tolvkit::Path(scratch + "/trace"), 0600);
  const int status = trace.call();
  // EXPECT rather than ASSERT, as the fatal form returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " " << status;
  return tolvkit::testing::readFile(scratch + "/trace");
}

// Installs the components once for the suite, copies the tree and lets each test look only at the
// copy, through the platform root.
class InstalledLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new TempDir;
    copy_ = new TempDir;
    // The components whose files and programs the tests below look up; one left out here would
    // show there as a missing file.
    tolvkit::testing::installComponents(installed_->path(),
                                        {"app", "app-resources", "daemon", "relay", "notifier", "kext", "markers"});
    // A tree copied elsewhere runs as the installed one does: nothing in it names the folder it was installed to
    // but the scheme handler.
    std::filesystem::copy(installed_->path(), copy_->path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    // With the original gone, a path that still names the install folder leads nowhere, instead of
    // quietly finding a file there.
    std::filesystem::remove_all(installed_->path());
  }
  static void TearDownTestSuite() {
    delete copy_;
    delete installed_;
  }

  // Static, because gtest builds a new fixture object for each test while the tree is made once.
  // They are pointers so that the folders are created and removed at the suite's start and end.
  static TempDir* installed_;
  static TempDir* copy_;
  TempDir scratch_;
  // Reads copy_, which SetUpTestSuite has filled before the first fixture object is built.
  ScopedEnv root_{"KORVI_PLATFORM_ROOT", copy_->path()};
  // Unset for the test, so a value inherited from the shell cannot decide where PathsImpl looks.
  ScopedEnv daemonFolder_{PathsImpl::kDaemonFolderEnv, std::nullopt};
};

TempDir* InstalledLayoutTest::installed_ = nullptr;
TempDir* InstalledLayoutTest::copy_ = nullptr;

TEST_F(InstalledLayoutTest, EveryFileSitsWhereItsProgramLooks) {
  PathsImpl paths;
  const std::string daemonResources = paths.getAppFolderPath();
  const std::string kext = paths.getExtendedPath(PathsImpl::kKextV2FolderPath);
  const std::string resources = korvi::ui::resourcePath();
  // The paths come from the same functions the programs call, so a change on either side, path
  // table or install rules, fails here. Entries with "/../" also need the Resources folder itself,
  // since the file system resolves the step up through it.
  const std::string files[] = {
      Platform::applicationProgram(kAppBundle),
      resources + "/agent.stylesheet",
      resources + "/component.business.stylesheet",
      resources + "/images.json",
      resources + "/agent.debug",
      korvi::ui::alertRelayPath(),
      Platform::applicationProgram(kNotifierBundle),
      korvi::ui::notifierBundlePath() + "/Contents/Resources/app_img.png",
      daemonResources + "/certs.pem",
      daemonResources + "/gpt_header",
      daemonResources + "/service.debug",
      daemonResources + "/../MacOS/korvibackupdaemon",
      // The engine's worker starts from beside the daemon.
      daemonResources + "/../MacOS/KorviBackupEngine",
      kext + "/Contents/MacOS/korvi-kexthost",
      Platform::systemPath("/Library/Tolvern/Korvi Backup/authCheck"),
      Platform::systemPath("/usr/share/applications/korvi-backup-handler.desktop"),
  };
  for (const std::string& file : files) {
    // rfind from position 0 can match only at the start, so this asks for a prefix. The added
    // slash keeps a neighbour out: /tmp/ab/x does not lie below /tmp/a/.
    EXPECT_EQ(file.rfind(copy_->path() + "/", 0), 0u) << file;
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  }
  // Being there is not enough for this file: its bytes must equal those of the file
  // KORVI_GPT_HEADER names.
  EXPECT_EQ(tolvkit::testing::readFile(daemonResources + "/gpt_header"), tolvkit::testing::readFile(KORVI_GPT_HEADER));
}

TEST_F(InstalledLayoutTest, EveryListedPictureIsInstalled) {
  QFile list(QString::fromStdString(korvi::ui::resourcePath() + "/images.json"));
  ASSERT_TRUE(list.open(QIODevice::ReadOnly));
  const QJsonArray names = QJsonDocument::fromJson(list.readAll()).object().value(QStringLiteral("images")).toArray();
  // A list that fails to parse or has no "images" array comes out of Qt's JSON classes as an empty
  // array. Without this check the loop would then pass with nothing tested.
  EXPECT_FALSE(names.isEmpty());
  // The list holds bare names: "x" stands for images/x.png below the resources.
  for (const QJsonValue& name : names) {
    EXPECT_TRUE(std::filesystem::is_regular_file(korvi::ui::resourcePath() + "/images/" +
                                                 name.toString().toStdString() + ".png"))
        << name.toString().toStdString();
  }
}

// Two things can go wrong for a program: a library is missing, or one of the product's own is
// found outside the copied bundle. The trace shows both without starting the program.
TEST_F(InstalledLayoutTest, EveryProgramLoadsTheLibrariesOfItsOwnTree) {
  PathsImpl paths;
  const std::string daemonPrograms = paths.getAppFolderPath() + "/../MacOS";
  const std::string programs[] = {
      Platform::applicationProgram(kAppBundle),
      korvi::ui::alertRelayPath(),
      Platform::applicationProgram(kNotifierBundle),
      daemonPrograms + "/korvibackupdaemon",
      daemonPrograms + "/KorviBackupEngine",
      paths.getExtendedPath(PathsImpl::kKextV2FolderPath) + "/Contents/MacOS/korvi-kexthost",
  };
  for (const std::string& program : programs) {
    const std::string trace = loadedLibraries(program, scratch_.path());
    // The loader writes "not found" in place of a path for a library it cannot locate.
    EXPECT_EQ(trace.find("not found"), std::string::npos) << program << "\n" << trace;
    int own = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      // System libraries may come from anywhere; the place matters for those with one of these
      // three name prefixes.
      const bool ours = line.find("libkorvi-") != std::string::npos || line.find("libumbrix-") != std::string::npos ||
                        line.find("libtolvmira-") != std::string::npos;
      if (!ours) continue;
      ++own;
      // The arrow is part of the search text, so it is the path the loader resolved that must
      // begin inside the copied bundle.
      EXPECT_NE(line.find("=> " + copy_->path() + "/Applications/Korvi Backup.app/Contents/"), std::string::npos)
          << program << ": " << line;
    }
    // A trace that lists none of the product's libraries would otherwise pass, as the loop above
    // would have checked nothing.
    EXPECT_GT(own, 0) << program << "\n" << trace;
  }
}

}  // namespace
