/*
 * Extends a tree with signals for right clicks and keys, sent before the tree acts on them, with a
 * row highlight of its own and with a current item on gaining focus. drawRow paints the highlight
 * first and lets the base class draw the row's content over it.
 */
#include <tolvmira-qt/controls/tolv_tree_widget.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtGui/QCursor>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QScrollBar>

TolvTreeWidget::TolvTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void TolvTreeWidget::setBackgroundColor(QColor selected, QColor hover) {
  selectedColor_ = selected;
  hoverColor_ = hover;
}

// An item counts as shown if its left edge and 100 scaled pixels after it lie in the viewport.
// Otherwise its left edge is brought to the middle: with width 300, value 0 and left 600, the new
// value is 0 - 150 + 600 = 450, which puts the item at 150.
void TolvTreeWidget::updateScrollArea(QTreeWidgetItem* item) {
  const int width = viewport()->width();
  const int value = horizontalScrollBar()->value();
  const int left = visualItemRect(item).left();
  if (left >= 0 && left + DPIinfo::getInstance().scaled(100) <= width) return;
  horizontalScrollBar()->setValue(value - width / 2 + left);
}

void TolvTreeWidget::mousePressEvent(QMouseEvent* event) {
  // The event lives only during this call, so a slot must be connected directly and must not keep
  // the pointer.
  if (event->button() == Qt::RightButton) emit sigMouseRightClickEvent(event);
  QTreeView::mousePressEvent(event);
}

void TolvTreeWidget::keyPressEvent(QKeyEvent* event) {
  emit sigKeyPressEvent(event);
  QTreeView::keyPressEvent(event);
}

void TolvTreeWidget::focusInEvent(QFocusEvent*) {
  if (QTreeWidgetItem* current = currentItem()) {
    // Setting the item that is already current changes nothing, so the current item is moved off
    // it first and then set again.
    setCurrentItem(itemAt(-1, -1));
    setCurrentItem(current);
  } else {
    // With no current item, the one at the viewport's top left is taken.
    setCurrentItem(itemAt(0, 0));
  }
}

void TolvTreeWidget::drawRow(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const {
  QTreeWidgetItem const* item = itemFromIndex(index);
  const bool selected = selectionModel() != nullptr && selectionModel()->isRowSelected(index.row(), index.parent());
  bool highlighted = selected;
  if (!selected && item != nullptr && item->treeWidget() != nullptr) {
    // The row rectangle is in viewport coordinates, one frame pixel off the widget's own.
    const QPoint cursor = item->treeWidget()->mapFromGlobal(QCursor::pos());
    highlighted = option.rect.translated(0, 1).contains(cursor);
  }
  if (highlighted) {
    const DPIinfo& dpi = DPIinfo::getInstance();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(QBrush(selected ? selectedColor_ : hoverColor_));
    painter->setPen(QColor(QStringLiteral("#FFFFFF")));
    const QRect row = option.rect;
    const int width = static_cast<int>(row.width() - 3 * dpi.getDPI());
    const int radius = dpi.scaled(3);
    painter->drawRoundedRect(QRect(row.left(), row.top(), width, row.height()), radius, radius, Qt::AbsoluteSize);
    painter->restore();
  }
  QStyleOptionViewItem shown = option;
  // Only the copied option loses the enabled state: the row is drawn as disabled while the item
  // keeps its flags.
  if (item != nullptr && !item->flags().testFlag(Qt::ItemIsUserCheckable)) shown.state &= ~QStyle::State_Enabled;
  QTreeView::drawRow(painter, shown, index);
}
