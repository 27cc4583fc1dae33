// A label that reports every mouse press (any button; a double click counts as two) as clicked(), emitted
// before the press reaches QLabel. No style sheet of its own. GUI thread only; never throws.
#pragma once

#include <QtWidgets/QLabel>

class QMouseEvent;

class ClickableLabel : public QLabel {
  Q_OBJECT

 public:
  ClickableLabel(QString const& text, QWidget* parent);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};
