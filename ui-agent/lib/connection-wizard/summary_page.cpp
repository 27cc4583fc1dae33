/*
 * Lets the user review the plan, schedule and backup source that a site reply holds before the
 * wizard goes on. SummaryPage::refresh() maps subscription ids by region code, then either
 * finishes at once for a "korvi" account or fills in the names of default policies and hands the
 * result to SummaryWidget. The widget keeps that reply and redraws its rows by site index, from
 * refresh() and from the selector's change signal. It then emits sigSiteChange, from which the
 * page takes the current site and the link of its introduction. Reply text is escaped before it
 * enters rich text.
 */
#include <korvi-ui/connection-wizard/summary_page.h>

#include "page_units.h"
#include "site_info.h"

#include <utility>

#include <korvi-daemon/platform/address_opener.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/rich_text_escape.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QStringList>
#include <QtCore/QTime>
#include <QtGui/QFont>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QVBoxLayout>

namespace korvi::ui {

namespace {

using site_info::at;
using wizard_units::load;
using wizard_units::scaled;

// A tool tip that shows `text` as it is, markup and all.
QString plainToolTip(const QString& text) {
  // The paragraph tag makes Qt read the tip as rich text, so the escapes turn back into the
  // original characters. Without it, Qt would guess the format from the text, and a tip taken as
  // plain would show "&lt;" literally.
  return QStringLiteral("<p>") + escapedValue(text) + QStringLiteral("</p>");
}

// A QLabel guesses its format by default, so a policy named "<b>Ops</b>" would turn bold. Labels
// made here take reply text unescaped.
QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The layout has no parent yet; adding it to another layout passes on its ownership. With margins
// and spacing at zero, the gaps are just those the callers add.
QHBoxLayout* row() {
  auto* layout = new QHBoxLayout();
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

// The words of the numbers in `values`, in order, joined by ", "; numbers without a word are left out.
QString joined(const Json::Value& values, QString (*word)(int)) {
  // With dayName as `word`, [1, 7, 5, -1] becomes "Monday, Friday". Order and duplicates are kept,
  // and a value that is not an array gives an empty string.
  QStringList words;
  if (!values.isArray()) return {};
  for (const Json::Value& value : values) {
    const QString found = value.isInt() ? word(value.asInt()) : QString();
    if (!found.isEmpty()) words << found;
  }
  return words.join(QStringLiteral(", "));
}

// Days count from 0 for Sunday to 6 for Saturday. The range check guards the array, since the
// number comes straight from the reply, and the empty result makes joined() drop the entry.
QString dayName(int day) {
  static const StrTable::StringID kDays[] = {StrTable::sunday,    StrTable::monday,   StrTable::tuesday,
                                             StrTable::wednesday, StrTable::thursday, StrTable::friday,
                                             StrTable::saturday};
  return day >= 0 && day <= 6 ? load(kDays[day]) : QString();
}

QString eventName(int event) {
  switch (event) {
    case 1: return load(StrTable::event_screen_lock);
    case 2: return load(StrTable::event_log_off);
    case 3: return load(StrTable::event_startup);
    default: return {};
  }
}

}  // namespace

SummaryComboBox::SummaryComboBox(QWidget* parent) : QComboBox(parent) {
  // The plain styled delegate lets style sheet rules for items apply in the popup. A view does not
  // own its delegate, so the view is also made its parent to have it deleted.
  view()->setItemDelegate(new QStyledItemDelegate(view()));
}

// caption() and dot() run in the initialiser list, when just the QFrame base is sure to be built.
// They may use `this` as a parent but must not touch the widget's members.
SummaryWidget::SummaryWidget(QWidget* parent)
    : QFrame(parent),
      policyTitle_(plainLabel(this)),
      dataCenterCaption_(caption(load(StrTable::desc_data_center))),
      dataCenterDot_(dot()),
      siteSelector_(new SummaryComboBox(this)),
      singleSite_(plainLabel(this)),
      planCaption_(caption(load(StrTable::desc_plan))),
      planDot_(dot()),
      planValue_(plainLabel(this)),
      scheduleCaption_(caption(load(StrTable::backup_schedule))),
      sourceCaption_(caption(load(StrTable::desc_backup_source))),
      scheduleDot_(dot()),
      sourceDot_(dot()),
      scheduleValue_(new QLabel(this)),
      sourceValue_(new QLabel(this)),
      scheduleRow_(row()),
      sourceInfo_(new QLabel(this)) {
  // QLabel derives from QFrame, so the style rule names this object. A bare QFrame selector would
  // give the labels inside the same background.
  setObjectName(QStringLiteral("SummaryWidget"));
  setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(
      QStringLiteral("QFrame#SummaryWidget {background-color: rgba(171, 181, 194, 25);border-radius: 4px;}")));

