#include <korvi-ui/tray/tray_menu_container.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>

#include <algorithm>

namespace korvi::ui {

TrayMenuContainer::TrayMenuContainer(QFrame* content, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  auto* layout = new QVBoxLayout(this);
  if (content != nullptr) layout->addWidget(content);
}

TrayMenuContainer::~TrayMenuContainer() = default;

void TrayMenuContainer::setWidget(QWidget* widget) { layout()->addWidget(widget); }

QPoint TrayMenuContainer::calculatePos(QPoint const& anchor) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  const QSize hint = sizeHint();
  const int w = hint.width(), h = hint.height();
  int x = anchor.x() - w / 2;
  if (x + w > area.right() + 1) x = area.right() - w;
  if (x < area.left()) x = area.left() + 1;
  int y = anchor.y();
  if (anchor.y() < area.top() || placement_ == PlacementBelowTop) {
    y = area.top() + 1;
    placement_ = PlacementBelowTop;
  }
  if (placement_ == PlacementAbove || y + h > area.bottom() + 1) {
    y = std::min(y, area.bottom()) - h - 1;
    placement_ = PlacementAbove;
  }
  anchor_ = anchor;
  return {x, y};
}

void TrayMenuContainer::show(QPoint const& anchor) {
  if (isVisible()) return;
  placement_ = PlacementNone;
  move(calculatePos(anchor));
  adjustSize();
  QWidget::show();
}

void TrayMenuContainer::resizeEvent(QResizeEvent* event) {
  if (isVisible()) move(calculatePos(anchor_));
  QWidget::resizeEvent(event);
}

void TrayMenuContainer::paintEvent(QPaintEvent* event) {
  // Lets the style sheet's background, border and corner radius apply to a plain widget.
  QStyleOption option;
  option.initFrom(this);
  QPainter painter(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  QWidget::paintEvent(event);
}

}  // namespace korvi::ui
