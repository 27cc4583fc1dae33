// The desktop app's windows on known resources: the widget library's test images and style sections, plus
// every picture the tray's windows name, each drawn in a plain colour of its own (so a grab can be checked by
// its pixels), and the app's own tray style sheet. Main thread only.
#pragma once

#include <tolvmira-qt/testing/styled_gui_test.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>

namespace korvi::ui::testing {

// The picture names the tray's windows ask for, in a fixed order.
QStringList trayImageNames();
// The colour the normal state of `name` is drawn in; distinct per name and from the library's.
QColor trayImageColour(QString const& name);
// The app's tray style file in the source tree.
QString trayStyleFile();
// Writes the library's test resources and the tray's pictures into `folder`, lists them all in its
// "images.json" and points the image and style registries there. False when a file cannot be written.
bool installTrayResources(QString const& folder);

// Base of the tray windows' tests: a display, the string table, and the resources above.
class TrayWidgetTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override;
};

}  // namespace korvi::ui::testing
