// Base of the desktop windows' GUI tests: the harness's display and the widget library's test resources
// (StyledGuiTest), plus the images the app's windows name, each drawn in a plain colour of its own at
// 64 x 64, and the app's own style file, all registered with the library's services. Also fills the string
// table. Main thread only.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>

#include <tolvmira-qt/testing/styled_gui_test.h>

class QWidget;

namespace korvi::ui::testing {

// The image names the app's windows ask for beyond the library's own.
QStringList appImageNames();
// The plain colour the normal state of an app image is drawn in.
QColor appImageColour(QString const& name);

class AppWindowTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override;
  // Grabs `widget` into the build tree's test-artifact folder as "<suite>.<test>-<step>.png".
  static void screenshot(QWidget& widget, const char* step);
};

}  // namespace korvi::ui::testing