  siteSelector_->setStyleSheet(getStyleSheet("summary_combobox", false));
  siteSelector_->setFixedHeight(scaled(32));
  siteSelector_->setAccessibleName(load(StrTable::desc_data_center));
  singleSite_->setStyleSheet(getStyleSheet("summary_value", false));
  singleSite_->setFixedHeight(scaled(32));
  // The selector and this label share one row, and updateDataCenter() decides which of the two is
  // visible.
  singleSite_->hide();
  planValue_->setStyleSheet(getStyleSheet("summary_value", false));
  planValue_->setFixedHeight(scaled(32));

  policyTitle_->setText(load(StrTable::desc_backup_policy) + load(StrTable::colon));
  policyTitle_->setStyleSheet(getStyleSheet("summary_backup_policy", false));
  policyTitle_->setFixedSize(scaled(478), scaled(32));

  for (QLabel* value : {scheduleValue_, sourceValue_}) {
    // Both values are written with a line-height wrapper, so they have to be rich text, and what
    // goes into them must be escaped first.
    value->setTextFormat(Qt::RichText);
    value->setStyleSheet(getStyleSheet("summary_value", false));
    value->setWordWrap(true);
    // updateSchedule() measures its text against this width. For the source value it is just a
    // start, as updateSourceType() sets a new width with each text.
    value->setFixedWidth(scaled(280));
  }
  sourceInfo_->setPixmap(getGlobalImage("icn_imsg", ImageManager::Normal));
  sourceInfo_->setToolTip(load(StrTable::desc_more_info));
  sourceInfo_->setAccessibleName(load(StrTable::desc_more_info));
  // A keyboard user reaches the icon to hear what it says.
  sourceInfo_->setFocusPolicy(Qt::TabFocus);
  sourceInfo_->hide();

  // The dots of the two rows that may wrap sit level with the first line at every scale.
  const double factor = DPIinfo::getInstance().getDPI();
  // The margin falls in a straight line from 5 at factor 1.0 to 0 at 1.5. At 1.25 it is -2.5 + 5 =
  // 2.5, cut to 2.
  const int margin = factor <= 1.0 ? 5 : factor >= 1.5 ? 0 : static_cast<int>((factor - 1.0) * (-10) + 5);
  for (QLabel* label : {scheduleDot_, sourceDot_}) {
    label->setStyleSheet(
        DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("QLabel {margin-top: %1px;}").arg(margin)));
  }

  // The dot is aligned to the top so that it stays with the first line when a value grows to two.
  // The closing stretch takes the spare width and keeps the widgets together on the left.
  auto addRow = [](QHBoxLayout* layout, QLabel* caption, QLabel* dot, std::initializer_list<QWidget*> values) {
    layout->addWidget(caption);
    layout->addSpacing(scaled(6));
    layout->addWidget(dot, 0, Qt::AlignTop);
    for (QWidget* value : values) layout->addWidget(value);
    layout->addStretch();
  };
  QHBoxLayout* dataCenterRow = row();
  addRow(dataCenterRow, dataCenterCaption_, dataCenterDot_, {siteSelector_, singleSite_});
  QHBoxLayout* planRow = row();
  addRow(planRow, planCaption_, planDot_, {planValue_});
  addRow(scheduleRow_, scheduleCaption_, scheduleDot_, {scheduleValue_});
  QHBoxLayout* sourceRow = row();
  addRow(sourceRow, sourceCaption_, sourceDot_, {sourceValue_, sourceInfo_});
  // The icon follows its value directly; the row's stretch is after it.

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(
      DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("QFrame {color: rgba(171,181,194,0.20);}")));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(scaled(20), scaled(16), scaled(20), scaled(16));
  layout->setSpacing(0);
  layout->addLayout(dataCenterRow);
  layout->addSpacing(scaled(4));
  layout->addLayout(planRow);
  layout->addSpacing(scaled(12));
  layout->addWidget(line);
  layout->addSpacing(scaled(12));
  layout->addWidget(policyTitle_);
  layout->addSpacing(scaled(4));
  layout->addLayout(scheduleRow_);
  layout->addSpacing(scaled(4));
  layout->addLayout(sourceRow);

  // Qt emits this signal for changes made in code too, so filling the selector in
  // updateDataCenter() reaches the slot just as a choice by the user does.
  connect(siteSelector_, &QComboBox::currentIndexChanged, this, &SummaryWidget::slotSiteChanaged);
}

