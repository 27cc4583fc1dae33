// The schedule box of the tray's status pane: the last and the next backup time, or what stands in for the
// next one when the daemon gives no time (no schedule, backup by event, automated daily backup).
// GUI thread only; raises nothing.
#pragma once

#include <korvi-ui/tray/tray_status.h>

#include <QtCore/QtGlobal>
#include <QtWidgets/QFrame>

class QLabel;

namespace korvi::ui {

class BackupScheduleInfoWidget : public QFrame {
  Q_OBJECT

 public:
  explicit BackupScheduleInfoWidget(QWidget* parent = nullptr);
  ~BackupScheduleInfoWidget() override;

  // Local time "yyyy/MM/dd HH:mm" of `time` (Unix seconds); 0 reads "Not backed up yet".
  void setLastBackupTime(quint64 time);
  // The same for the next backup; 0 reads "No backup schedule".
  void setNextBackupTime(quint64 time);
  // The next-backup text for a schedule without a time; a time schedule or an unknown kind keeps the text.
  void setScheduleType(ScheduleSettingType type);

  QLabel* lastValue() const { return lastValue_; }
  QLabel* nextValue() const { return nextValue_; }

 private:
  QLabel* lastCaption_;
  QLabel* lastValue_;
  QLabel* nextCaption_;
  QLabel* nextValue_;
};

}  // namespace korvi::ui
