// A borderless white scroll area that scrolls vertically only and shades its bottom edge grey while more
// content lies below. The content widget is resized with the area. GUI thread only; never throws.
#pragma once

#include <QtWidgets/QScrollArea>

class QEvent;

class TolvVerticalScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  explicit TolvVerticalScrollArea(QWidget* parent);

  // Above 1.0 a height in pixels, otherwise a fraction of the area's height; 1.0 at construction. Takes
  // effect at the next change of the scroll position.
  void setShadowSize(double size);
  double shadowSize() const { return shadowSize_; }

  // Watches the vertical scroll bar: showing it shows the shadow, hiding it removes it. Never swallows.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void slotScrollValueChanged(int value);

 private:
  double shadowSize_ = 1.0;
};
