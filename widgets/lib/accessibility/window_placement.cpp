#include <tolvmira-qt/accessibility/window_placement.h>

#include <QtCore/QRect>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>

void centreWindowOnScreen(QWidget* window) {
  if (window == nullptr || window->testAttribute(Qt::WA_Moved)) return;
  const QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame(QPoint(0, 0), window->size());
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}
