// The desktop app's windows on the resources it ships, as this build's install rules lay them out: its pictures as
// the build renders them (korvi-app-images), the widget library's component sections and the app's own style sheets.
// The string table is filled and the library's button texts are taken from it. GUI thread only.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <tolvmira-qt/testing/gui_environment.h>

class QWidget;

namespace korvi::ui::testing {

// The app bundle's resources as this build's install rules lay them out (the "app-resources" component), installed
// once per process into a temporary folder. Throws std::runtime_error when the install fails.
QString appResourceFolder();

// Copies the installed pictures with their "images.json" into `userData`/resources, points "resource_path" there
// and "user_data_path" at `userData`, loads every picture, the library's component sections and each of
// `sources`' other "*.stylesheet", and fills the string table; false when a resource cannot be read or written.
[[nodiscard]] bool useAppResources(const QString& userData, const QStringList& sources = {appResourceFolder()});

// Lays out the program's resource folder ("resource_path", the bundle's resources) as an installed app has it:
// the pictures useAppResources writes with their "images.json", the widget library's component sections the
// bundle ships as "component.business.stylesheet", the app's own style sheets in one "agent.stylesheet" and the log's
// level file "agent.debug" holding `levels` ("component=level" lines). Loads nothing into this process. False when a
// file cannot be read or written.
[[nodiscard]] bool writeAppBundleResources(const QString& folder, const QString& levels = {});

// Base of the app's window tests that need no daemon: the display is up and the resources are in place in a
// temporary folder of the test.
class AppWindowTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override;
  // Grabs `widget` into the build tree's test-artifact folder as "<suite>.<test>-<step>.png".
  static void screenshot(QWidget& widget, const char* step);

  QTemporaryDir userData_;
};

}  // namespace korvi::ui::testing
