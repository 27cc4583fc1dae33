// The desktop app's windows on the app's own pictures and style sheets (ui-agent/resources), beside the
// widget library's test pictures and component sections, with the string table filled and the library's
// button texts taken from it. GUI thread only.
#pragma once

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <tolvmira-qt/testing/gui_environment.h>

namespace korvi::ui::testing {

// The source tree's ui-agent/resources.
QString appResourceFolder();

// Writes both picture sets into `userData`/resources, points "resource_path" there and "user_data_path" at
// `userData`, loads every picture and the style sheets, and fills the string table; false when the
// resources cannot be read or written.
[[nodiscard]] bool useAppResources(const QString& userData);

// Base of the app's window tests that need no daemon: the display is up and the resources are in place.
class AppResourceTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override;

  QTemporaryDir userData_;
};

}  // namespace korvi::ui::testing
