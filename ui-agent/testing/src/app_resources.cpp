/*
 * Gives tests the app's real pictures, style sheets and texts, taken from an installed copy of its
 * resources. writePictures() copies the pictures and collects the style sheet paths in load order.
 * useAppResources() then points the running process's managers at the result, while
 * writeAppBundleResources() writes it out as a bundle's resource folder. The window test fixture
 * does the former before each test.
 */
#include <korvi-ui/testing/app_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QImage>

#include <string>
#include <vector>

#include <korvi-ui/texts/str_table.h>
#include <tolvkit/testing/installed_tree.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/test_resources.h>

namespace korvi::ui::testing {

QString appResourceFolder() {
  // Installed once per process, into a folder that goes with it.
  static const tolvkit::testing::TempDir root;
  // Depends on `root` being constructed first; statics are destroyed in reverse order, so the
  // folder on disk goes last.
  static const QString folder = [] {
    tolvkit::testing::installComponents(root.path(), {"app-resources"});
    return QString::fromStdString(root.path() + "/Applications/Korvi Backup.app/Contents/Resources");
  }();
  return folder;
}

namespace {

// The installed pictures with their "images.json" copied into `folder`; `styles` gets the library's component
// sections and each source's other style sheets, in load order.
bool writePictures(const QDir& folder, const QStringList& sources, std::vector<QString>& styles) {
  if (!folder.mkpath(QStringLiteral("images"))) return false;
  const QDir rendered(appResourceFolder() + QStringLiteral("/images"));
  const QStringList pictures = rendered.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
  if (pictures.isEmpty()) return false;
  for (const QString& file : pictures) {
    const QString target = folder.filePath(QStringLiteral("images/") + file);
    // QFile::copy() does not overwrite, so without this a second call on the same folder would
    // fail.
    QFile::remove(target);
    if (!QFile::copy(rendered.filePath(file), target)) return false;
  }
  const QString list = folder.filePath(QStringLiteral("images.json"));
  QFile::remove(list);
  if (!QFile::copy(QDir(appResourceFolder()).filePath(QStringLiteral("images.json")), list)) return false;
  // The library's file must stay at index 0, because writeAppBundleResources() skips that entry by
  // position. Until this line `styles` is untouched, so a failure above leaves it as the caller
  // passed it.
  styles = {tolvmira::testing::componentStyleFile()};
  for (const QString& source : sources) {
    const QDir resources(source);
    // The component sections come first, from the library's own file, whichever source ships them too.
    for (const QString& file : resources.entryList({QStringLiteral("*.stylesheet")}, QDir::Files, QDir::Name)) {
      if (file != QStringLiteral("component.business.stylesheet")) styles.push_back(resources.filePath(file));
    }
  }
  return true;
}

}  // namespace

// False means that a picture or the picture list could not be copied, and then no manager has been
// changed. The managers are process-wide, so a later call replaces these settings for everything
// in the process.
bool useAppResources(const QString& userData, const QStringList& sources) {
  const QDir folder(userData + QStringLiteral("/resources"));
  std::vector<QString> styles;
  if (!writePictures(folder, sources, styles)) return false;

  // The paths are registered before the managers are initialized, and the string table is set up
  // before the two button texts are read from it.
  UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder.path());
  UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData);
  ImageManager::getInstance().initialize(ImageManager::Eager);
  StyleManager::getInstance().initialize(styles);
  StrTable::InitStrTable();
  ComponentStrings::getInstance().installStrings({{QStringLiteral("ok"), StrTable::LoadStr(StrTable::btn_ok)},
                                                  {QStringLiteral("cancel"), StrTable::LoadStr(StrTable::btn_cancel)}});
  return true;
}

bool writeAppBundleResources(const QString& folder, const QString& levels) {
  std::vector<QString> styles;
  if (!writePictures(QDir(folder), {appResourceFolder()}, styles)) return false;
  // The component sections are the ones the bundle ships; every other sheet is the app's.
  QByteArray agent;
  for (size_t i = 1; i < styles.size(); ++i) {
    QFile sheet(styles[i]);
    if (!sheet.open(QIODevice::ReadOnly)) return false;
    // The added newline keeps the last line of one sheet from running into the first line of the
    // next.
    agent += sheet.readAll() + "\n";
  }
  const auto write = [&folder](const char* name, const QByteArray& content) {
    QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
    // A short write counts as failure. Empty content passes, as 0 bytes written equals its size,
    // so empty `levels` still create the file.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
  };
  QFile component(QDir(appResourceFolder()).filePath(QStringLiteral("component.business.stylesheet")));
  if (!component.open(QIODevice::ReadOnly)) return false;
  // The chain stops at the first failed write, and files written before it stay in the folder.
  return write("agent.stylesheet", agent) && write("component.business.stylesheet", component.readAll()) &&
         write("agent.debug", levels.toUtf8());
}

void AppWindowTest::SetUp() {
  GuiTest::SetUp();
  // A fatal assertion in the base class returns only from the base's own SetUp(), so it has to be
  // checked for here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(userData_.isValid());
  ASSERT_TRUE(useAppResources(userData_.path())) << appResourceFolder().toStdString();
}

void AppWindowTest::screenshot(QWidget& widget, const char* step) {
  // Null outside a running test, so call this only from a test or its SetUp() and TearDown().
  // Suite "A", test "b" and step "open" give the name "A.b-open".
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  tolvmira::testing::GuiEnvironment::get().grabToArtifact(
      widget, QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name() + "-" + step));
}

}  // namespace korvi::ui::testing
