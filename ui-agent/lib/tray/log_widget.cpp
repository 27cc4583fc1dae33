#include <korvi-ui/tray/log_widget.h>

#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_display.h>
#include <korvi-ui/tray/last_log_line.h>
#include <korvi-ui/tray/record_width_cache.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QDateTime>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableWidget>

#include <cmath>
#include <optional>
#include <vector>

namespace korvi::ui {

namespace St = StrTable;

namespace {

constexpr int kTimeColumnWidth = 200;
constexpr int kEventColumnWidth = 449;
constexpr int kEventLabelWidth = 441;
constexpr int kWidestElide = 1313;
// Compared with the label's size as it is, unscaled.
constexpr int kMaxLabelWidth = 1323;
constexpr int kMaxLabelHeight = 60;
constexpr int kElideStep = 10;
// Below this the elided wording is empty; the search needs no narrower width.
constexpr int kNarrowestElide = 21;

const char* const kTableSheet =
    "QTableWidget { background-color: #FFFFFF; color: %1; padding: 0px; margin: 0px; border: 0px; outline: 0px; }"
    "QTableWidget::item { border-bottom: 1px solid #EBF0F5; }";

QString localTime(uint64_t time) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time)).toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"));
}

void setupTable(QTableWidget* table, bool header) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  table->setContentsMargins(0, 0, 0, 0);
  if (header) {
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setFocusPolicy(Qt::NoFocus);
  } else {
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar", false));
  }
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->horizontalScrollBar()->setEnabled(false);
  table->horizontalHeader()->hide();
  table->verticalHeader()->hide();
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  if (!header) table->setTextElideMode(Qt::ElideLeft);
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  table->setColumnWidth(0, dpi.scaled(kTimeColumnWidth));
  if (header) {
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    table->setColumnWidth(1, dpi.scaled(kEventColumnWidth));
  } else {
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  }
  table->verticalHeader()->setDefaultSectionSize(dpi.scaled(header ? 32 : 40));
  table->setShowGrid(false);
  if (header) table->setFixedHeight(dpi.scaled(30));
  table->setStyleSheet(
      dpi.getScaledStyleSheet(QString::fromLatin1(kTableSheet)
                                  .arg(header ? QStringLiteral("rgba(30,40,50,0.60)") : QStringLiteral("#505A64"))));
}

QLabel* eventLabel(LogData const& record) {
  // Every opening rebuilds the table from the records the tray keeps, mostly the same ones.
  static RecordWidthCache remembered(4 * LogWidget::kMaxRows);
  auto* label = new QLabel();
  label->setStyleSheet(getStyleSheet("component.lineedit_label", false));
  label->setWordWrap(true);
  label->setFixedWidth(DPIinfo::getInstance().scaled(kEventLabelWidth));
  // Polished first, so that the style sheet's font measures the trials; each trial then asks only for the
  // height at the fixed width, the one figure of adjustSize the search reads, and the label is sized once.
  label->ensurePolished();
  const auto fitsAt = [&](int n) {
    label->setText(lineHeightDiv(formatLogString(record, true, n)));
    return label->width() <= kMaxLabelWidth && label->heightForWidth(label->width()) <= kMaxLabelHeight;
  };
  // The widest of 1313, 1303, ... that fits. A narrower elision never wraps into more lines, so the first
  // fit from the top is found by halving instead of laying the label out once per step.
  if (const std::optional<int> known = remembered.find(record)) {
    label->setText(lineHeightDiv(formatLogString(record, true, *known)));
  } else if (fitsAt(kWidestElide)) {
    remembered.remember(record, kWidestElide);
  } else {
    int tooWide = 0;                                           // steps known not to fit
    int fits = (kWidestElide - kNarrowestElide) / kElideStep;  // the narrowest stands in when none fits
    while (fits - tooWide > 1) {
      const int middle = (tooWide + fits) / 2;
      if (fitsAt(kWidestElide - middle * kElideStep)) {
        fits = middle;
      } else {
        tooWide = middle;
      }
    }
    fitsAt(kWidestElide - fits * kElideStep);
    remembered.remember(record, kWidestElide - fits * kElideStep);
  }
  label->adjustSize();
  label->setOpenExternalLinks(true);
  return label;
}

}  // namespace

