/*
 * Prepares a window test that uses plain coloured squares in place of the app's pictures. SetUp()
 * extends the picture list and image folder that the styled base fixture left in folder_, and only
 * then initializes the image and style managers. appImageNames() and appImageColour() fix which
 * pictures exist and their colours, so a test can work out the colour to expect.
 */
#include <korvi-ui/testing/app_window_test.h>

#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <string>

namespace korvi::ui::testing {

QStringList appImageNames() {
  return {QStringLiteral("icon_agent"), QStringLiteral("wdheader_bt_close"), QStringLiteral("wz_ill_backup_agent"),
          QStringLiteral("icn_dot"), QStringLiteral("icn_imsg")};
}

QColor appImageColour(QString const& name) {
  // Far from the library's hues, which step by 157 degrees from red.
  const qsizetype index = appImageNames().indexOf(name);
  // The five names get the hues 20, 87, 154, 221 and 288. An unknown name counts as index 0 and
  // gets 20, the same as the first.
  return QColor::fromHsv(static_cast<int>((20 + 67 * (index < 0 ? 0 : index)) % 360), 160, 200);
}

void AppWindowTest::SetUp() {
  StyledGuiTest::SetUp();
  if (HasFatalFailure()) return;
  StrTable::InitStrTable();
  const QDir root(folder_.path());
  static const char* const kSuffixes[] = {"", "_hover", "_click", "_disable"};
  QFile list(root.filePath(QStringLiteral("images.json")));
  ASSERT_TRUE(list.open(QIODevice::ReadOnly));
  QJsonObject top = QJsonDocument::fromJson(list.readAll()).object();
  list.close();
  // toArray() gives a copy, so the extended array has to be inserted into `top` again before
  // writing.
  QJsonArray listed = top.value(QStringLiteral("images")).toArray();
  for (const QString& name : appImageNames()) {
    listed.append(name);
    for (int state = ImageManager::Normal; state <= ImageManager::Disable; ++state) {
      // A factor of 100 leaves the colour as it is, and each state adds 20: state 3 divides the
      // brightness by 1.6, from 200 to 125. The state also indexes kSuffixes, so the enum must run
      // from 0 to 3 in the order of the suffixes.
      const QColor colour = appImageColour(name).darker(100 + 20 * state);
      ASSERT_TRUE(tolvmira::testing::writePlainImage(
          root.filePath(QStringLiteral("images/") + name + QString::fromLatin1(kSuffixes[state]) +
                        QStringLiteral(".png")),
          tolvmira::testing::kDrawnImageSide, colour));
    }
  }
  top.insert(QStringLiteral("images"), listed);
  ASSERT_TRUE(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_GT(list.write(QJsonDocument(top).toJson()), 0);
  list.close();
  ImageManager::getInstance().initialize(ImageManager::Lazy);
  StyleManager::getInstance().initialize(
      {tolvmira::testing::componentStyleFile(), QString::fromUtf8(KORVI_UI_WIZARD_STYLE_FILE)});
}

void AppWindowTest::screenshot(QWidget& widget, const char* step) {
  // Needs a running test, as there is no current test info outside one.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  tolvmira::testing::GuiEnvironment::get().grabToArtifact(
      widget, QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name() + "-" + step));
}

}  // namespace korvi::ui::testing
