/*
 * Covers a parent widget with a tinted frame that holds another widget in its layout. createMask
 * settles which parent to use and builds the frame, whose constructor stores the colour before
 * init reads it for the palette. Two event filters then keep the frame in step: one on the held
 * widget mirrors its showing and hiding, one on the parent fits the frame to the window again.
 */
#include <tolvmira-qt/controls/tolv_mask.h>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QBrush>
#include <QtGui/QPalette>
#include <QtWidgets/QHBoxLayout>

class TolvMaskPrivate : public QObject {
 public:
  TolvMaskPrivate(TolvMask* owner, QObject* parent) : QObject(parent), q(owner) {}

  void init(QWidget* held) {
    auto* layout = new QHBoxLayout(q);
    QPalette palette = q->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(color, Qt::SolidPattern));
    q->setPalette(palette);
    q->setAutoFillBackground(true);
    layout->addWidget(held, 0);
    widget = held;
    q->resize();
  }

  QColor color{0, 0, 0, 20};
  TolvMask* q;
  // Becomes null once the held widget is destroyed, so eventFilter compares against no stale
  // address.
  QPointer<QWidget> widget;
};

namespace {

// Keeps the mask at its window's size whenever the covered widget is resized.
class ParentEventFilterWidget : public QObject {
 public:
  ParentEventFilterWidget(TolvMask* mask, QWidget* coveredWidget)
      : QObject(mask), mask_(mask), coveredWidget_(coveredWidget) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    if (object == coveredWidget_ && event->type() == QEvent::Resize) mask_->resize();
    // False lets the covered widget handle the event as well.
    return false;
  }

 private:
  TolvMask* mask_;
  QWidget* coveredWidget_;
};

}  // namespace

QWidget* TolvMask::createMask(QWidget* widget, QWidget* parent, QColor color) {
  if (widget == nullptr) return nullptr;
  if (parent == nullptr) parent = widget->parentWidget();
  if (parent == nullptr) return nullptr;
  // The parent owns the mask, so the pointer is not kept here; the layout then moves the widget
  // into the mask.
  new TolvMask(widget, parent, color);
  return widget;
}

TolvMask::TolvMask(QWidget* widget, QWidget* parent, QColor color)
    : QFrame(parent), d(new TolvMaskPrivate(this, this)) {
  d->color = color;
  d->init(widget);
  widget->installEventFilter(this);
  parent->installEventFilter(new ParentEventFilterWidget(this, parent));
}

void TolvMask::resize() { setFixedSize(window()->size()); }

bool TolvMask::eventFilter(QObject* object, QEvent* event) {
  if (object != d->widget) return false;
  // ShowToParent is sent even while the mask, the widget's parent, is hidden. A plain Show would
  // not come then, and the mask could not be brought back.
  if (event->type() == QEvent::ShowToParent) show();
  if (event->type() == QEvent::HideToParent) hide();
  return false;
}
