/*
 * Wraps one content widget in a frameless, translucent popup and places it next to an anchor point
 * on the primary screen. show() resets the placement, then moves, sizes and shows the window; a
 * resize while it is visible computes the position again from the stored anchor. A side once
 * chosen stays in placement_, so growing content does not make the popup jump across the anchor.
 */
#include <korvi-ui/tray/tray_menu_container.h>

#include <korvi-ui/texts/display_helpers.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLayout>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>

#include <algorithm>

namespace korvi::ui {

namespace {

// The style sheet's "tray_menu" corner radius, in design pixels.
constexpr int kCornerRadius = 10;

}  // namespace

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
  // QRect::right() is the last column inside the area, hence the + 1. With right 1919, width 400
  // and anchor 1909, x starts at 1709, would end past 1920 and becomes 1519. The left edge is
  // tested afterwards, so it wins for a popup that is too wide.
  if (x + w > area.right() + 1) x = area.right() - w;
  if (x < area.left()) x = area.left() + 1;
  int y = anchor.y() + clearance_;
  if (anchor.y() < area.top() || placement_ == PlacementBelowTop) {
    y = area.top() + 1;
    placement_ = PlacementBelowTop;
  }
  if (placement_ == PlacementAbove || y + h > area.bottom() + 1) {
    // With bottom 1049, height 232, anchor 999 and no clearance, y becomes 999 - 232 - 1 = 766,
    // and the last row is 997. The minimum keeps an anchor below the area from pushing the popup
    // out of it.
    y = std::min(anchor.y() - clearance_, area.bottom()) - h - 1;
    placement_ = PlacementAbove;
  }
  anchor_ = anchor;
  return {x, y};
}

void TrayMenuContainer::show(QPoint const& anchor) {
  if (isVisible()) return;
  // Forgets the side of the previous opening; calculatePos would otherwise stick to it.
  placement_ = PlacementNone;
  move(calculatePos(anchor));
  adjustSize();
  QWidget::show();
}

void TrayMenuContainer::resizeEvent(QResizeEvent* event) {
  if (isVisible()) move(calculatePos(anchor_));
  // The layout has placed the content by now; its corner radius is the style sheet's "tray_menu".
  const QLayoutItem* content = layout()->count() > 0 ? layout()->itemAt(0) : nullptr;
  if (content != nullptr && content->widget() != nullptr) {
    clipToRoundedRect(this, content->widget()->geometry(), DPIinfo::getInstance().scaled(kCornerRadius));
  }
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
