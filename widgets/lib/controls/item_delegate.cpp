/*
 * Edits and paints item view cells: the inline line edit gets a file name validator and its own
 * style, and rows get a DPI-scaled height. The rectangle of the check box drawn last stays in a
 * global shared by all delegates.
 */
#include <tolvmira-qt/controls/item_delegate.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QEvent>
#include <QtCore/QRegularExpression>
#include <QtGui/QKeyEvent>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QLineEdit>

QRect g_check_rect;

ItemDelegate::ItemDelegate() : QItemDelegate(nullptr) {}

// The first character may not be a dot, later ones may: "a.txt" matches, ".txt" and an empty name
// do not.
QString ItemDelegate::fileNamePattern() { return QStringLiteral(R"(^[^.\\/:*?"<>|][^\\/:*?"<>|]*$)"); }

bool ItemDelegate::eventFilter(QObject* object, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    // Emitted before the base filter runs, since that one closes the editor on Escape.
    emit sigKeyPressed(static_cast<QKeyEvent*>(event));
  }
  return QItemDelegate::eventFilter(object, event);
}

QSize ItemDelegate::sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const {
  return {QItemDelegate::sizeHint(option, index).width(), DPIinfo::getInstance().scaled(28)};
}

void ItemDelegate::setEditorData(QWidget* editor, QModelIndex const& index) const {
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    // The line edit is the validator's parent, so both are destroyed together.
    line->setValidator(new QRegularExpressionValidator(QRegularExpression(fileNamePattern()), line));
    line->setStyleSheet(getStyleSheet("component.tree_item", false));
    line->setAttribute(Qt::WA_MacShowFocusRect, false);
    line->selectAll();
  }
  QItemDelegate::setEditorData(editor, index);
}

void ItemDelegate::drawCheck(QPainter* painter, QStyleOptionViewItem const& option, QRect const& rect,
                             Qt::CheckState state) const {
  g_check_rect = rect;
  QItemDelegate::drawCheck(painter, option, rect, state);
}
