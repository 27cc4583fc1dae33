#include <tolvmira-qt/testing/gui_environment.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/leftover_sweep.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tolvmira::testing {
namespace {

constexpr const char* kDisplayOfParent = "TOLVMIRA_TEST_DISPLAY";
constexpr const char* kFontDpi = "TOLVMIRA_TEST_FONT_DPI";
constexpr const char* kScaleFactor = "TOLVMIRA_TEST_SCALE_FACTOR";

int intFromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::atoi(value);
}

void setEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string programPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Xvfb as PATH finds it; empty when it is not installed.
std::string xvfbProgram() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path == nullptr ? "/usr/bin" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "Xvfb";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::string();
}

std::string programName() { return std::filesystem::path(programPath()).filename().string(); }

// Xvfb for this program: it picks a free display and writes its number to the descriptor we hand it; it ends
// with this program, or with its last client (-terminate) should this program die first.
class VirtualDisplay {
 public:
  VirtualDisplay(const QString& logFile) {
    const std::string program = xvfbProgram();
    if (program.empty()) throw std::runtime_error("Xvfb is not in PATH: is the package xvfb installed?");
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("cannot make a pipe for Xvfb's display number");
    xvfb_ =
        tolvkit::process::SubProcess(std::vector<std::string>{program, "-displayfd", std::to_string(ends[1]), "-screen",
                                                              "0", "1920x1080x24", "-nolisten", "tcp", "-terminate"});
    xvfb_.addFdPreserved(ends[1]);
    xvfb_.keepEnv(true);
    // A display a killed program left is ended by the next one's sweep once its clients are.
    tolvkit::testing::markAsTestOwn(xvfb_);
    xvfb_.setStdOutput(logFile.toStdString(), 0);
    xvfb_.setStdError(logFile.toStdString(), 0);
    try {
      xvfb_.forkBackground();
    } catch (const std::exception& e) {
      ::close(ends[0]);
      ::close(ends[1]);
      throw std::runtime_error(std::string("cannot start Xvfb (is the package xvfb installed?): ") + e.what());
    }
    ::close(ends[1]);
    // Xvfb writes "<number>\n" once it accepts clients; an end of file means it ended first.
    std::string number;
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(ends[0], &c, 1)) == 1 && c != '\n') number += c;
    const int readErrno = errno;
    ::close(ends[0]);
    if (number.empty()) {
      throw std::runtime_error("Xvfb ended without a display (read " + std::to_string(n) + ", errno " +
                               std::to_string(readErrno) + "); see " + logFile.toStdString());
    }
    display_ = ":" + number;
  }
  // Straight to SIGTERM: Xvfb never ends on its own while this program's application holds it.
  ~VirtualDisplay() {
    ::kill(xvfb_.getChildPid(), SIGTERM);
    xvfb_.wait();
  }

  const std::string& display() const { return display_; }

 private:
  tolvkit::process::SubProcess xvfb_;
  std::string display_;
};

// Only the pinned font's folder, and the substitution a person's desktop makes: a family this machine lacks (the app
// asks for Verdana, the style sheets for Arial) is drawn in the sans face, where fontconfig without rules would take
// whichever face sorts first, a serif one. Hinting and smoothing stay fontconfig's own defaults, so that the
// pictures the tests count pixels in do not follow the machine's settings.
void writeFontConfig(const QString& folder) {
  QFile conf(folder + QStringLiteral("/fonts.conf"));
  if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write fonts.conf");
  const QString text =
      QStringLiteral(
          "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
          "<dir>%1</dir>\n<cachedir>%2/fontconfig-cache</cachedir>\n"
          "<match target=\"pattern\"><test qual=\"all\" name=\"family\" compare=\"not_eq\"><string>sans-serif</string>"
          "</test><test qual=\"all\" name=\"family\" compare=\"not_eq\"><string>serif</string></test>"
          "<test qual=\"all\" name=\"family\" compare=\"not_eq\"><string>monospace</string></test>"
          "<edit name=\"family\" mode=\"append_last\"><string>sans-serif</string></edit></match>\n"
          "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
          "<alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>\n"
          "<alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
          "</fontconfig>\n")
          .arg(QString::fromUtf8(TOLVMIRA_FONT_DIR), folder);
  conf.write(text.toUtf8());
}

}  // namespace

GuiSettings currentGuiSettings() {
  return GuiSettings{intFromEnvironment(kFontDpi, 72), intFromEnvironment(kScaleFactor, 1)};
}

GuiEnvironment& GuiEnvironment::get() {
  static GuiEnvironment* environment = nullptr;
  static std::string failure;
  if (environment != nullptr) return *environment;
  if (!failure.empty()) throw std::runtime_error(failure);
  try {
    environment = new GuiEnvironment(currentGuiSettings());  // kept until exit, as the QApplication is
  } catch (const std::exception& e) {
    failure = e.what();
    throw;
  }
  return *environment;
}

