// The library's styled text label ("component.label"). A word-wrapped label whose vertical size policy is
// exactly Minimum keeps its minimum height at the height its text needs at its present width, so layouts
// let it grow when narrowed; any other label behaves as a plain QLabel. GUI thread only; never throws.
#pragma once

#include <QtWidgets/QLabel>

class QResizeEvent;

class TolvLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TolvLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  TolvLabel(QString const& text, QWidget* parent, Qt::WindowFlags flags = {});

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
