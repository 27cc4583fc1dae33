#include <korvi-ui/testing/tray_resources.h>

#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace korvi::ui::testing {

QStringList trayImageNames() {
  return {QStringLiteral("status_m_idle"),  QStringLiteral("status_m_done"),       QStringLiteral("status_m_cancel"),
          QStringLiteral("status_m_error"), QStringLiteral("status_m_backing_up"), QStringLiteral("icn_list")};
}

QColor trayImageColour(QString const& name) {
  // Greys are the library's unknown names, its hues are fully saturated: half saturation stays apart from both.
  const qsizetype index = trayImageNames().indexOf(name);
  return QColor::fromHsv(static_cast<int>((index < 0 ? 0 : index) * 53 % 360), 128, 200).toRgb();
}

QString trayStyleFile() { return QString::fromUtf8(KORVI_UI_TRAY_STYLE_FILE); }

bool installTrayResources(QString const& folder) {
  if (!tolvmira::testing::writeTestResources(folder)) return false;
  const QDir root(folder);
  static const char* const kSuffixes[] = {"", "_hover", "_click", "_disable"};
  for (const QString& name : trayImageNames()) {
    for (const char* suffix : kSuffixes) {
      const QString file =
          root.filePath(QStringLiteral("images/") + name + QString::fromLatin1(suffix) + QStringLiteral(".png"));
      if (!tolvmira::testing::writePlainImage(file, tolvmira::testing::kDrawnImageSide, trayImageColour(name))) {
        return false;
      }
    }
  }
  QJsonObject top;
  top.insert(QStringLiteral("images"),
             QJsonArray::fromStringList(tolvmira::testing::libraryImageNames() + trayImageNames()));
  top.insert(QStringLiteral("tmp_images"), QJsonArray::fromStringList(tolvmira::testing::styleSheetImageNames()));
  QFile list(root.filePath(QStringLiteral("images.json")));
  if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  if (list.write(QJsonDocument(top).toJson()) < 0) return false;
  list.close();
  UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder);
  UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), folder);
  ImageManager::getInstance().initialize(ImageManager::Lazy);
  StyleManager::getInstance().initialize({tolvmira::testing::componentStyleFile(), trayStyleFile()});
  return true;
}

void TrayWidgetTest::SetUp() {
  StyledGuiTest::SetUp();
  if (HasFatalFailure()) return;
  StrTable::InitStrTable();
  ASSERT_TRUE(installTrayResources(folder_.path()));
}

}  // namespace korvi::ui::testing
