/*
 * Writes the generated resources into the test's folder, points both paths there and then
 * initializes the image and style managers.
 */
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/styled_gui_test.h>
#include <tolvmira-qt/testing/test_resources.h>

namespace tolvmira::testing {

void StyledGuiTest::SetUp() {
  GuiTest::SetUp();
  // A fatal failure in the base only returns from the base's SetUp, so it has to be checked here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(folder_.isValid());
  ASSERT_TRUE(writeTestResources(folder_.path()));
  UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder_.path());
  UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), folder_.path());
  ImageManager::getInstance().initialize(ImageManager::Lazy);
  StyleManager::getInstance().initialize({componentStyleFile()});
}

}  // namespace tolvmira::testing
