#include <korvi-ui/settings/settings_widget.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include <QtCore/QEvent>
#include <QtCore/QRegularExpression>
#include <QtGui/QKeyEvent>
#include <QtGui/QPalette>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/json_member.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_check_box.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/controls/tolv_radio_button.h>
#include <tolvmira-qt/controls/tolv_time_combo_box.h>
#include <tolvmira-qt/controls/tolv_vertical_scroll_area.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/show_message.h>

namespace korvi::ui {

namespace {

using StrTable::LoadStr;

int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

// An integral member that fits an int; `fallback` otherwise.
int intMember(const Json::Value& object, const char* name, int fallback) {
  const std::optional<int64_t> value = integerMember(object, name);
  const bool fits = value && *value >= std::numeric_limits<int>::min() && *value <= std::numeric_limits<int>::max();
  return fits ? static_cast<int>(*value) : fallback;
}

// The hour of "HH..." as its first two characters read; -1 when they are no number.
int leadingHour(const QString& time) {
  bool ok = false;
  const int hour = time.left(2).toInt(&ok);
  return ok ? hour : -1;
}

// `value` with one decimal, rounded by the caller's +0.05 and cut, without trailing zeros or point.
QString oneDecimal(double value) {
  QString text = QString::number(value, 'f', 6);
  const qsizetype point = text.indexOf(QLatin1Char('.'));
  if (point >= 0) text.truncate(point + 2);
  while (text.endsWith(QLatin1Char('0'))) text.chop(1);
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}

// Two bytes read as strtol reads a decimal integer; false when no digit is read.
bool readPart(const std::string& part, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(part.c_str(), &end, 10);
  return end != part.c_str() && errno == 0;
}

QString withStyle(std::initializer_list<const char*> sections) {
  QString sheet;
  for (const char* section : sections) sheet += getStyleSheet(section, false);
  return sheet;
}

const QString kRadioStyle = QStringLiteral(" QRadioButton { font-size: 15px; line-height: 24px; border: 4px; }");
const QString kCheckStyle = QStringLiteral(" QCheckBox { font-size: 15px; line-height: 24px; border: 10px; }");
const QString kTimeLabelStyle =
    QStringLiteral("QLabel { font-size: 15px; line-height: 24px; border: 4px; } QLabel:disabled {color: #CCCCCC}");

}  // namespace

SettingsWidget::SettingsWidget() : QWidget(nullptr) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  setWindowTitle(LoadStr(StrTable::act_settings));
  setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
  QPalette white = palette();
  white.setColor(QPalette::All, QPalette::Window, Qt::white);
  setPalette(white);
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
  setFixedSize(scaled(700), scaled(442));

  auto* windowLayout = new QVBoxLayout(this);
  windowLayout->setContentsMargins(0, 0, 0, 0);
  windowLayout->setSpacing(0);
  windowLayout->setAlignment(Qt::AlignTop);

  scrollArea_ = new TolvVerticalScrollArea(this);
  scrollArea_->setObjectName(QStringLiteral("scrollArea"));
  scrollArea_->setFixedHeight(scaled(382));
  scrollArea_->setShadowSize(8);
  scrollArea_->setFocusPolicy(Qt::StrongFocus);
  auto* content = new QWidget();
  content->setStyleSheet(QStringLiteral("background-color: transparent"));
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setSpacing(scaled(6));
  contentLayout->setContentsMargins(scaled(48), scaled(36), scaled(48), scaled(12));
  contentLayout->setAlignment(Qt::AlignTop);

