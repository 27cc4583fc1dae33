#include <korvi-ui/testing/app_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/test_resources.h>

namespace korvi::ui::testing {

QString appResourceFolder() { return QString::fromUtf8(KORVI_UI_RESOURCE_DIR); }

bool useAppResources(const QString& userData) {
  const QDir resources(appResourceFolder());
  // The widget library's own pictures (its sheets' icons) beside the app's, in one image folder of the test.
  const QDir folder(userData + QStringLiteral("/resources"));
  if (!tolvmira::testing::writeTestResources(folder.path())) return false;
  QFile listFile(folder.filePath(QStringLiteral("images.json")));
  QFile appListFile(resources.filePath(QStringLiteral("images.json")));
  if (!listFile.open(QIODevice::ReadOnly) || !appListFile.open(QIODevice::ReadOnly)) return false;
  QJsonObject list = QJsonDocument::fromJson(listFile.readAll()).object();
  const QJsonArray appImages =
      QJsonDocument::fromJson(appListFile.readAll()).object().value(QStringLiteral("images")).toArray();
  listFile.close();
  QJsonArray images = list.value(QStringLiteral("images")).toArray();
  for (const QJsonValue& name : appImages) {
    const QString file = name.toString() + QStringLiteral(".png");
    const QString target = folder.filePath(QStringLiteral("images/") + file);
    QFile::remove(target);
    if (!QFile::copy(resources.filePath(QStringLiteral("images/") + file), target)) return false;
    images.append(name);
  }
  list.insert(QStringLiteral("images"), images);
  if (!listFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  listFile.write(QJsonDocument(list).toJson());
  listFile.close();

  UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder.path());
  UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData);
  ImageManager::getInstance().initialize(ImageManager::Eager);
  std::vector<QString> styles = {tolvmira::testing::componentStyleFile()};
  for (const QString& file : resources.entryList({QStringLiteral("*.stylesheet")}, QDir::Files, QDir::Name)) {
    styles.push_back(resources.filePath(file));
  }
  StyleManager::getInstance().initialize(styles);
  StrTable::InitStrTable();
  ComponentStrings::getInstance().installStrings({{QStringLiteral("ok"), StrTable::LoadStr(StrTable::btn_ok)},
                                                  {QStringLiteral("cancel"), StrTable::LoadStr(StrTable::btn_cancel)}});
  return true;
}

void AppResourceTest::SetUp() {
  GuiTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(userData_.isValid());
  ASSERT_TRUE(useAppResources(userData_.path())) << appResourceFolder().toStdString();
}

}  // namespace korvi::ui::testing
