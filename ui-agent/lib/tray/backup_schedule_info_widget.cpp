/*
 * Draws a small framed panel with two rows, the last and the next backup, each a caption beside a
 * value. Both values show "--" until a setter is called. The next-backup value is shared by
 * setNextBackupTime and setScheduleType, so the later call decides what is displayed.
 */
#include <korvi-ui/tray/backup_schedule_info_widget.h>

#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtCore/QDateTime>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

namespace korvi::ui {

namespace St = StrTable;

namespace {

// Sizes before scaling; each passes through DPIinfo::scaled. A row needs 16 + 160 + 6 + 142 = 324
// units, and the panel is 12 + 20 + 4 + 20 + 12 = 68 high.
constexpr int kCaptionWidth = 160;
constexpr int kValueWidth = 142;
constexpr int kRowHeight = 20;

// Takes seconds since the epoch, not milliseconds, and prints them in local time.
QString timeText(quint64 time) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time)).toString(QStringLiteral("yyyy/MM/dd HH:mm"));
}

}  // namespace

BackupScheduleInfoWidget::BackupScheduleInfoWidget(QWidget* parent)
    : QFrame(parent),
      lastCaption_(new QLabel(St::LoadStr(St::desc_last_backup_time), this)),
      lastValue_(new QLabel(QStringLiteral("--"), this)),
      nextCaption_(new QLabel(St::LoadStr(St::desc_next_backup_time), this)),
      nextValue_(new QLabel(QStringLiteral("--"), this)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  for (QLabel* caption : {lastCaption_, nextCaption_}) {
    caption->setFixedSize(dpi.scaled(kCaptionWidth), dpi.scaled(kRowHeight));
    // The label must have its fixed size by now, because its width is the limit for the elision.
    elideLabel(caption, caption->width(), 0);
  }
  for (QLabel* value : {lastValue_, nextValue_}) value->setFixedSize(dpi.scaled(kValueWidth), dpi.scaled(kRowHeight));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(dpi.scaled(16), dpi.scaled(12), 0, dpi.scaled(12));
  layout->setSpacing(0);
  // Created without a parent; addLayout below hands the row to the outer layout, which then owns
  // it.
  auto* lastRow = new QHBoxLayout();
  lastRow->setContentsMargins(0, 0, 0, 0);
  lastRow->setSpacing(0);
  lastRow->addWidget(lastCaption_);
  lastRow->addSpacing(dpi.scaled(6));
  lastRow->addWidget(lastValue_);
  lastRow->addStretch();
  auto* nextRow = new QHBoxLayout();
  nextRow->setContentsMargins(0, 0, 0, 0);
  nextRow->setSpacing(0);
  nextRow->addWidget(nextCaption_);
  nextRow->addSpacing(dpi.scaled(6));
  nextRow->addWidget(nextValue_);
  nextRow->addStretch();
  layout->addLayout(lastRow);
  layout->addSpacing(dpi.scaled(4));
  layout->addLayout(nextRow);

  // The style rule selects by this name, so the two must change together. QLabel derives from
  // QFrame, and a rule for plain QFrame would also paint the four labels.
  setObjectName(QStringLiteral("BackupScheduleInfoWidget"));
  setStyleSheet(dpi.getScaledStyleSheet(QStringLiteral(
      "QFrame#BackupScheduleInfoWidget {border-radius: 4px; background-color: rgba(171,181,194,0.1);}")));
}

BackupScheduleInfoWidget::~BackupScheduleInfoWidget() = default;

// Zero means that there has been no backup, not the first second of 1970.
void BackupScheduleInfoWidget::setLastBackupTime(quint64 time) {
  lastValue_->setText(time == 0 ? St::LoadStr(St::desc_no_backup_yet) : timeText(time));
}

void BackupScheduleInfoWidget::setNextBackupTime(quint64 time) {
  nextValue_->setText(time == 0 ? St::LoadStr(St::desc_no_schedule) : timeText(time));
}

// Replaces the value by wording for the three types listed. For other types the text already there
// stays, for example a time from setNextBackupTime, and is only elided to the label.
void BackupScheduleInfoWidget::setScheduleType(ScheduleSettingType type) {
  // Cleared first so that the tooltip of an earlier text cannot remain on the new one.
  nextValue_->setToolTip(QString());
  switch (type) {
    case ScheduleNone: nextValue_->setText(St::LoadStr(St::desc_no_schedule)); break;
    case ScheduleEvent: nextValue_->setText(St::LoadStr(St::desc_event_backup)); break;
    case ScheduleAutoDaily: nextValue_->setText(St::LoadStr(St::auto_daily_backup)); break;
    default: break;
  }
  elideLabel(nextValue_, nextValue_->width(), 0);
}

}  // namespace korvi::ui
