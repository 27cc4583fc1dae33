// A text field between a leading and a trailing label ("component.lineedit" and "component.lineedit_label"
// styles), with an optional validator of its text and an error look: the field's property "error", which
// style-sheet rules select on. Owns its three parts through Qt's parent chain. GUI thread only; never throws.
#pragma once

#include <QtWidgets/QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;

class TolvLineEdit : public QWidget {
  Q_OBJECT

 public:
  using Validator = bool (*)(QString const&);

  explicit TolvLineEdit(QWidget* parent = nullptr);

  // Design pixels, times the DPI factor.
  void setMargins(int left, int top, int right, int bottom);
  void setSpacing(int spacing);

  // Null clears it.
  void setValidator(Validator validator);
  // True without a validator, else the validator's verdict on the present text.
  bool validate() const;
  // Sets the field's property "error" and restyles it at once.
  void setError(bool error);

  QLabel* getPreLabel() const { return preLabel_; }
  QLabel* getPostLabel() const { return postLabel_; }
  QLineEdit* getLineEdit() const { return lineEdit_; }
  QString getEditText() const;

 private:
  QHBoxLayout* layout_;
  QLabel* preLabel_;
  QLabel* postLabel_;
  QLineEdit* lineEdit_;
  Validator validator_ = nullptr;
};
