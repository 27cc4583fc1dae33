// Event filters that keep mouse clicks away from the widgets they are installed on; moves and the wheel pass.
// Stateless; GUI thread only; never throw.
#pragma once

#include <QtCore/QObject>

class QEvent;

// Swallows mouse-button releases.
class MouseReleaseFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Swallows mouse-button presses, releases and double clicks.
class MouseButtonFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
};