// The line-height wrapper goes on last, after elideLabel() has worked on the bare text. Added
// earlier, its tags would be part of the text to be shortened.
QLabel* SummaryWidget::caption(const QString& text) {
  auto* label = new QLabel(text + load(StrTable::colon), this);
  label->setStyleSheet(getStyleSheet("summary_label", false));
  label->setFixedSize(scaled(180), scaled(32));
  elideLabel(label, label->width(), 20, QFont(QStringLiteral("Arial"), 13));
  label->setText(appendLineHeight(label->text()));
  return label;
}

QLabel* SummaryWidget::dot() {
  auto* label = new QLabel(this);
  label->setPixmap(getGlobalImage("icn_dot", ImageManager::Normal));
  label->setFixedSize(scaled(12), scaled(32));
  return label;
}

// The text goes in as markup, so a caller with text from the reply has to escape it first.
QString SummaryWidget::appendLineHeight(const QString& text) {
  return QStringLiteral("<div style=\"line-height:24px\">") + text + QStringLiteral("</div>");
}

// The result refers into siteInfo_ and holds until the next refresh() replaces it. An index
// outside the list gives a static null value, which the readers in site_info turn into empty texts
// and zeros.
const Json::Value& SummaryWidget::item(int index) const {
  static const Json::Value kMissing;
  const Json::Value& data = siteInfo_["data"];
  return data.isArray() && index >= 0 && index < static_cast<int>(data.size()) ? data[index] : kMissing;
}

// Codes are compared with case, so "us" misses the fixed names and gets region and city from the
// reply, as in "Region-City". If both are missing, the name is "-".
QString SummaryWidget::siteName(const Json::Value& item) {
  const QString code = site_info::text(at(item, {"billing", "region", "code"}));
  if (code == QStringLiteral("US")) return load(StrTable::region_us);
  if (code == QStringLiteral("EU")) return load(StrTable::region_europe);
  if (code == QStringLiteral("TW")) return load(StrTable::region_taiwan);
  return site_info::text(at(item, {"billing", "region", "i18n"})) + QStringLiteral("-") +
         site_info::text(at(item, {"billing", "city", "i18n"}));
}

void SummaryWidget::refresh(const Json::Value& siteInfo) {
  const Json::Value data = site_info::items(siteInfo);
  // A reply without sites leaves the stored reply and all rows as they were, and no signal is
  // sent.
  if (data.empty()) return;
  // The reply has to be stored first, because the update methods below read it through item() or
  // directly.
  siteInfo_ = siteInfo;
  updateDataCenter();
  updatePlan(0);
  updateBackupPolicyName(0);
  updateSchedule(0);
  updateSourceType(0);
  // Filling the selector has already run slotSiteChanaged(0), so listeners hear of the first site
  // twice in one refresh and must accept the repeat.
  emit sigSiteChange(site_info::text(at(item(0), {"billing", "region", "code"})),
                     site_info::text(at(item(0), {"web_console_url"})));
}

void SummaryWidget::updateDataCenter() {
  // Clearing a filled selector reports index -1, which the slot ignores. The first entry added
  // later moves the index from -1 to 0 and so runs the slot for the first site.
  siteSelector_->clear();
  const Json::Value data = site_info::items(siteInfo_);
  const int count = static_cast<int>(data.size());
  if (count == 1) {
    // A single site is shown as a label, yet it is still added to the hidden selector below, which
    // keeps the selector's index at 0.
    singleSite_->setText(siteName(data[0]));
    siteSelector_->hide();
    singleSite_->show();
  } else {
    singleSite_->hide();
    siteSelector_->show();
    if (count == 0) return;
  }
  for (const Json::Value& site : data) siteSelector_->addItem(siteName(site));
}

