// A message box with Ok and Cancel (the Discard standard button) whose Ok counts the seconds down in its
// caption ("OK(3)", "OK(2)", ...) and clicks itself when the count has run out: shown with N, it answers Ok
// N seconds later unless the user answers first. Once the box is answered the count stops, and a click of Ok
// that the count had begun (Ok shown pressed for a moment first) is dropped. Showing it again continues the
// count. GUI thread only; never throws.
#pragma once

#include <QtCore/QTimer>
#include <QtWidgets/QMessageBox>

class QShowEvent;

class TolvCountdownMessageBox : public QMessageBox {
  Q_OBJECT

 public:
  TolvCountdownMessageBox(int seconds, QWidget* parent);

  // Ok's caption with the remaining count.
  void updateButtonText();

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void slotTick();
  void slotReleaseOk();

 private:
  // One second less; at the end of the count Ok is clicked and true returned.
  bool tick();
  // The box was answered: no count, and no click of Ok still to come.
  void endCount();

  // How long Ok shows pressed before its own click counts.
  static constexpr int kClickDelayMs = 100;

  QTimer timer_;
  QTimer pendingClick_;
  int remaining_;
};
