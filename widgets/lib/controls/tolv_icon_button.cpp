/*
 * Shows a tool button that swaps between a normal, hover, press and disabled icon as mouse, show
 * and enable events arrive. The icons come from one pixmap or from a named image with four states,
 * and the normal one fixes the size at which the others are drawn. The event handlers choose an
 * icon, hand it to showIcon() and then pass the event on to the base class.
 */
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPixmap>
#include <QtGui/QShowEvent>
#include <QtWidgets/QSizePolicy>

#include <cmath>

TolvIconButton::TolvIconButton(QPixmap const& pixmap) {
  setDefaultIcon(pixmap);
  initialize();
}

TolvIconButton::TolvIconButton(QString const& imageName) {
  setAllIcon(imageName);
  initialize();
}

// Turns device pixels into the logical size used for layout, rounded to the nearest: 41 pixels at
// a ratio of 2 are 20.5 and give 21.
QSize TolvIconButton::logicalSize(QPixmap const& pixmap, double dpr) {
  return {static_cast<int>(std::lround(pixmap.width() / dpr)), static_cast<int>(std::lround(pixmap.height() / dpr))};
}

void TolvIconButton::initialize() {
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setSizePolicy(QSizePolicy());
  setStyleSheet(getStyleSheet("component.icon_button", false));
  setPopupMode(QToolButton::InstantPopup);
}

// The pixmap replaces the icons of the other states too, so setPressIcon(), setHoverIcon() and
// setDisableIcon() take effect only when called after this.
void TolvIconButton::setDefaultIcon(QPixmap const& pixmap) {
  normalIcon_ = QIcon(pixmap);
  pressIcon_ = normalIcon_;
  hoverIcon_ = normalIcon_;
  disableIcon_ = normalIcon_;
  imageSize_ = logicalSize(pixmap, DPIinfo::getInstance().getDPR());
  setIcon(normalIcon_);
}

void TolvIconButton::setAllIcon(QString const& imageName) {
  normalIcon_ = QIcon(getGlobalImage(imageName, ImageManager::Normal));
  hoverIcon_ = QIcon(getGlobalImage(imageName, ImageManager::Hover));
  pressIcon_ = QIcon(getGlobalImage(imageName, ImageManager::Click));
  disableIcon_ = QIcon(getGlobalImage(imageName, ImageManager::Disable));
  imageSize_ = logicalSize(getGlobalImage(imageName, ImageManager::Normal), DPIinfo::getInstance().getDPR());
  // This leaves the icon size as it was; imageSize_ is applied by the next showIcon(), which
  // showEvent() reaches when the button is shown.
  setIcon(normalIcon_);
}

// These setters only store the icon. It appears the next time its state is shown.
void TolvIconButton::setPressIcon(QPixmap const& pixmap) { pressIcon_ = QIcon(pixmap); }
void TolvIconButton::setHoverIcon(QPixmap const& pixmap) { hoverIcon_ = QIcon(pixmap); }
void TolvIconButton::setDisableIcon(QPixmap const& pixmap) { disableIcon_ = QIcon(pixmap); }
// Unlike the mouse handlers, these two do not look at whether the button is enabled.
void TolvIconButton::applyHoverStyle() { showIcon(hoverIcon_); }
void TolvIconButton::applyNormalStyle() { showIcon(normalIcon_); }

void TolvIconButton::showIcon(QIcon const& icon) {
  setIcon(icon);
  setIconSize(imageSize_);
}

void TolvIconButton::showEnabledState() { showIcon(isEnabled() ? normalIcon_ : disableIcon_); }

void TolvIconButton::mousePressEvent(QMouseEvent* event) {
  if (isEnabled()) showIcon(pressIcon_);
  QToolButton::mousePressEvent(event);
}

void TolvIconButton::mouseReleaseEvent(QMouseEvent* event) {
  if (isEnabled()) showIcon(normalIcon_);
  QToolButton::mouseReleaseEvent(event);
}

void TolvIconButton::enterEvent(QEnterEvent* event) {
  if (isEnabled()) showIcon(hoverIcon_);
  QToolButton::enterEvent(event);
}

void TolvIconButton::leaveEvent(QEvent* event) {
  // A button with keyboard focus keeps its current icon when the pointer leaves.
  if (isEnabled() && !hasFocus()) showIcon(normalIcon_);
  QToolButton::leaveEvent(event);
}

void TolvIconButton::showEvent(QShowEvent* event) {
  showEnabledState();
  QWidget::showEvent(event);
}

void TolvIconButton::changeEvent(QEvent* event) {
  // No mouse event need follow a change of the enabled state, so the icon would stay out of date
  // without this.
  if (event->type() == QEvent::EnabledChange) showEnabledState();
  QToolButton::changeEvent(event);
}
