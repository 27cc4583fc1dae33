// An icon-only tool button that shows one of four icons by what happens to it: hover while the pointer is
// over it, press while a mouse button is down, normal otherwise and disabled while disabled (a disabled
// button keeps its icon through mouse events, which still reach QToolButton). Every icon is shown at the
// image size, the normal image's size in logical pixels. No parent (its layout adopts it). GUI thread only;
// never throws.
#pragma once

#include <QtCore/QSize>
#include <QtGui/QIcon>
#include <QtWidgets/QToolButton>

class QEnterEvent;
class QEvent;
class QMouseEvent;
class QPixmap;
class QShowEvent;

class TolvIconButton : public QToolButton {
  Q_OBJECT

 public:
  // All four states show `pixmap`.
  explicit TolvIconButton(QPixmap const& pixmap);
  // The four states of the registry's image `imageName`.
  explicit TolvIconButton(QString const& imageName);

  void setDefaultIcon(QPixmap const& pixmap);
  void setAllIcon(QString const& imageName);
  // Replace one state's icon; what is shown changes at the next event that picks an icon.
  void setPressIcon(QPixmap const& pixmap);
  void setHoverIcon(QPixmap const& pixmap);
  void setDisableIcon(QPixmap const& pixmap);
  void applyHoverStyle();
  void applyNormalStyle();

  // (-1, -1) until an image is set.
  QSize imageSize() const { return imageSize_; }
  // `pixmap`'s size in logical pixels at device pixel ratio `dpr`, halves rounded away from zero.
  static QSize logicalSize(QPixmap const& pixmap, double dpr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void initialize();
  void showIcon(QIcon const& icon);
  void showEnabledState();

  QIcon normalIcon_;
  QIcon pressIcon_;
  QIcon hoverIcon_;
  QIcon disableIcon_;
  QSize imageSize_{-1, -1};
};
