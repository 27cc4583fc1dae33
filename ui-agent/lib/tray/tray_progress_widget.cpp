#include <korvi-ui/tray/tray_progress_widget.h>

#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/json_member.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QFontMetrics>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>

#include <algorithm>
#include <cmath>

namespace korvi::ui {

namespace St = StrTable;

namespace {

constexpr int kTitleWidth = 240;
// The daemon's codes while a backup prepares.
constexpr ServiceStatus kPreparing = 0x3001, kPreparingSnapshot = 0x3002;

}  // namespace

double roundProgress(double percent) {
  const QString whole = QString::number(percent, 'g', 6).split(QLatin1Char('.')).first();
  const int digits = std::max(0, 3 - static_cast<int>(whole.size()));
  const double scale = std::pow(10.0, digits);
  return std::trunc(percent * scale + std::copysign(0.5, percent)) / scale;
}

TrayProgressWidget::TrayProgressWidget(QWidget* parent)
    : QWidget(parent),
      runIcon_(new QLabel(this)),
      runTitle_(new QLabel(St::LoadStr(St::desc_status_backup), this)),
      percentText_(new QLabel(QStringLiteral("(--)"), this)),
      progressBar_(new QProgressBar(this)),
      lastLog_(this) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  runIcon_->setPixmap(scaledPixmap(getGlobalImage("status_m_backing_up", ImageManager::Normal), 48));
  runIcon_->setAlignment(Qt::AlignTop);
  runIcon_->setContentsMargins(0, dpi.scaled(5), 0, 0);
  runTitle_->setStyleSheet(getStyleSheet("tray_status_display", false));
  runTitle_->setMaximumWidth(dpi.scaled(kTitleWidth));
  percentText_->setStyleSheet(getStyleSheet("mac_backup_progress", false));
  progressBar_->setTextVisible(false);
  progressBar_->setStyleSheet(getStyleSheet("tray_progressbar", false));
  progressBar_->setRange(0, 10000);
  progressBar_->setValue(0);
  progressBar_->setFixedSize(dpi.scaled(296), dpi.scaled(6));

  auto* titleRow = new QHBoxLayout();
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(0);
  titleRow->addWidget(runTitle_);
  // A blank's width between "Backing up..." and "(95%)".
  titleRow->addSpacing(dpi.scaled(5));
  titleRow->addWidget(percentText_);
  titleRow->addStretch();
  auto* logRow = new QHBoxLayout();
  logRow->setContentsMargins(0, dpi.scaled(4), 0, dpi.scaled(4));
  logRow->setSpacing(0);
  logRow->addWidget(lastLog_.text());
  logRow->addWidget(lastLog_.age());
  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(titleRow);
  column->addSpacing(dpi.scaled(12));
  column->addWidget(progressBar_);
  column->addSpacing(dpi.scaled(16));
  column->addLayout(logRow);
  column->addStretch();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, dpi.scaled(6), 0, 0);
  layout->setSpacing(0);
  layout->addWidget(runIcon_, 0, Qt::AlignTop);
  layout->addSpacing(dpi.scaled(16));
  layout->addLayout(column);
}

TrayProgressWidget::~TrayProgressWidget() = default;

void TrayProgressWidget::updateStatus(ServiceStatus code, Json::Value const& status) {
  const QString title = St::LoadStr(code == kPreparing || code == kPreparingSnapshot ? St::desc_backup_preparing
                                                                                     : St::desc_status_backup);
  runTitle_->setToolTip(title);
  runTitle_->setText(
      QFontMetrics(runTitle_->font()).elidedText(title, Qt::ElideRight, DPIinfo::getInstance().scaled(kTitleWidth)));

  const Json::Value transfer = member(status, "transfer");
  if (!transfer.isNull()) {
    const Json::Value progress = member(transfer, "progress");
    const double p = roundProgress(progress.isNumeric() ? progress.asDouble() : 0.0);
    // Clamped before the cast: a wild figure from the daemon must not overflow the conversion.
    progressBar_->setValue(static_cast<int>(std::trunc(std::clamp(p, 0.0, 100.0) * 100)));
    percentText_->setText(QStringLiteral("(%1%)").arg(QString::number(p, 'g', 6)));
    emit sigTrayStatusChanged(TrayRunning);
  }
  lastLog_.showAge();
}

void TrayProgressWidget::setLastLog(LogData const& record) { lastLog_.setLastLog(record); }

}  // namespace korvi::ui
