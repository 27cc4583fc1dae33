// The dialog the app shows while the daemon upgrades its data, and after that upgrade failed: the app's
// icon, a message and, once it failed, an OK button that ends the dialog (rejected). The owner decides the
// state and what ending the dialog means.
//
// GUI thread only; a plain QDialog otherwise (its owner keeps it, hiding leaves it alive). Nothing raises.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QDialog>

class QLabel;
class TolvButton;

namespace korvi::ui {

class UpdateStatusDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateStatusDialog(QWidget* parent);

  void setText(QString const& text);
  // Despite its name: true shows the OK button (the upgrade failed), false hides it (it still runs).
  void hideOkButton(bool show);

  QLabel* textLabel() const { return text_; }
  TolvButton* okButton() const { return ok_; }

 private:
  QLabel* text_;
  TolvButton* ok_;
};

}  // namespace korvi::ui
