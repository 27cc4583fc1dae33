#include <tolvmira-qt/accessibility/window_placement.h>

#include <QtCore/QRect>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

void centreWindowOnScreen(QWidget* window) {
  if (window == nullptr || window->testAttribute(Qt::WA_Moved)) return;
  const QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame(QPoint(0, 0), window->size());
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}

namespace {

// When the app becomes active, Qt names the new focus window before the widgets' active window: either one is the
// window the person is using.
bool isActive(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  return window->isActiveWindow() || (handle != nullptr && QGuiApplication::focusWindow() == handle);
}

}  // namespace

void bringWindowToFront(QWidget* window) {
  if (window == nullptr) return;
  if (window->isVisible() && isActive(window) && !window->isMinimized()) {
    window->raise();
    return;
  }
  // On top and past the window manager for one showing, so that it comes in front of other programs' windows too.
  const Qt::WindowFlags bring = Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint;
  window->setWindowFlags(window->windowFlags() | bring);
  centreWindowOnScreen(window);
  window->show();
  window->setWindowFlags(window->windowFlags() & ~bring);
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->activateWindow();
  window->raise();
}
