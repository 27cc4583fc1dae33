// The activity window: a fixed-size window with a two-column table (date and time, event) of the newest
// activity-log records, at most 100, newest on top; each event elided to three lines with its whole wording
// in the tool tip. Hidden by its Close button or the title bar's; rebuilt on every showLog.
// Created without a parent by the tray menu, which shows it. GUI thread only; raises nothing.
#pragma once

#include <korvi-ui/texts/log_data.h>

#include <QtCore/QList>
#include <QtWidgets/QWidget>

class QFrame;
class QPushButton;
class QTableWidget;

namespace korvi::ui {

class LogWidget : public QWidget {
  Q_OBJECT

 public:
  // Rows the table keeps.
  static constexpr int kMaxRows = 100;

  explicit LogWidget(QWidget* parent = nullptr);
  ~LogWidget() override;

  // `records` oldest first, as the tray menu keeps them. A record whose id is not above the newest one
  // shown so far is left out, so a repeated record appears once.
  void showLog(QList<LogData> const& records);

  QTableWidget* headerTable() const { return headerTable_; }
  QTableWidget* logTable() const { return logTable_; }
  QPushButton* closeButton() const { return closeButton_; }

 public slots:
  void slotCloseBtnClicked(bool checked);

 private:
  QTableWidget* headerTable_;
  QFrame* divider_;
  QTableWidget* logTable_;
  QPushButton* closeButton_;
};

}  // namespace korvi::ui