GuiEnvironment::GuiEnvironment(GuiSettings settings) : settings_(settings) {
  // Private folders for settings, runtime files and the font cache, removed at exit.
  static QTemporaryDir folder;
  if (!folder.isValid()) throw std::runtime_error("cannot make a temporary folder");
  QDir(folder.path()).mkpath(QStringLiteral("config"));
  QDir(folder.path()).mkpath(QStringLiteral("runtime"));
  QFile::setPermissions(folder.path() + QStringLiteral("/runtime"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  writeFontConfig(folder.path());
  setEnvironment("XDG_CONFIG_HOME", (folder.path() + QStringLiteral("/config")).toStdString());
  setEnvironment("XDG_RUNTIME_DIR", (folder.path() + QStringLiteral("/runtime")).toStdString());
  setEnvironment("FONTCONFIG_FILE", (folder.path() + QStringLiteral("/fonts.conf")).toStdString());
  setEnvironment("LC_ALL", "C.UTF-8");
  ::unsetenv("LANGUAGE");

  const char* inherited = std::getenv(kDisplayOfParent);
  if (inherited != nullptr && *inherited != '\0') {
    setEnvironment("DISPLAY", inherited);
  } else {
    static VirtualDisplay xvfb(artifactFolder() + QStringLiteral("/xvfb.log"));
    setEnvironment("DISPLAY", xvfb.display());
    setEnvironment(kDisplayOfParent, xvfb.display());
  }
  setEnvironment("QT_QPA_PLATFORM", "xcb");
  // The font DPI alone sets the DPI factor; Qt's own scaling from it would turn it into a pixel ratio.
  setEnvironment("QT_ENABLE_HIGHDPI_SCALING", "0");
  setEnvironment("QT_FONT_DPI", std::to_string(settings.fontDpi));
  setEnvironment("QT_SCALE_FACTOR", std::to_string(settings.scaleFactor));

  static int argc = 1;
  static char name[] = "tolvmira-test";
  static char* argv[] = {name, nullptr};
  QCoreApplication::setOrganizationName(QStringLiteral("tolvmira-tests"));
  QCoreApplication::setApplicationName(QStringLiteral("tolvmira-test"));
  new QApplication(argc, argv);  // reachable through qApp until exit; Qt's own statics outlive tests
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  const QString family = QFontInfo(QApplication::font()).family();
  if (family != QLatin1String("DejaVu Sans")) {
    throw std::runtime_error("the pinned font DejaVu Sans is missing (got " + family.toStdString() +
                             "; is fonts-dejavu-core installed?)");
  }
  const DPIinfo& dpi = DPIinfo::getInstance();
  if (std::abs(dpi.getDPI() - settings.dpiFactor()) > 1e-9 || std::abs(dpi.getDPR() - settings.scaleFactor) > 1e-9) {
    std::ostringstream what;
    what << "DPIinfo reports factor " << dpi.getDPI() << " and ratio " << dpi.getDPR() << ", the run pinned "
         << settings.dpiFactor() << " and " << settings.scaleFactor;
    throw std::runtime_error(what.str());
  }
}

QString GuiEnvironment::artifactFolder() const {
  const QString folder =
      QString::fromUtf8(TOLVMIRA_TEST_ARTIFACT_DIR) + QLatin1Char('/') + QString::fromStdString(programName());
  QDir().mkpath(folder);
  return folder;
}

QImage GuiEnvironment::grabToArtifact(QWidget& widget, QString const& name) const {
  const QImage image = widget.grab().toImage();
  image.save(artifactFolder() + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
  return image;
}

void runCurrentTestAt(GuiSettings const& settings) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  // The child shares this program's display, which must be up first.
  try {
    GuiEnvironment::get();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  QTemporaryDir scratch;
  const std::string output = (scratch.path() + QStringLiteral("/output.txt")).toStdString();
  tolvkit::process::SubProcess child(std::vector<std::string>{programPath(), "--gtest_filter=" + test});
  child.keepEnv(true);
  child.setEnv(kFontDpi, std::to_string(settings.fontDpi));
  child.setEnv(kScaleFactor, std::to_string(settings.scaleFactor));
  child.setStdOutput(output, 0);
  child.setStdError(output, 0);
  const int status = child.call();
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  const bool ranOne = text.str().find("[  PASSED  ] 1 test.") != std::string::npos;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && ranOne)
      << test << " at font DPI " << settings.fontDpi << " and scale " << settings.scaleFactor << " failed (wait status "
      << status << "):\n"
      << text.str();
}

void GuiTest::SetUp() {
  try {
    GuiEnvironment::get();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace tolvmira::testing
