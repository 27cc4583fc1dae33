// Qt's check box with the library's style ("component.checkbox"). GUI thread only; never throws.
#pragma once

#include <QtWidgets/QCheckBox>

class TolvCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit TolvCheckBox(QString const& text = QString(), QWidget* parent = nullptr);
};
