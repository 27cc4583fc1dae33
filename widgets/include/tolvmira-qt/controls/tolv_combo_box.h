// Qt's combo box in the library's look, whose drop-down opens 2 pixels below the box instead of over it.
// The items are drawn by a plain styled delegate so that the style sheet reaches them. GUI thread only;
// never throws.
#pragma once

#include <QtWidgets/QComboBox>

class TolvComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TolvComboBox(QWidget* parent);
  ~TolvComboBox() override;

  // Takes the focus from the box (so an edit ends first), then opens the drop-down under the box.
  void showPopup() override;
};
