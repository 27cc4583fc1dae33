#include <korvi-ui/testing/app_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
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
  static const QString folder = [] {
    tolvkit::testing::installComponents(root.path(), {"app-resources"});
    return QString::fromStdString(root.path() + "/Applications/Korvi Backup.app/Contents/Resources");
  }();
  return folder;
}

QStringList plainImageNames() {
  return {QStringLiteral("status_m_idle"),       QStringLiteral("status_m_done"),
          QStringLiteral("status_m_cancel"),     QStringLiteral("status_m_error"),
          QStringLiteral("status_m_backing_up"), QStringLiteral("icn_list"),
          QStringLiteral("icon_agent"),          QStringLiteral("wdheader_bt_close"),
          QStringLiteral("wz_ill_backup_agent"), QStringLiteral("icn_dot")};
}

QColor plainImageColour(QString const& name) {
  // Greys are the library's unknown names, its hues are fully saturated: half saturation stays apart from both.
  const qsizetype index = plainImageNames().indexOf(name);
  return QColor::fromHsv(static_cast<int>((20 + 37 * (index < 0 ? 0 : index)) % 360), 128, 200).toRgb();
}

namespace {

// Every picture of the library's test set, of `sources` and the plain ones, listed in `folder`'s "images.json";
// `styles` gets the component sections and each source's style sheets, in load order.
bool writePictures(const QDir& folder, const QStringList& sources, std::vector<QString>& styles) {
  if (!tolvmira::testing::writeTestResources(folder.path())) return false;
  QFile listFile(folder.filePath(QStringLiteral("images.json")));
  if (!listFile.open(QIODevice::ReadOnly)) return false;
  QJsonObject list = QJsonDocument::fromJson(listFile.readAll()).object();
  listFile.close();
  QJsonArray images = list.value(QStringLiteral("images")).toArray();
  QStringList real;
  styles = {tolvmira::testing::componentStyleFile()};
  for (const QString& source : sources) {
    const QDir resources(source);
    QFile sourceList(resources.filePath(QStringLiteral("images.json")));
    if (!sourceList.open(QIODevice::ReadOnly)) return false;
    const QJsonArray names =
        QJsonDocument::fromJson(sourceList.readAll()).object().value(QStringLiteral("images")).toArray();
    // Every file of every listed name: its states and scales too.
    const QDir pictures(resources.filePath(QStringLiteral("images")));
    for (const QString& file : pictures.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name)) {
      const QString target = folder.filePath(QStringLiteral("images/") + file);
      QFile::remove(target);
      if (!QFile::copy(pictures.filePath(file), target)) return false;
    }
    for (const QJsonValue& name : names) {
      images.append(name);
      if (pictures.exists(name.toString() + QStringLiteral(".png"))) real.append(name.toString());
    }
    // The component sections come first, from the library's own file, whichever source ships them too.
    for (const QString& file : resources.entryList({QStringLiteral("*.stylesheet")}, QDir::Files, QDir::Name)) {
      if (file != QStringLiteral("component.business.stylesheet")) styles.push_back(resources.filePath(file));
    }
  }
  static const char* const kSuffixes[] = {"", "_hover", "_click", "_disable"};
  for (const QString& name : plainImageNames()) {
    // A real picture wins over a plain one of the same name.
    if (real.contains(name)) continue;
    images.append(name);
    for (int state = ImageManager::Normal; state <= ImageManager::Disable; ++state) {
      const QString file = folder.filePath(QStringLiteral("images/") + name + QString::fromLatin1(kSuffixes[state]) +
                                           QStringLiteral(".png"));
      if (!tolvmira::testing::writePlainImage(file, tolvmira::testing::kDrawnImageSide,
                                              plainImageColour(name).darker(100 + 20 * state))) {
        return false;
      }
    }
  }
  list.insert(QStringLiteral("images"), images);
  if (!listFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  if (listFile.write(QJsonDocument(list).toJson()) < 0) return false;
  listFile.close();
  return true;
}

}  // namespace

bool useAppResources(const QString& userData, const QStringList& sources) {
  const QDir folder(userData + QStringLiteral("/resources"));
  std::vector<QString> styles;
  if (!writePictures(folder, sources, styles)) return false;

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
  // The component sections are the widget library's own file; every other sheet is the app's.
  QByteArray agent;
  for (size_t i = 1; i < styles.size(); ++i) {
    QFile sheet(styles[i]);
    if (!sheet.open(QIODevice::ReadOnly)) return false;
    agent += sheet.readAll() + "\n";
  }
  const auto write = [&folder](const char* name, const QByteArray& content) {
    QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
  };
  QFile component(styles.front());
  if (!component.open(QIODevice::ReadOnly)) return false;
  return write("agent.stylesheet", agent) && write("component.business.stylesheet", component.readAll()) &&
         write("agent.debug", levels.toUtf8());
}

void AppWindowTest::SetUp() {
  GuiTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(userData_.isValid());
  ASSERT_TRUE(useAppResources(userData_.path())) << appResourceFolder().toStdString();
}

void AppWindowTest::screenshot(QWidget& widget, const char* step) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  tolvmira::testing::GuiEnvironment::get().grabToArtifact(
      widget, QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name() + "-" + step));
}

}  // namespace korvi::ui::testing
