// The app's item in the menu bar: one icon with a tool tip, a context menu, its place on the screen and
// balloon messages, and the user's clicks on it. The tray icon (SystemTray) shows everything through this.
//
// On macOS this is the status item. On Linux it is the desktop's system tray (an XEmbed or status-notifier
// host, through QSystemTrayIcon) when one runs as the item is made; without one, a small frameless strip at
// the top right of the primary screen stands in for the menu bar: it shows the icon, reports its geometry,
// turns a left click into Trigger and a right click into the context menu, and shows messages as a small
// box under it that reports a click. Which of the two is used is decided once, when the item is made.
//
// GUI thread only; the item owns nothing it is given (the context menu stays its maker's).
#pragma once

#include <memory>

#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QIcon>
#include <QtWidgets/QSystemTrayIcon>

class QMenu;

namespace korvi::ui {

class MenuBarItem : public QObject {
  Q_OBJECT

 public:
  ~MenuBarItem() override;

  // True when the desktop's tray holds the item, false for the stand-in strip.
  virtual bool inSystemTray() const = 0;
  virtual void setIcon(const QIcon& icon) = 0;
  virtual QIcon icon() const = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual QString toolTip() const = 0;
  // Shown on a right click; nullptr for none. Not owned: the maker keeps it alive while set.
  virtual void setContextMenu(QMenu* menu) = 0;
  virtual QMenu* contextMenu() const = 0;
  // The icon's place on the screen, in global coordinates; empty while it is not shown.
  virtual QRect geometry() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
  // A message shown near the item for `msecs` milliseconds (0: the system's own time).
  virtual void showMessage(const QString& title, const QString& body, QSystemTrayIcon::MessageIcon icon, int msecs) = 0;

 signals:
  void activated(QSystemTrayIcon::ActivationReason reason);
  void messageClicked();

 protected:
  MenuBarItem() = default;
};

// A new item in the menu bar, hidden until show(); see above for which kind.
std::unique_ptr<MenuBarItem> createMenuBarItem();

}  // namespace korvi::ui