LogWidget::LogWidget(QWidget* parent)
    : QWidget(parent),
      headerTable_(new QTableWidget(1, 2, this)),
      divider_(new QFrame(this)),
      logTable_(new QTableWidget(0, 2, this)),
      closeButton_(new TolvButton(St::LoadStr(St::btn_close), 0)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  auto* timeHeader = new QLabel(St::LoadStr(St::desc_time));
  timeHeader->setStyleSheet(getStyleSheet("log_widget_time", false));
  auto* eventHeader = new QLabel(St::LoadStr(St::desc_event));
  eventHeader->setStyleSheet(getStyleSheet("component.lineedit_label", false));
  headerTable_->setCellWidget(0, 0, timeHeader);
  headerTable_->setCellWidget(0, 1, eventHeader);
  setupTable(headerTable_, true);
  setupTable(logTable_, false);
  logTable_->setAccessibleName(St::LoadStr(St::title_activities));
  divider_->setFrameShape(QFrame::HLine);
  divider_->setStyleSheet(getStyleSheet("hline_divider", false));
  closeButton_->setStyleSheet(getStyleSheet("log_close_btn", false));
  closeButton_->setFixedHeight(dpi.scaled(32));
  closeButton_->setAccessibleName(St::LoadStr(St::btn_close));
  connect(closeButton_, &QPushButton::clicked, this, &LogWidget::slotCloseBtnClicked);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(closeButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(dpi.scaled(24), dpi.scaled(12), dpi.scaled(24), dpi.scaled(14));
  layout->setSpacing(0);
  layout->addWidget(headerTable_);
  layout->addWidget(divider_);
  layout->addWidget(logTable_);
  layout->addSpacing(dpi.scaled(12));
  layout->addLayout(buttons);

  setFixedSize(dpi.scaled(700), dpi.scaled(442));
  QPalette background = palette();
  background.setBrush(backgroundRole(), Qt::white);
  setPalette(background);
  setAutoFillBackground(true);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
  setWindowTitle(St::LoadStr(St::title_activities));
}

LogWidget::~LogWidget() = default;

void LogWidget::slotCloseBtnClicked(bool /*checked*/) { hide(); }

void LogWidget::showLog(QList<LogData> const& records) {
  logTable_->setRowCount(0);
  // Which records become rows depends on the ids alone (the full 64 bits: a 32-bit read-back would let an
  // older record past a newer one). Only the newest kMaxRows stay, so only they are laid out.
  std::vector<qsizetype> shown;
  bool any = false;
  uint64_t newest = 0;
  for (qsizetype i = 0; i < records.size(); ++i) {
    if (any && records[i].id <= newest) continue;
    any = true;
    newest = records[i].id;
    shown.push_back(i);
  }
  const std::size_t first = shown.size() > kMaxRows ? shown.size() - kMaxRows : 0;
  const double scale = DPIinfo::getInstance().getDPI();
  for (std::size_t k = first; k < shown.size(); ++k) {
    LogData const& record = records[shown[k]];
    logTable_->insertRow(0);
    QLabel* label = eventLabel(record);
    auto* event = new QTableWidgetItem();
    logTable_->setItem(0, 1, event);
    logTable_->setCellWidget(0, 1, label);
    if (label->height() >= 21) logTable_->setRowHeight(0, static_cast<int>((label->height() + 20) * scale));
    event->setToolTip(formatLogString(record, false, kEventColumnWidth));
    // Assistive tools read the cells, not the labels drawn over them.
    event->setData(Qt::AccessibleTextRole, event->toolTip());
    event->setData(Qt::UserRole, QVariant::fromValue<quint64>(record.id));
    auto* time = new QLabel(localTime(record.time));
    time->setStyleSheet(getStyleSheet("log_widget_time", false));
    time->setToolTip(time->text());
    auto* when = new QTableWidgetItem();
    when->setData(Qt::AccessibleTextRole, time->text());
    logTable_->setItem(0, 0, when);
    logTable_->setCellWidget(0, 0, time);
  }
  // Scaled as the header's columns are, or on a scaled display the header stands off its column.
  logTable_->setColumnWidth(0, DPIinfo::getInstance().scaled(kTimeColumnWidth));
  logTable_->setColumnWidth(1, DPIinfo::getInstance().scaled(kEventColumnWidth));
}

}  // namespace korvi::ui
