// Base of GUI tests of styled widgets: the environment is up and the library's services stand on the test
// resources (generated images, the component style file), written into a temporary folder of the test.
#pragma once

#include <tolvmira-qt/testing/gui_environment.h>

#include <QtCore/QTemporaryDir>

namespace tolvmira::testing {

class StyledGuiTest : public GuiTest {
 protected:
  void SetUp() override;

  QTemporaryDir folder_;
};

}  // namespace tolvmira::testing
