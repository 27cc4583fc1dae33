// A pop-up menu that keeps itself on the primary screen's available area: shown left of or above it, it
// moves to x = 0 or y = 0; sticking out on the right or at the bottom, it is pulled back until that edge
// lies one pixel inside. GUI thread only; never throws.
#pragma once

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtWidgets/QMenu>

class QShowEvent;

class TolvMenu : public QMenu {
  Q_OBJECT

 public:
  explicit TolvMenu(QWidget* parent = nullptr);

  // Where a menu of `size` at `position` is placed within `available`.
  static QPoint clampedPosition(QPoint position, QSize size, QRect const& available);

 protected:
  void showEvent(QShowEvent* event) override;
};
