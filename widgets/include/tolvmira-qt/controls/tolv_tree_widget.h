// A tree of file-system items that paints a rounded highlight behind the selected row (selection colour)
// and behind the row under the mouse (hover colour), draws rows that cannot be checked as disabled, and
// reports right clicks and key presses before handling them. GUI thread only; never throws.
#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QTreeWidget>

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QPainter;

class TolvTreeWidget : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TolvTreeWidget(QWidget* parent);

  // The highlight colours, used from the next repaint on; both invalid until set.
  void setBackgroundColor(QColor selected, QColor hover);
  // Scrolls sideways so that the item's start shows: an item starting left of the viewport, or too close to
  // its right edge, is brought to the viewport's middle.
  void updateScrollArea(QTreeWidgetItem* item);

 signals:
  // Both carry the event itself and come before the tree handles it.
  void sigMouseRightClickEvent(QMouseEvent* event);
  void sigKeyPressEvent(QKeyEvent* event);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Signals the current item again (or makes the first visible item current) instead of Qt's handling.
  void focusInEvent(QFocusEvent* event) override;
  void drawRow(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;

 private:
  QColor selectedColor_;
  QColor hoverColor_;
};
