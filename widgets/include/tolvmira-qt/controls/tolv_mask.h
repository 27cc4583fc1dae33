// A frame filled with one translucent colour that covers a window and holds one widget (normally a sheet)
// in its layout: it dims the window while the widget is up, is shown and hidden with the widget, and keeps
// its size at the window's size whenever the covered widget is resized. It stays at (0, 0) of the covered
// widget, whose child it is; deleting it deletes the held widget. It only watches events (never eats
// them). GUI thread only; never throws.
#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QFrame>

class TolvMaskPrivate;

class TolvMask : public QFrame {
  Q_OBJECT

 public:
  // Covers `parent` (or, when null, the widget's parent widget) with a mask of `color` holding `widget`, and
  // returns `widget`; returns null and makes nothing when `widget` is null or no parent is found. The mask
  // belongs to the covered widget.
  static QWidget* createMask(QWidget* widget, QWidget* parent, QColor color);

  // `widget` and `parent` must not be null. Neither shows nor moves itself: it becomes visible when `widget` is shown.
  TolvMask(QWidget* widget, QWidget* parent, QColor color);

  // Fixes the size to the top-level window's present size.
  void resize();
  using QFrame::resize;

  bool eventFilter(QObject* object, QEvent* event) override;

 private:
  TolvMaskPrivate* d;
};