void SummaryWidget::slotSiteChanaged(int index) {
  if (index < 0) return;
  updatePlan(index);
  updateBackupPolicyName(index);
  updateSchedule(index);
  updateSourceType(index);
  // The rows are brought up to date before the signal goes out, so a listener finds the widget
  // already showing the new site.
  emit sigSiteChange(site_info::text(at(item(index), {"billing", "region", "code"})),
                     site_info::text(at(item(index), {"web_console_url"})));
}

void SummaryWidget::updatePlan(int index) {
  const Json::Value& site = item(index);
  std::pair<QString, QString> quota;
  // The quota needs the 64-bit reader: 1099511627776 does not fit an int, and integer() would
  // return 0 for it. A missing quota also counts as 0.
  bytesToHumanReadable(site_info::unsignedNumber(at(site, {"billing", "quota"})), quota, false);
  const QString q = quota.first + quota.second;
  const QString code = site_info::text(at(site, {"billing", "plan", "code"}));
  QString plan;
  // The first match wins, so "BUSINESS_PERSONAL" is shown as a personal plan. The match looks for
  // a part of the code, with case: "SMALL_BUSINESS" is a business plan, while "personal" falls
  // through to the reply's own plan name.
  if (code.contains(QStringLiteral("PERSONAL"))) {
    plan = QStringLiteral("Korvi Backup %1").arg(q);
  } else if (code.contains(QStringLiteral("BUSINESS"))) {
    plan = load(StrTable::business_plan_name).arg(q);
  } else if (code.contains(QStringLiteral("ENTERPRISE"))) {
    plan = load(StrTable::enterprise_plan_name).arg(q);
  } else {
    plan = site_info::text(at(site, {"billing", "plan", "i18n"}));
  }
  planValue_->setText(plan);
}

void SummaryWidget::updateBackupPolicyName(int index) {
  // For a default policy the name has already been put in by SummaryPage::fillPolicyName(); the
  // widget itself does not look at is_default.
  const QString whole = load(StrTable::desc_backup_policy) + load(StrTable::colon) + QStringLiteral(" ") +
                        site_info::text(at(item(index), {"backup_policy", "policy_name"}));
  // The tip holds the whole title even when the label below is elided. The label is plain text and
  // takes the name as it is, while the tip needs it escaped.
  policyTitle_->setToolTip(plainToolTip(whole));
  // 478 pixels of the label's own font, as the title's box is drawn.
  policyTitle_->setText(QFontMetrics(policyTitle_->font()).elidedText(whole, Qt::ElideRight, 478));
}

void SummaryWidget::updateSchedule(int index) {
  const Json::Value policy = at(item(index), {"backup_policy"});
  const Json::Value schedule = at(policy, {"sched_content"});
  const Json::Value time = at(schedule, {"time"});
  // Missing numbers read as 0 and give "00:00". An hour such as 25 makes the time invalid, and its
  // text is then empty.
  const QString clock = QTime(site_info::integer(at(time, {"run_hour"})), site_info::integer(at(time, {"run_min"})))
                            .toString(QStringLiteral("HH:mm"));
  QString value;
  switch (site_info::integer(at(policy, {"schedule_setting_type"}))) {
    case 1: value = load(StrTable::desc_no_schedule); break;
    case 2:
      if (site_info::integer(at(time, {"day_choose_by"})) == 1) {
        value = load(StrTable::daily_backup).arg(clock);
      } else {
        // Any day_choose_by other than 1, a missing one included, counts as weekly. The days fill
        // the lower-numbered place marker and the clock the next, whatever their order in the
        // translated sentence.
        value = load(StrTable::weekly_backup).arg(joined(at(time, {"run_weekday"}), dayName), clock);
      }
      break;
    case 3: value = load(StrTable::event_backup).arg(joined(at(schedule, {"event", "types"}), eventName)); break;
    case 4: value = load(StrTable::auto_daily_backup); break;
    // An unknown type leaves the earlier wording, row height and tool tip untouched.
    default: return;
  }

  scheduleValue_->setToolTip(QString());
  const int w = scheduleValue_->width();
  // The text is measured as one line. With a width of 280, 400 pixels wrap onto two lines, while
  // 600 are cut to one line and get a tool tip with the whole text.
  const int a = QFontMetrics(scheduleValue_->font()).horizontalAdvance(value);
  if (w < a && a < 2 * w) {
    // Value, caption and dot change height together to stay level. The 56 is the 32 of one line
    // plus the 24 of line height that appendLineHeight() sets.
    for (QWidget* widget : {static_cast<QWidget*>(scheduleValue_), static_cast<QWidget*>(scheduleCaption_),
                            static_cast<QWidget*>(scheduleDot_)}) {
      widget->setFixedHeight(scaled(56));
    }
  } else {
    for (QWidget* widget : {static_cast<QWidget*>(scheduleValue_), static_cast<QWidget*>(scheduleCaption_),
                            static_cast<QWidget*>(scheduleDot_)}) {
      widget->setFixedHeight(scaled(32));
    }
    if (a > 2 * w) {
      scheduleValue_->setToolTip(plainToolTip(value));
      // Eliding comes before escaping, so the cut is measured on the visible characters and cannot
      // fall inside an escape such as "&amp;".
      value = QFontMetrics(scheduleValue_->font()).elidedText(value, Qt::ElideRight, w);
    }
  }
  scheduleValue_->setText(appendLineHeight(escapedValue(value)));
}

