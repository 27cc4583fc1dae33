// The account box, first entry of the tray's account menu: the signed-in e-mail address and, for accounts
// that have one, the storage quota as "used / total" over a thin bar that turns red at 95 percent. Each time
// it is shown it asks for fresh quota data (sigUpdateQuota, relayed to the hub's signal of that name).
// GUI thread only; raises nothing.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <QtWidgets/QWidget>

class QLabel;
class QProgressBar;
class QShowEvent;
class QTextEdit;

namespace korvi::ui {

class QuotaInfoWidget : public QWidget {
  Q_OBJECT

 public:
  explicit QuotaInfoWidget(QWidget* parent = nullptr);
  ~QuotaInfoWidget() override;

  // Shows `email` and makes the box tall enough for the lines it wraps into (28 pixels, 20 more per line).
  void setEmail(QString const& email);
  // Used of total bytes; a total of 0 counts as 0 percent.
  void updateQuota(quint64 quota, quint64 used);
  void changeButtonDisplayForUserRole(bool visible);

  QTextEdit* emailBox() const { return emailBox_; }
  QLabel* quotaText() const { return quotaText_; }
  QProgressBar* quotaBar() const { return quotaBar_; }
  QWidget* quotaArea() const { return quotaArea_; }

 signals:
  void sigUpdateQuota();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QTextEdit* emailBox_;
  QLabel* quotaText_;
  QProgressBar* quotaBar_;
  QWidget* quotaArea_;
};

}  // namespace korvi::ui
