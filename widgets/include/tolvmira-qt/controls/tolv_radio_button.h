// Qt's radio button with the library's style ("component.radio_button"). GUI thread only; never throws.
#pragma once

#include <QtWidgets/QRadioButton>

class TolvRadioButton : public QRadioButton {
  Q_OBJECT

 public:
  explicit TolvRadioButton(QString const& text = QString(), QWidget* parent = nullptr);
};
