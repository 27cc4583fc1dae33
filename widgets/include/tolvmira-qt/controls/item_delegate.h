// The item delegate of the library's trees: rows 28 design pixels high, in-place renaming limited to valid
// file names (no leading dot; none of \ / : * ? " < > | anywhere), and Escape in the editor reported before
// the editor closes. GUI thread only; never throws.
#pragma once

#include <QtCore/QRect>
#include <QtWidgets/QItemDelegate>

class QKeyEvent;

// The check indicator any ItemDelegate drew last; null until one is drawn. Written by the library only, for
// callers that test clicks against it. GUI thread only.
extern QRect g_check_rect;

class ItemDelegate : public QItemDelegate {
  Q_OBJECT

 public:
  ItemDelegate();

  // The pattern renamed names must match.
  static QString fileNamePattern();

  bool eventFilter(QObject* object, QEvent* event) override;
  QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
  // `editor` is the line edit the delegate made; it gets the name validator (its child) and the tree's edit
  // style, with the whole name selected.
  void setEditorData(QWidget* editor, QModelIndex const& index) const override;

 signals:
  void sigKeyPressed(QKeyEvent* event);

 protected:
  void drawCheck(QPainter* painter, QStyleOptionViewItem const& option, QRect const& rect,
                 Qt::CheckState state) const override;
};
