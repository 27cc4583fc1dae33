// The tray popup's status pane: the last backup's result with its picture, the last activity-log record with
// its age and the schedule box; while the daemon reports an error or no connection, the error's wording.
// Every update reports the icon colour it stands for through sigTrayStatusChanged.
// GUI thread only; a status of an unexpected shape reads as missing members; raises nothing.
#pragma once

#include <korvi-ui/texts/log_data.h>
#include <korvi-ui/tray/last_log_line.h>
#include <korvi-ui/tray/tray_status.h>

#include <json/value.h>

#include <QtWidgets/QWidget>

class QLabel;

namespace korvi::ui {

class BackupScheduleInfoWidget;

class TrayStatusWidget : public QWidget {
  Q_OBJECT

 public:
  explicit TrayStatusWidget(QWidget* parent = nullptr);
  ~TrayStatusWidget() override;

  // `status` is the "content" object of the daemon's status reply.
  void updateStatus(Json::Value const& status);
  void setLastLog(LogData const& record);
  void clear() {}

  QLabel* stateIcon() const { return stateIcon_; }
  QLabel* stateTitle() const { return stateTitle_; }
  QLabel* lastLogText() const { return lastLog_.text(); }
  QLabel* lastLogAge() const { return lastLog_.age(); }
  BackupScheduleInfoWidget* scheduleBox() const { return scheduleBox_; }

 signals:
  void sigTrayStatusChanged(korvi::ui::TrayStatus status);

 private:
  void showState(int titleId, char const* image, TrayStatus status);

  QLabel* stateIcon_;
  QLabel* stateTitle_;
  LastLogLine lastLog_;
  BackupScheduleInfoWidget* scheduleBox_;
};

}  // namespace korvi::ui
