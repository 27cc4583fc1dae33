/*
 * Sizes the window before showing it, then processes events until it is active or Qt Test's
 * timeout passes.
 */
#include <tolvmira-qt/testing/shown_window.h>

#include <QtTest/QTest>
#include <QtWidgets/QWidget>

namespace tolvmira::testing {

bool showActiveWindow(QWidget& window, QSize size) {
  window.resize(size);
  window.show();
  window.activateWindow();
  return QTest::qWaitForWindowActive(&window);
}

}  // namespace tolvmira::testing
