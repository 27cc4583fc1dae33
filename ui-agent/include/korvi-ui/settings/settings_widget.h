// The settings window: the user's own cap on the upload speed of backups, for the whole day or within a
// daily time range, and a note on the cap the backup policy sets. The daemon keeps both caps; the window
// shows what it is given (handleServerBandwidthControl, handleClientBandwidthControl) and saves the user's
// setting back with "set_bandwidth_control" through the hub.
//
// A bandwidth configuration is a JSON object: "bandwidth_type" (0 no cap, 1 capped), "bandwidth_rate"
// (megabits per second), "bandwidth_limit_range" (true: only between the two times), "bandwidth_start_time"
// and "bandwidth_end_time" ("HH:MM"; an end hour below the start hour is on the next day).
//
// Save keeps the window open until the daemon answers: a refusal ("error" in the reply) or a failed link
// shows a warning sheet over the window and leaves the user's values in place; only an accepted setting
// hides it. Cancel and the close button hide it without sending anything.
//
// One instance, without a parent, owned by whoever made it (the tray menu). GUI thread only; nothing throws:
// members of an unexpected type read as missing.
#pragma once

#include <string>

#include <json/value.h>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class TolvCheckBox;
class TolvLabel;
class TolvRadioButton;
class TolvTimeComboBox;
class TolvVerticalScrollArea;

namespace korvi::ui {

class SettingsWidget : public QWidget {
  Q_OBJECT

 public:
  // Builds the hidden window; its requests go out on the hub.
  SettingsWidget();

  // True when the configuration can be shown: "bandwidth_type" 0, or 1 with a "bandwidth_limit_range" that
  // is false or comes with two valid times. The rate is not looked at.
  static bool checkBandwidthConfigVaild(const Json::Value& config);
  // Both times are present and valid.
  static bool isBandwidthConfigRangeVaild(const Json::Value& config);
  // "HH:MM" with hours 0 to 23 and minutes 0 to 59, exactly five bytes.
  static bool isBandwidthConfigTimeVaild(const std::string& text);
  // `base` ("HH:MM") `hours` later, followed by " " and "Next day" when that passes midnight.
  static QString getAfterHour(const QString& base, int hours);

  // The policy's cap (a valid configuration): hides the note for no cap, else words and shows it.
  void handleServerBandwidthControl(const Json::Value& config);
  // The user's setting (a valid configuration): loads it into the controls.
  void handleClientBandwidthControl(const Json::Value& config);
  // The plan's name; it picks the wording of the policy note from the next server configuration on.
  void updatePlan(const QString& name);

  // Applies the limits 5 to 9999 to the limit field: out of range, empty or not a number becomes 5, or
  // 9999 from 10000 on.
  void correctInputBandWidth();
  void refreshUnitLabel();
  void refreshEstimationButton();

  // A save was sent and its answer has not come.
  bool savePending() const { return savePending_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void sigQueryService(const QObject* sender, const Json::Value& request);

 public slots:
  void slotEnableBandWidthBtnClicked(bool checked);
  void slotCheckInputBandWidthVaild();
  void slotChangeRangeStatus(int state);
  void slotUpadteEndTimeItems();
  void slotSaveSettings();

 private slots:
  void slotQueryServiceDone(const QObject* sender, const Json::Value& reply);
  void slotQueryServiceFailed(const QObject* sender);

 private:
  // The limit field's number; 0 when it is empty or does not fit an int.
  int fieldRate() const;
  void showSaveWarning(const QString& text);

  TolvVerticalScrollArea* scrollArea_ = nullptr;
  TolvRadioButton* maximumButton_ = nullptr;
  TolvRadioButton* limitButton_ = nullptr;
  QLineEdit* limitField_ = nullptr;
  TolvLabel* unitLabel_ = nullptr;
  QLabel* estimateIcon_ = nullptr;
  TolvCheckBox* rangeCheckBox_ = nullptr;
  QWidget* rangeWidget_ = nullptr;
  QWidget* limitOptionWidget_ = nullptr;
  TolvLabel* startLabel_ = nullptr;
  TolvLabel* endLabel_ = nullptr;
  TolvTimeComboBox* startTimeBox_ = nullptr;
  TolvTimeComboBox* endTimeBox_ = nullptr;
  TolvLabel* policyNote_ = nullptr;
  QString plan_;
  bool savePending_ = false;
};

}  // namespace korvi::ui
