#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/tolv_countdown_message_box.h>

#include <QtWidgets/QPushButton>

TolvCountdownMessageBox::TolvCountdownMessageBox(int seconds, QWidget* parent)
    : QMessageBox(parent), remaining_(seconds) {
  connect(&timer_, &QTimer::timeout, this, &TolvCountdownMessageBox::slotTick);
  timer_.setInterval(1000);
  // An answered box counts no further: a hidden box that clicked its own Ok later would confirm what the
  // user declined.
  connect(this, &QDialog::finished, &timer_, &QTimer::stop);
  setStandardButtons(QMessageBox::Ok | QMessageBox::Discard);
  setStyleSheet(getStyleSheet("component.info_message_box", false));
  QAbstractButton* ok = button(QMessageBox::Ok);
  ok->setStyleSheet(getStyleSheet("component.apply_button", false));
  QAbstractButton* cancel = button(QMessageBox::Discard);
  cancel->setStyleSheet(getStyleSheet("component.cancel_button", false));
  cancel->setText(ComponentStrings::getInstance().getString(QStringLiteral("cancel")));
  setDefaultButton(QMessageBox::Ok);
  updateButtonText();
}

void TolvCountdownMessageBox::updateButtonText() {
  button(QMessageBox::Ok)
      ->setText(QStringLiteral("%1(%2)")
                    .arg(ComponentStrings::getInstance().getString(QStringLiteral("ok")))
                    .arg(remaining_));
}

void TolvCountdownMessageBox::showEvent(QShowEvent* event) {
  QMessageBox::showEvent(event);
  if (!tick()) timer_.start();
}

void TolvCountdownMessageBox::slotTick() { tick(); }

bool TolvCountdownMessageBox::tick() {
  const int before = remaining_--;
  if (before > 0) {
    updateButtonText();
    return false;
  }
  timer_.stop();
  if (QPushButton* ok = defaultButton()) ok->animateClick();
  return true;
}
