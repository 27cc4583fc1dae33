#include <korvi-ui/tray/tray_status_widget.h>

#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/json_member.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray/backup_schedule_info_widget.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QFontMetrics>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

namespace korvi::ui {

namespace St = StrTable;

namespace {

constexpr int kIconSize = 48;
constexpr int kErrorTextWidth = 296;
constexpr int kErrorElideWidth = 556;
// Codes of `last_backup_status`.
constexpr int kSucceeded = 2, kPartial = 3, kFailed = 4, kCanceled = 5;
// What the daemon's silence means: no connection.
constexpr int kNoConnectionCode = 5;

int intOf(Json::Value const& value) { return value.isIntegral() || value.isDouble() ? value.asInt() : 0; }

}  // namespace

TrayStatusWidget::TrayStatusWidget(QWidget* parent)
    : QWidget(parent),
      stateIcon_(new QLabel(this)),
      stateTitle_(new QLabel(St::LoadStr(St::desc_status_connected), this)),
      lastLog_(this),
      scheduleBox_(new BackupScheduleInfoWidget(this)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  stateIcon_->setPixmap(scaledPixmap(getGlobalImage("status_m_idle", ImageManager::Normal), kIconSize));
  stateIcon_->setAlignment(Qt::AlignTop);
  stateIcon_->setContentsMargins(0, dpi.scaled(5), 0, 0);
  stateTitle_->setStyleSheet(getStyleSheet("tray_status_display", false));
  stateTitle_->setFixedSize(dpi.scaled(296), dpi.scaled(28));
  scheduleBox_->setFixedSize(dpi.scaled(376), dpi.scaled(68));
  scheduleBox_->setLastBackupTime(0);
  scheduleBox_->setNextBackupTime(0);

  auto* logRow = new QHBoxLayout();
  logRow->setContentsMargins(0, 0, 0, 0);
  logRow->setSpacing(0);
  logRow->addWidget(lastLog_.text());
  logRow->addWidget(lastLog_.age());
  logRow->addStretch();
  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(stateTitle_);
  column->addSpacing(dpi.scaled(4));
  column->addLayout(logRow);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addWidget(stateIcon_);
  top->addSpacing(dpi.scaled(16));
  top->addLayout(column);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(top);
  layout->addSpacing(dpi.scaled(16));
  layout->addWidget(scheduleBox_);
}

TrayStatusWidget::~TrayStatusWidget() = default;

void TrayStatusWidget::showState(int titleId, char const* image, TrayStatus status) {
  stateTitle_->setText(St::LoadStr(titleId));
  stateIcon_->setPixmap(scaledPixmap(getGlobalImage(image, ImageManager::Normal), kIconSize));
  emit sigTrayStatusChanged(status);
}

void TrayStatusWidget::updateStatus(Json::Value const& status) {
  const Json::Value error = member(status, "error");
  const Json::Value connected = member(status, "connected");
  if (connected.isBool() && connected.asBool() && error.isNull()) {
    const Json::Value result = member(status, "last_backup_result");
    const int s = intOf(member(result, "last_backup_status"));
    const Json::Value lastTime = member(result, "last_backup_time");
    if (!lastTime.isNull()) scheduleBox_->setLastBackupTime(unsignedMember(result, "last_backup_time").value_or(0));
    const Json::Value backedUp = member(result, "backed_up");
    const bool neverBackedUp = backedUp.isBool() && !backedUp.asBool();
    if (neverBackedUp) {
      showState(St::desc_status_connected, "status_m_idle", TrayReady);
    } else if (s == kSucceeded) {
      showState(St::desc_status_complete, "status_m_done", TraySucceeded);
    } else if (s == kPartial) {
      showState(St::desc_status_partial_success, "status_m_cancel", TrayPartial);
    } else if (s == kFailed) {
      showState(St::desc_status_failed, "status_m_error", TrayFailed);
    } else if (s == kCanceled) {
      showState(St::desc_backup_cancel, "status_m_cancel", TrayPartial);
    } else {
      showState(St::desc_status_connected, "status_m_idle", TrayReady);
    }
    const Json::Value next = member(status, "next_backup_time");
    if (!next.isNull()) {
      scheduleBox_->setNextBackupTime(unsignedMember(status, "next_backup_time").value_or(0));
    } else {
      scheduleBox_->setScheduleType(static_cast<ScheduleSettingType>(intOf(member(status, "schedule_type"))));
    }
    lastLog_.age()->show();
    lastLog_.showRecord();
    return;
  }

  stateTitle_->setText(St::LoadStr(St::desc_status_error));
  stateIcon_->setPixmap(scaledPixmap(getGlobalImage("status_m_error", ImageManager::Normal), kIconSize));
  const Json::Value code = member(error, "code");
  const int errorCode = error.isNull() ? kNoConnectionCode : code.isInt64() ? static_cast<int>(code.asInt64()) : 0;
  const QString text = StringHelper::fromProtocolError(errorCode, Json::Value());
  const DPIinfo& dpi = DPIinfo::getInstance();
  QLabel* label = lastLog_.text();
  label->setFixedWidth(dpi.scaled(kErrorTextWidth));
  label->setText(
      lineHeightDiv(QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, dpi.scaled(kErrorElideWidth))));
  label->setToolTip(text);
  lastLog_.age()->hide();
  emit sigTrayStatusChanged(TrayFailed);
}

void TrayStatusWidget::setLastLog(LogData const& record) { lastLog_.setLastLog(record); }

}  // namespace korvi::ui
