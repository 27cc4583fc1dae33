// A word-wrapping label whose height always follows its width (its height for that width), so that a long
// message grows downwards in a sheet of fixed width. GUI thread only; never throws.
#pragma once

#include <QtWidgets/QLabel>

class QResizeEvent;

class MessageLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