void SummaryWidget::updateSourceType(int index) {
  const Json::Value policy = at(item(index), {"backup_policy"});
  // The same text is kept twice: `plain` to measure the width and `shown`, escaped, to display. An
  // unknown source type leaves both empty.
  QString plain;
  QString shown;
  bool cut = false;
  switch (site_info::integer(at(policy, {"source_type"}))) {
    case 1:
      plain = load(site_info::flag(at(policy, {"enable_backup_external"}))
                       ? StrTable::desc_backup_source_bare_metal_external_device
                       : StrTable::desc_backup_source_bare_metal);
      shown = escapedValue(plain);
      break;
    case 2:
      plain = load(StrTable::desc_backup_source_system_vol);
      shown = escapedValue(plain);
      break;
    case 3: {
      const Json::Value volumes = at(policy, {"custom_volume"});
      QStringList names;
      if (volumes.isArray()) {
        for (const Json::Value& volume : volumes) {
          // A fourth entry is what proves the list is longer, so three volumes show in full and
          // four give "a, b, c...". An entry that is not a string still takes one of the three
          // places, as an empty name.
          if (names.size() == 3) {
            cut = true;
            break;
          }
          names << site_info::text(volume);
        }
      }
      QString list = names.join(QStringLiteral(", "));
      if (cut) list += QStringLiteral("...");
      plain = load(StrTable::desc_backup_source_custom_vol).arg(list);
      shown = escapedValue(plain);
      break;
    }
    default: break;
  }
  sourceInfo_->setVisible(cut);
  sourceValue_->setText(appendLineHeight(shown));
  // The width follows the text so that the icon sits right behind it. It is measured on the
  // unescaped text, because tags and escapes would make it too wide.
  sourceValue_->setFixedWidth(
      static_cast<int>(QFontMetrics(sourceValue_->font()).horizontalAdvance(plain) * DPIinfo::getInstance().getDPI()));
}

SummaryPage::SummaryPage(QWidget* parent)
    : QWidget(parent),
      header_(new QLabel(load(StrTable::desc_summary), this)),
      intro_(new QLabel(this)),
      summary_(new SummaryWidget(this)),
      done_(new QPushButton(load(StrTable::btn_done), this)) {
  header_->setStyleSheet(getStyleSheet("summary_header", false));
  header_->setAlignment(Qt::AlignCenter);
  header_->setFixedSize(scaled(700), scaled(32));
  intro_->setStyleSheet(getStyleSheet("summary_intro", false));
  intro_->setAlignment(Qt::AlignCenter);
  intro_->setWordWrap(true);
  intro_->setFixedWidth(scaled(750));
  intro_->setTextFormat(Qt::RichText);
  // The console opens in the user's browser, through the desktop's opener.
  intro_->setOpenExternalLinks(false);
  intro_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // Activated links come here because the label does not open them itself. Naming the page as
  // context ends the connection when the page is destroyed.
  connect(intro_, &QLabel::linkActivated, this, [](const QString& link) { Platform::openAddress(link.toStdString()); });
  summary_->setMaximumHeight(scaled(518));
  summary_->setMinimumHeight(scaled(96));
  done_->setStyleSheet(getStyleSheet("korvi_button_2", false));
  done_->setFixedSize(scaled(100), scaled(32));
  done_->setAccessibleName(load(StrTable::btn_done));

  auto centred = [](QWidget* widget) {
    QHBoxLayout* layout = row();
    layout->addStretch();
    layout->addWidget(widget);
    layout->addStretch();
    return layout;
  };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(scaled(72));
  layout->addLayout(centred(header_));
  layout->addSpacing(scaled(6));
  layout->addLayout(centred(intro_));
  layout->addSpacing(scaled(42));
  layout->addLayout(centred(summary_));
  layout->addSpacing(scaled(32));
  layout->addLayout(centred(done_));
  layout->addStretch();

  connect(done_, &QPushButton::clicked, this, &SummaryPage::sigReviewSummaryDone);
  // This has to be connected before the first refresh(), because the signal sent during it is what
  // sets the current site and the final link.
  connect(summary_, &SummaryWidget::sigSiteChange, this, &SummaryPage::slotSiteChanged);
}

