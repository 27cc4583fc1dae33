#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/tolv_countdown_message_box.h>

#include <QtWidgets/QPushButton>

TolvCountdownMessageBox::TolvCountdownMessageBox(int seconds, QWidget* parent)
    : QMessageBox(parent), remaining_(seconds) {
  connect(&timer_, &QTimer::timeout, this, &TolvCountdownMessageBox::slotTick);
  timer_.setInterval(1000);
  // An answered box counts no further: a hidden box that clicked its own Ok later would confirm what the
  // user declined. That holds for the click already on its way too (Ok pressed down, released a moment later).
  connect(this, &QDialog::finished, this, &TolvCountdownMessageBox::endCount);
  pendingClick_.setSingleShot(true);
  pendingClick_.setInterval(kClickDelayMs);
  connect(&pendingClick_, &QTimer::timeout, this, &TolvCountdownMessageBox::slotReleaseOk);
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
  // As QAbstractButton::animateClick shows it, but with the release in a timer of the box's own, which an
  // answer stops.
  if (QPushButton* ok = defaultButton(); ok != nullptr && ok->isEnabled()) {
    ok->setDown(true);
    pendingClick_.start();
  }
  return true;
}

void TolvCountdownMessageBox::slotReleaseOk() {
  if (QPushButton* ok = defaultButton()) ok->click();
}

void TolvCountdownMessageBox::endCount() {
  timer_.stop();
  if (!pendingClick_.isActive()) return;
  pendingClick_.stop();
  if (QPushButton* ok = defaultButton()) ok->setDown(false);
}