  auto* title = new TolvLabel(LoadStr(StrTable::bandwidth_control), content);
  title->setStyleSheet(
      dpi.getScaledStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold; line-height: 24px;")));
  contentLayout->addWidget(title);

  auto* description = new TolvLabel(styleHelpLinks(LoadStr(StrTable::bandwidth_description)), content);
  description->setObjectName(QStringLiteral("description"));
  description->setStyleSheet(
      dpi.getScaledStyleSheet(QStringLiteral("font-size: 15px; font-weight: regular; line-height: 24px;")));
  description->setWordWrap(true);
  description->setOpenExternalLinks(true);
  contentLayout->addWidget(description);

  // One parent for both radio buttons, so that checking one unchecks the other.
  auto* choices = new QWidget(content);
  auto* choicesLayout = new QVBoxLayout(choices);
  choicesLayout->setContentsMargins(0, 0, 0, 0);
  choicesLayout->setSpacing(0);
  const QString radioStyle = getStyleSheet("component.radio_button", false) + dpi.getScaledStyleSheet(kRadioStyle);

  auto* maximumRow = new QHBoxLayout();
  maximumRow->setContentsMargins(0, scaled(24), 0, scaled(12));
  maximumButton_ = new TolvRadioButton(LoadStr(StrTable::bandwidth_no_limit), choices);
  maximumButton_->setObjectName(QStringLiteral("maximumButton"));
  maximumButton_->setStyleSheet(radioStyle);
  maximumButton_->setAccessibleName(LoadStr(StrTable::bandwidth_no_limit));
  maximumRow->addWidget(maximumButton_);
  maximumRow->addStretch();
  choicesLayout->addLayout(maximumRow);

  auto* limitRow = new QHBoxLayout();
  limitRow->setContentsMargins(0, 0, 0, 0);
  limitRow->setSpacing(0);
  auto* limitBox = new QHBoxLayout();
  limitBox->setSpacing(scaled(6));
  limitBox->setContentsMargins(0, 0, 0, 0);
  limitButton_ = new TolvRadioButton(LoadStr(StrTable::bandwidth_enable_speed_limit), choices);
  limitButton_->setObjectName(QStringLiteral("limitButton"));
  limitButton_->setStyleSheet(radioStyle);
  limitButton_->setAccessibleName(LoadStr(StrTable::bandwidth_enable_speed_limit));
  limitField_ = new QLineEdit(choices);
  limitField_->setObjectName(QStringLiteral("limitField"));
  limitField_->setFixedSize(scaled(80), scaled(32));
  limitField_->setPlaceholderText(LoadStr(StrTable::retention_bandwidth_rate_placeholder));
  limitField_->setMaxLength(4);
  // Never a leading 0.
  limitField_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[1-9]{1}[0-9]{0,3}")), limitField_));
  limitField_->setStyleSheet(withStyle({"component.lineedit", "lineedit_disable_gray", "lineedit_focus_green"}));
  limitField_->setAccessibleName(LoadStr(StrTable::bandwidth_enable_speed_limit));
  limitField_->setAccessibleDescription(LoadStr(StrTable::retention_bandwidth_rate_placeholder));
  limitField_->installEventFilter(this);
  // Its style sheet tells an empty field from a filled one.
  connect(limitField_, &QLineEdit::textChanged, limitField_, [this] {
    limitField_->style()->unpolish(limitField_);
    limitField_->style()->polish(limitField_);
  });
  unitLabel_ = new TolvLabel(LoadStr(StrTable::estimate_mbps), choices);
  unitLabel_->setObjectName(QStringLiteral("unitLabel"));
  unitLabel_->setStyleSheet(
      dpi.getScaledStyleSheet(QStringLiteral("font-size: 15px; line-height: 24px; border: 4px;")));
  limitBox->addWidget(limitButton_);
  limitBox->addWidget(limitField_);
  limitBox->addWidget(unitLabel_);
  limitRow->addLayout(limitBox);

  auto* iconBox = new QHBoxLayout();
  iconBox->setSpacing(0);
  // The unit label's own border draws nothing: the icon keeps a gap from its text here.
  iconBox->setContentsMargins(scaled(4), scaled(3), 0, 0);
  estimateIcon_ = new QLabel(choices);
  estimateIcon_->setObjectName(QStringLiteral("estimateIcon"));
  estimateIcon_->setPixmap(getGlobalImage("icn_imsg", ImageManager::Normal));
  estimateIcon_->setFixedSize(scaled(24), scaled(24));
  // Reached by Tab so that a keyboard or screen-reader user hears the estimate the tool tip shows.
  estimateIcon_->setFocusPolicy(Qt::TabFocus);
  estimateIcon_->setToolTip(LoadStr(StrTable::tip_estimate_hours));
  estimateIcon_->setAccessibleName(LoadStr(StrTable::tip_estimate_hours));
  iconBox->addWidget(estimateIcon_);
  limitRow->addLayout(iconBox);
  limitRow->addStretch();
  choicesLayout->addLayout(limitRow);
  contentLayout->addWidget(choices);

  limitOptionWidget_ = new QWidget(content);
  auto* optionLayout = new QVBoxLayout(limitOptionWidget_);
  optionLayout->setSpacing(scaled(6));
  optionLayout->setContentsMargins(scaled(32), scaled(6), scaled(32), 0);
  rangeCheckBox_ = new TolvCheckBox(LoadStr(StrTable::retention_bandwidth_enable_range), limitOptionWidget_);
  rangeCheckBox_->setObjectName(QStringLiteral("rangeCheckBox"));
  rangeCheckBox_->setStyleSheet(getStyleSheet("component.checkbox", false) + dpi.getScaledStyleSheet(kCheckStyle));
  rangeCheckBox_->setAccessibleName(LoadStr(StrTable::retention_bandwidth_enable_range));
  rangeCheckBox_->setChecked(true);
  optionLayout->addWidget(rangeCheckBox_);

  rangeWidget_ = new QWidget(limitOptionWidget_);
  rangeWidget_->setObjectName(QStringLiteral("rangeWidget"));
  auto* rangeLayout = new QVBoxLayout(rangeWidget_);
  rangeLayout->setSpacing(scaled(6));
  rangeLayout->setContentsMargins(scaled(32), scaled(6), 0, 0);
  const auto timeRow = [&](StrTable::StringID text, TolvLabel*& label, TolvTimeComboBox*& box, const char* name) {
    auto* row = new QHBoxLayout();
    row->setSpacing(scaled(6));
    label = new TolvLabel(LoadStr(text), rangeWidget_);
    label->setStyleSheet(dpi.getScaledStyleSheet(kTimeLabelStyle));
    label->setFixedWidth(scaled(140));
    box = new TolvTimeComboBox(rangeWidget_);
    box->setObjectName(QString::fromLatin1(name));
    box->setFixedSize(scaled(200), scaled(32));
    box->setMaxVisibleItems(5);
    box->setAccessibleName(LoadStr(text));
    label->setBuddy(box);
    row->addWidget(label);
    row->addWidget(box);
    row->addStretch();
    rangeLayout->addLayout(row);
  };
  timeRow(StrTable::bandwidth_start_time, startLabel_, startTimeBox_, "startTimeBox");
  timeRow(StrTable::bandwidth_end_time, endLabel_, endTimeBox_, "endTimeBox");
  for (int hour = 0; hour < 24; ++hour) {
    startTimeBox_->addItem(QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')));
  }
  startTimeBox_->setEditable(true);
  startTimeBox_->setCustomText(LoadStr(StrTable::bandwidth_custom));
  startTimeBox_->setDefault("07:00");
  startTimeBox_->setCurrentText("07:00");
  startTimeBox_->setStyleSheet(startTimeBox_->styleSheet() + getStyleSheet("editable_combobox", false));
  endTimeBox_->setEditable(false);
  endTimeBox_->setStyleSheet(endTimeBox_->styleSheet() + getStyleSheet("non_editable_combobox", false));
  for (TolvTimeComboBox* box : {startTimeBox_, endTimeBox_}) {
    box->view()->setMinimumWidth(box->width());
  }
  optionLayout->addWidget(rangeWidget_);
  contentLayout->addWidget(limitOptionWidget_);

  auto* noteBox = new QVBoxLayout();
  noteBox->setContentsMargins(0, scaled(18), 0, scaled(12));
  policyNote_ = new TolvLabel(QString(), content);
  policyNote_->setObjectName(QStringLiteral("policyNote"));
  policyNote_->setStyleSheet(
      dpi.getScaledStyleSheet(QStringLiteral("font-size: 13px; font-weight: regular; line-height: 20px;")));
  policyNote_->setWordWrap(true);
  policyNote_->hide();
  noteBox->addWidget(policyNote_);
  contentLayout->addLayout(noteBox);

  scrollArea_->setWidget(content);
  scrollArea_->setWidgetResizable(true);
  windowLayout->addWidget(scrollArea_);

  auto* buttonRow = new QHBoxLayout();
  buttonRow->setSpacing(scaled(12));
  buttonRow->setContentsMargins(scaled(24), scaled(14), scaled(24), scaled(14));
  buttonRow->addStretch();
  auto* cancel = new TolvButton(LoadStr(StrTable::btn_cancel), 1);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setAccessibleName(LoadStr(StrTable::btn_cancel));
  auto* save = new TolvButton(LoadStr(StrTable::btn_save), 0);
  save->setObjectName(QStringLiteral("saveButton"));
  save->setAccessibleName(LoadStr(StrTable::btn_save));
  buttonRow->addWidget(cancel);
  buttonRow->addWidget(save);
  windowLayout->addLayout(buttonRow);
  connect(cancel, &QPushButton::clicked, this, &QWidget::hide);
  connect(save, &QPushButton::clicked, this, &SettingsWidget::slotSaveSettings);

  connect(limitButton_, &QRadioButton::toggled, this, &SettingsWidget::slotEnableBandWidthBtnClicked);
  connect(limitField_, &QLineEdit::textChanged, this, &SettingsWidget::slotCheckInputBandWidthVaild);
  connect(rangeCheckBox_, &QCheckBox::stateChanged, this, &SettingsWidget::slotChangeRangeStatus);
  // After the default is set: the end box stays empty until the first setting is loaded.
  connect(startTimeBox_, &QComboBox::currentIndexChanged, this, &SettingsWidget::slotUpadteEndTimeItems);

  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(this, &SettingsWidget::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &SettingsWidget::slotQueryServiceDone);
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, this, &SettingsWidget::slotQueryServiceFailed);
}

bool SettingsWidget::checkBandwidthConfigVaild(const Json::Value& config) {
  // Missing or not a whole number: -1, no known type.
  const int type = intMember(config, "bandwidth_type", -1);
  if (type == 0) return true;
  if (type != 1) return false;
  if (member(config, "bandwidth_limit_range").isNull()) return false;
  if (flagMember(config, "bandwidth_limit_range")) return isBandwidthConfigRangeVaild(config);
  return true;
}

bool SettingsWidget::isBandwidthConfigRangeVaild(const Json::Value& config) {
  const Json::Value start = member(config, "bandwidth_start_time");
  const Json::Value end = member(config, "bandwidth_end_time");
  return start.isString() && end.isString() && isBandwidthConfigTimeVaild(start.asString()) &&
         isBandwidthConfigTimeVaild(end.asString());
}

bool SettingsWidget::isBandwidthConfigTimeVaild(const std::string& text) {
  if (text.size() != 5 || text.find(':') != 2) return false;
  long hour = 0;
  long minute = 0;
  if (!readPart(text.substr(0, 2), hour) || !readPart(text.substr(3, 2), minute)) return false;
  // As unsigned numbers, so that a sign read in makes the time invalid.
  return static_cast<unsigned long>(hour) <= 23 && static_cast<unsigned long>(minute) <= 59;
}

QString SettingsWidget::getAfterHour(const QString& base, int hours) {
  bool ok = false;
  int hour = base.section(QLatin1Char(':'), 0, 0).toInt(&ok);
  if (!ok) hour = 0;
  const int later = (hour + hours) % 24;
  QString text = QStringLiteral("%1").arg(later, 2, 10, QLatin1Char('0')) + base.right(3);
  if (later < hour) text += QLatin1Char(' ') + LoadStr(StrTable::next_day);
  return text;
}

void SettingsWidget::handleServerBandwidthControl(const Json::Value& config) {
  if (intMember(config, "bandwidth_type", 0) == 0) {
    policyNote_->hide();
    return;
  }
  const QString rate = QString::number(intMember(config, "bandwidth_rate", 0));
  const bool personal = plan_.contains(QStringLiteral("PERSONAL"), Qt::CaseSensitive);
  QString note;
  if (flagMember(config, "bandwidth_limit_range")) {
    const QString start = QString::fromStdString(textMember(config, "bandwidth_start_time"));
    QString end = QString::fromStdString(textMember(config, "bandwidth_end_time"));
    if (leadingHour(end) < leadingHour(start)) end += QLatin1Char(' ') + LoadStr(StrTable::next_day);
    note =
        LoadStr(personal ? StrTable::bandwidth_note_personal_with_range : StrTable::bandwidth_note_business_with_range)
            .arg(rate, start, end);
  } else {
    note = LoadStr(personal ? StrTable::bandwidth_note_personal_without_range
                            : StrTable::bandwidth_note_business_without_range)
               .arg(rate);
  }
  policyNote_->setText(note);
  policyNote_->show();
}

void SettingsWidget::handleClientBandwidthControl(const Json::Value& config) {
  if (intMember(config, "bandwidth_type", 0) != 0) {
    limitButton_->setChecked(true);
    limitField_->setEnabled(true);
    rangeCheckBox_->setEnabled(true);
    rangeWidget_->setEnabled(rangeCheckBox_->isChecked());
  } else {
    maximumButton_->setChecked(true);
    limitField_->setEnabled(false);
    rangeCheckBox_->setEnabled(false);
    rangeWidget_->setEnabled(false);
  }
  const QString start = QString::fromStdString(textMember(config, "bandwidth_start_time"));
  startTimeBox_->setCurrentText(start.toStdString());
  slotUpadteEndTimeItems();
  QString end = QString::fromStdString(textMember(config, "bandwidth_end_time"));
  const int startHour = leadingHour(start);
  const int endHour = leadingHour(end);
  if (startHour >= 0 && endHour >= 0 && endHour < startHour) end += QLatin1Char(' ') + LoadStr(StrTable::next_day);
  endTimeBox_->setCurrentText(end.toStdString());
  const int rate = intMember(config, "bandwidth_rate", 0);
  if (rate != 0) limitField_->setText(QString::number(rate));
  rangeCheckBox_->setChecked(flagMember(config, "bandwidth_limit_range"));
}

void SettingsWidget::updatePlan(const QString& name) { plan_ = name; }

void SettingsWidget::slotUpadteEndTimeItems() {
  const QString start = startTimeBox_->currentText().left(5);
  const QString remembered = endTimeBox_->currentText().left(5);
  endTimeBox_->clear();
  int selected = 0;
  for (int k = 1; k <= 23; ++k) {
    const QString item = getAfterHour(start, k);
    if (item.left(5) == remembered) selected = k - 1;
    endTimeBox_->addItem(item);
  }
  endTimeBox_->setCurrentIndex(selected);
}

void SettingsWidget::slotEnableBandWidthBtnClicked(bool checked) {
  limitField_->setEnabled(checked);
  rangeCheckBox_->setEnabled(checked);
  rangeWidget_->setEnabled(checked && rangeCheckBox_->isChecked());
  refreshUnitLabel();
  refreshEstimationButton();
  // The scroll area redraws its edge shadow on this signal; the content's height may have changed.
  QScrollBar* bar = scrollArea_->verticalScrollBar();
  emit bar->valueChanged(bar->isVisible() ? -1 : 0);
}

void SettingsWidget::slotCheckInputBandWidthVaild() {
  refreshUnitLabel();
  refreshEstimationButton();
}

void SettingsWidget::slotChangeRangeStatus(int state) { rangeWidget_->setEnabled(state != Qt::Unchecked); }

int SettingsWidget::fieldRate() const {
  bool ok = false;
  const int rate = limitField_->text().toInt(&ok);
  return ok ? rate : 0;
}

void SettingsWidget::refreshUnitLabel() {
  const QString value = limitField_->text().isEmpty() ? QStringLiteral("--") : oneDecimal(fieldRate() * 0.125 + 0.05);
  unitLabel_->setText(LoadStr(StrTable::estimate_mbps).arg(value));
}

void SettingsWidget::refreshEstimationButton() {
  QString tip;
  if (limitField_->text().isEmpty()) {
    tip = LoadStr(StrTable::tip_estimate_hours).arg(QStringLiteral("--"));
  } else {
    const double seconds = 102400.0 / fieldRate() * 8;
    if (seconds >= 3600) {
      const QString value = oneDecimal(seconds / 3600 + 0.05);
      tip =
          LoadStr(value == QStringLiteral("1") ? StrTable::tip_estimate_hour : StrTable::tip_estimate_hours).arg(value);
    } else {
      const QString value = seconds < 60 ? QStringLiteral("1") : oneDecimal(seconds / 60 + 0.05);
      tip = LoadStr(value == QStringLiteral("1") ? StrTable::tip_estimate_minute : StrTable::tip_estimate_minutes)
                .arg(value);
    }
  }
  estimateIcon_->setToolTip(tip);
  estimateIcon_->setAccessibleName(tip);
}

void SettingsWidget::correctInputBandWidth() {
  const int rate = fieldRate();
  if (rate >= 5 && rate <= 9999) return;
  limitField_->setText(rate >= 10000 ? QStringLiteral("9999") : QStringLiteral("5"));
}

bool SettingsWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == limitField_) {
    if (event->type() == QEvent::FocusOut) {
      correctInputBandWidth();
    } else if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) limitField_->clearFocus();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsWidget::slotSaveSettings() {
  correctInputBandWidth();
  refreshUnitLabel();
  refreshEstimationButton();
  Json::Value bandwidth(Json::objectValue);
  bandwidth["bandwidth_end_time"] = endTimeBox_->currentText().left(5).toStdString();
  bandwidth["bandwidth_limit_range"] = rangeCheckBox_->isChecked();
  bandwidth["bandwidth_rate"] = fieldRate();
  bandwidth["bandwidth_start_time"] = startTimeBox_->currentText().left(5).toStdString();
  bandwidth["bandwidth_type"] = maximumButton_->isChecked() ? 0 : 1;
  Json::Value request(Json::objectValue);
  request["action"] = "set_bandwidth_control";
  request["bandwidth"] = bandwidth;
  // The window stays until the daemon took the setting, so that a refusal is seen.
  savePending_ = true;
  emit sigQueryService(this, request);
}

void SettingsWidget::slotQueryServiceDone(const QObject* sender, const Json::Value& reply) {
  if (sender != this || !savePending_) return;
  if (textMember(reply, "action") != "set_bandwidth_control") return;
  savePending_ = false;
  const Json::Value error = member(reply, "error");
  if (!error.isNull()) {
    showSaveWarning(StringHelper::fromProtocolError(intMember(error, "code", -1), reply));
    return;
  }
  hide();
}

void SettingsWidget::slotQueryServiceFailed(const QObject* sender) {
  if (sender != this || !savePending_) return;
  savePending_ = false;
  showSaveWarning(StringHelper::fromProtocolError(-1, Json::Value()));
}

void SettingsWidget::showSaveWarning(const QString& text) {
  // Closed while the save was on its way: the refusal still has to be seen, and a sheet in a hidden window
  // could not be answered.
  if (!isVisible()) {
    show();
    raise();
    activateWindow();
  }
  showWarningMsg(LoadStr(StrTable::act_settings), text, this, true);
}

}  // namespace korvi::ui
