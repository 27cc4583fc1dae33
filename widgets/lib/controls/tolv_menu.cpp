/*
 * Moves a popup menu that would run past the right or bottom edge of the primary screen's
 * available area. showEvent asks clampedPosition for a place and moves the menu only if that
 * differs from where it is.
 */
#include <tolvmira-qt/controls/tolv_menu.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

TolvMenu::TolvMenu(QWidget* parent) : QMenu(parent) {}

// With available.right() at 1919, a menu 200 wide at x 1800 would reach 2000, so x becomes 1919 -
// 200 = 1719. The y coordinate is treated the same way.
QPoint TolvMenu::clampedPosition(QPoint position, QSize size, QRect const& available) {
  int x = 0;
  if (position.x() >= available.left()) {
    x = position.x();
    if (position.x() + size.width() > available.right()) x = available.right() - size.width();
  }
  int y = 0;
  if (position.y() >= available.top()) {
    y = position.y();
    if (position.y() + size.height() > available.bottom()) y = available.bottom() - size.height();
  }
  return {x, y};
}

void TolvMenu::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QPoint wanted = clampedPosition(pos(), size(), screen->availableGeometry());
  if (wanted != pos()) move(wanted);
}