QString SummaryPage::introductionText(const QString& url) {
  // The address is escaped because it becomes part of the string table's markup, where a quote
  // would otherwise end the link's attribute. A single arg() call means that percent signs in the
  // address are not taken for place markers.
  return QStringLiteral("<div style=\"line-height:24px;\">") +
         load(StrTable::desc_summary_intro).arg(escapedValue(url)) + QStringLiteral("</div>");
}

void SummaryPage::refresh(const Json::Value& siteInfo) {
  const Json::Value data = site_info::items(siteInfo);
  // The map is rebuilt for each reply, so even a reply without sites drops the earlier
  // subscriptions.
  subscriptions_.clear();
  for (const Json::Value& site : data) {
    subscriptions_.insert(site_info::text(at(site, {"billing", "region", "code"})),
                          site_info::text(at(site, {"billing", "subscription_id"})));
  }
  accountType_ = QStringLiteral("tolv");
  const Json::Value first = data.empty() ? Json::Value() : data[0];
  // The first site alone decides the account type. For "korvi" the summary is not filled at all,
  // and the page reports that it is done from within this call.
  if (site_info::text(at(first, {"backup_policy", "account_type"})) == QStringLiteral("korvi")) {
    accountType_ = QStringLiteral("korvi");
    directlyCreateDevice(siteInfo);
    return;
  }
  const Json::Value filled = fillPolicyName(siteInfo);
  // This must come before the summary's refresh, which for a reply with sites ends in
  // slotSiteChanged() and puts that site's address into the introduction. Set afterwards, this
  // text would replace it.
  intro_->setText(introductionText(site_info::text(at(first, {"web_console_link"}))));
  summary_->refresh(filled);
}

Json::Value SummaryPage::fillPolicyName(const Json::Value& siteInfo) {
  Json::Value copy = siteInfo;
  // The object check comes first because the JSON library raises when a member is looked up in,
  // say, a string. Such replies are returned as they are.
  if (!copy.isObject() || !copy["data"].isArray()) return copy;
  for (Json::Value& site : copy["data"]) {
    if (!site.isObject()) continue;
    const Json::Value policy = at(site, {"backup_policy"});
    QString name;
    // A default policy is named by its backup type, and a name in the reply is ignored. With a
    // type other than 1 or 2 the name becomes empty.
    if (site_info::flag(at(policy, {"is_default"}))) {
      switch (site_info::integer(at(policy, {"backup_type"}))) {
        case 1: name = load(StrTable::default_policy_endpoint); break;
        case 2: name = load(StrTable::default_policy_physical_server); break;
        default: break;
      }
    } else {
      name = site_info::text(at(policy, {"policy_name"}));
    }
    // A missing or mistyped policy is replaced by an empty object, since writing a member into
    // another type would raise. The loop runs by reference, so the name lands in the copy that is
    // returned.
    if (!site["backup_policy"].isObject()) site["backup_policy"] = Json::Value(Json::objectValue);
    site["backup_policy"]["policy_name"] = name.toStdString();
  }
  return copy;
}

void SummaryPage::directlyCreateDevice(const Json::Value& siteInfo) {
  header_->hide();
  intro_->hide();
  summary_->hide();
  done_->hide();
  const Json::Value data = site_info::items(siteInfo);
  // The summary sends no signal on this path, so the site is set here, and before the done signal,
  // so that its receivers can already read it.
  currentSite_ = data.empty() ? QString() : site_info::text(at(data[0], {"billing", "region", "code"}));
  emit sigReviewSummaryDone();
}

void SummaryPage::slotSiteChanged(QString site, QString url) {
  currentSite_ = std::move(site);
  intro_->setText(introductionText(url));
}

}  // namespace korvi::ui
