/*
 * Shows the app's icon in the desktop's tray or, where there is none, in a small window of its own
 * at the top of the screen. createMenuBarItem() picks one of the two, and callers see the same
 * MenuBarItem interface and signals from both. The substitute consists of a strip that paints the
 * icon and takes clicks, and a box for messages; both hold a reference to their item and emit its
 * signals directly.
 */
#include <korvi-ui/platform/menu_bar_item.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>

namespace korvi::ui {

MenuBarItem::~MenuBarItem() = default;

namespace {

// The desktop's tray holds the icon.
class TrayItem : public MenuBarItem {
 public:
  // Signals are joined to signals, so the tray's clicks leave through this item without a slot in
  // between.
  TrayItem() {
    connect(&icon_, &QSystemTrayIcon::activated, this, &MenuBarItem::activated);
    connect(&icon_, &QSystemTrayIcon::messageClicked, this, &MenuBarItem::messageClicked);
  }

  bool inSystemTray() const override { return true; }
  void setIcon(const QIcon& icon) override { icon_.setIcon(icon); }
  QIcon icon() const override { return icon_.icon(); }
  void setToolTip(const QString& text) override { icon_.setToolTip(text); }
  QString toolTip() const override { return icon_.toolTip(); }
  void setContextMenu(QMenu* menu) override { icon_.setContextMenu(menu); }
  QMenu* contextMenu() const override { return icon_.contextMenu(); }
  // Empty while hidden, as with the strip, so a caller can treat both kinds alike.
  QRect geometry() const override { return icon_.isVisible() ? icon_.geometry() : QRect(); }
  void show() override { icon_.show(); }
  void hide() override { icon_.hide(); }
  bool isVisible() const override { return icon_.isVisible(); }
  void showMessage(const QString& title, const QString& body, QSystemTrayIcon::MessageIcon icon, int msecs) override {
    icon_.showMessage(title, body, icon, msecs);
  }

 private:
  QSystemTrayIcon icon_;
};

// The side of the strip and the icon's margin inside it, in pixels.
constexpr int kStripSide = 24;
// Leaves 24 - 2 * 3 = 18 pixels a side for the icon.
constexpr int kIconMargin = 3;
// How long a message stays when the caller leaves it to the system.
constexpr int kDefaultMessageMsecs = 10000;

// A frameless window at the top right of the primary screen, where a menu bar would show the icon.
class Strip : public QWidget {
 public:
  explicit Strip(MenuBarItem& item)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
        item_(item) {
    setObjectName(QStringLiteral("MenuBarStrip"));
    // Together with the window flags above, this keeps the strip from taking the focus from the
    // window the user works in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kStripSide, kStripSide);
  }

  // QRect::right() is the last pixel inside, hence the + 1. On a 1920 pixel wide screen starting
  // at 0 the strip goes to 1919 + 1 - 24 - 12 = 1884, which leaves half its side free at the right
  // edge. Without a screen it stays where it is.
  void place() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->geometry();
    move(area.right() + 1 - kStripSide - kStripSide / 2, area.top());
  }

  QIcon icon;
  // The strip does not own the menu. A QPointer turns null when the menu is deleted elsewhere, so
  // a later right click finds none.
  QPointer<QMenu> menu;

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    icon.paint(&painter, rect().adjusted(kIconMargin, kIconMargin, -kIconMargin, -kIconMargin));
  }
  // Acts on release, and only inside the strip, so a user can still back out by dragging off it.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      emit item_.activated(QSystemTrayIcon::Trigger);
    }
  }
  // popup() returns at once, so the signal goes out while the menu is open. It is sent without a
  // menu as well.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::RightButton) return;
    if (menu) menu->popup(event->globalPosition().toPoint());
    emit item_.activated(QSystemTrayIcon::Context);
  }

 private:
  MenuBarItem& item_;
};

// A message box under the strip; a click on it is the message's click.
class MessageBox : public QLabel {
 public:
  explicit MessageBox(MenuBarItem& item)
      : QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), item_(item) {
    setObjectName(QStringLiteral("MenuBarStripMessage"));
    // Markup in a title or body is shown as typed, not interpreted.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setMargin(8);
    setMaximumWidth(320);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &QWidget::hide);
  }

  // `under` is where the box's top right corner goes. The text has to be set and the size adjusted
  // before the move, which uses width(). A second message reuses the box and restarts the timer,
  // so it gets its full time; 0 or less means ten seconds.
  void present(const QString& title, const QString& body, const QPoint& under, int msecs) {
    setText(title.isEmpty() ? body : title + QLatin1Char('\n') + body);
    adjustSize();
    move(under.x() - width(), under.y());
    show();
    timer_.start(msecs > 0 ? msecs : kDefaultMessageMsecs);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    timer_.stop();
    // Hidden before the signal: a receiver may show a new message at once, and a later hide would
    // take that one away.
    hide();
    emit item_.messageClicked();
  }

 private:
  MenuBarItem& item_;
  QTimer timer_;
};

// Combines the strip and its message box behind the interface that TrayItem serves with the real
// tray.
class StripItem : public MenuBarItem {
 public:
  // Both parts just store the reference, so it does not matter that this object is still being
  // built.
  StripItem() : strip_(*this), message_(*this) {}

  bool inSystemTray() const override { return false; }
  void setIcon(const QIcon& icon) override {
    strip_.icon = icon;
    // The icon is a plain field, so without this the strip would keep the old picture until
    // something else caused a repaint.
    strip_.update();
  }
  QIcon icon() const override { return strip_.icon; }
  void setToolTip(const QString& text) override { strip_.setToolTip(text); }
  QString toolTip() const override { return strip_.toolTip(); }
  void setContextMenu(QMenu* menu) override { strip_.menu = menu; }
  QMenu* contextMenu() const override { return strip_.menu; }
  QRect geometry() const override {
    if (!strip_.isVisible()) return {};
    return QRect(strip_.mapToGlobal(QPoint(0, 0)), strip_.size());
  }
  void show() override {
    // Placed again on each show, so a screen that changed while the strip was hidden is taken into
    // account.
    strip_.place();
    strip_.show();
  }
  void hide() override {
    // The box is a window of its own and would stay on screen without the strip.
    message_.hide();
    strip_.hide();
  }
  bool isVisible() const override { return strip_.isVisible(); }
  void showMessage(const QString& title, const QString& body, QSystemTrayIcon::MessageIcon /*icon*/,
                   int msecs) override {
    // With the strip shown at (1884, 0) the box hangs from (1908, 24), so its right edge lines up
    // with the strip's. The kind of message icon is not shown.
    const QRect at = geometry();
    message_.present(title, body, at.isEmpty() ? QPoint(0, 0) : QPoint(at.right() + 1, at.bottom() + 1), msecs);
  }

 private:
  Strip strip_;
  MessageBox message_;
};

}  // namespace

// The choice is made once per item; a tray that appears later does not move an existing strip into
// it.
std::unique_ptr<MenuBarItem> createMenuBarItem() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) return std::make_unique<TrayItem>();
  return std::make_unique<StripItem>();
}

}  // namespace korvi::ui
