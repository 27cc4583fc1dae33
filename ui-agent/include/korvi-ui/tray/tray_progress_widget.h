// The tray popup's progress pane, current while a task runs: its title, the progress in percent with a bar,
// and the last activity-log record with its age. A status carrying transfer progress reports the running
// icon colour through sigTrayStatusChanged; one without leaves bar, percentage and colour as they were.
// GUI thread only; a status of an unexpected shape reads as missing members; raises nothing.
#pragma once

#include <korvi-ui/link/service_status.h>
#include <korvi-ui/texts/log_data.h>
#include <korvi-ui/tray/last_log_line.h>
#include <korvi-ui/tray/tray_status.h>

#include <json/value.h>

#include <QtWidgets/QWidget>

class QLabel;
class QProgressBar;

namespace korvi::ui {

// `percent` rounded to three significant digits (at most; hundreds keep their whole part), half away from zero.
double roundProgress(double percent);

class TrayProgressWidget : public QWidget {
  Q_OBJECT

 public:
  explicit TrayProgressWidget(QWidget* parent = nullptr);
  ~TrayProgressWidget() override;

  // `code` is the daemon's status code; `status` the "content" object of its status reply.
  void updateStatus(ServiceStatus code, Json::Value const& status);
  void setLastLog(LogData const& record);
  void clear() {}

  QLabel* runTitle() const { return runTitle_; }
  QLabel* percentText() const { return percentText_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* lastLogText() const { return lastLog_.text(); }
  QLabel* lastLogAge() const { return lastLog_.age(); }

 signals:
  void sigTrayStatusChanged(korvi::ui::TrayStatus status);

 private:
  QLabel* runIcon_;
  QLabel* runTitle_;
  QLabel* percentText_;
  QProgressBar* progressBar_;
  LastLogLine lastLog_;
};

}  // namespace korvi::ui
