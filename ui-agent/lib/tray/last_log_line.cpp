/*
 * Shows the latest log record as a text of limited height with its age beside it. The text is
 * elided by a pixel width, while the label wraps it over several lines, so the right width is
 * found by trial layouts and remembered per record. setLastLog keeps the record, which lets
 * showRecord and showAge redraw later without being given it again.
 */
#include <korvi-ui/tray/last_log_line.h>

#include <korvi-ui/texts/string_display.h>
#include <korvi-ui/tray/log_age.h>
#include <korvi-ui/tray/record_width_cache.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <optional>

namespace korvi::ui {

namespace {

constexpr int kTextWidth = 177;
constexpr int kAgeWidth = 119;
constexpr int kLineHeight = 40;
constexpr int kToolTipWidth = 449;
// Below this the elided wording is empty whatever the record; the search needs no narrower width.
constexpr int kNarrowest = 21;
// Records a pane meets between restarts are few; the bound only keeps a long session from growing it.
constexpr std::size_t kRemembered = 256;

// Lays the text out in a hidden label with the width, wrapping and alignment of the real one,
// trying 354, 353 and so on. The first width whose layout fits is therefore the largest. If none
// fits, the result is 21.
int searchElidedLength(LogData const& record) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  QLabel probe;
  probe.setAlignment(Qt::AlignTop);
  probe.setWordWrap(true);
  probe.setFixedWidth(dpi.scaled(kTextWidth));
  const int limit = dpi.scaled(kLineHeight);
  int n = 355;
  do {
    --n;
    // The extra " ." is only measured, never displayed; it makes the accepted text fit with a
    // little room to spare.
    probe.setText(lineHeightDiv(formatLogString(record, true, n) + QStringLiteral(" .")));
    probe.adjustSize();
  } while (probe.height() > limit && n > kNarrowest);
  return n;
}

}  // namespace

QString lineHeightDiv(QString const& inner) {
  return QStringLiteral("<div style=\"line-height:20px\">") + inner + QStringLiteral("</div>");
}

int getElidedLengthForLastLog(LogData const& record) {
  // Shared by all lines in the process, so a record seen before skips the search, which may take
  // over 300 layouts.
  static RecordWidthCache remembered(kRemembered);
  if (const std::optional<int> known = remembered.find(record)) return *known;
  const int n = searchElidedLength(record);
  remembered.remember(record, n);
  return n;
}

LastLogLine::LastLogLine(QWidget* parent) : text_(new QLabel(parent)), age_(new QLabel(parent)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  text_->setText(QStringLiteral("--"));
  text_->setAlignment(Qt::AlignTop);
  text_->setWordWrap(true);
  text_->setOpenExternalLinks(true);
  text_->setFixedSize(dpi.scaled(kTextWidth), dpi.scaled(kLineHeight));
  age_->setText(QStringLiteral("--"));
  age_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  age_->setFixedSize(dpi.scaled(kAgeWidth), dpi.scaled(kLineHeight));
}

// showRecord passes record_ itself, so `record` may be the same object as the member.
void LastLogLine::setLastLog(LogData const& record) {
  const int n = getElidedLengthForLastLog(record);
  record_ = record;
  hasRecord_ = true;
  text_->setText(lineHeightDiv(formatLogString(record_, true, n)));
  // The whole text without bold; formatLogString does not use the width in this mode.
  text_->setToolTip(formatLogString(record_, false, kToolTipWidth));
  showAge();
}

// Sets the scaled width and the texts again, or the "--" marks while no record has been set.
void LastLogLine::showRecord() {
  text_->setFixedWidth(DPIinfo::getInstance().scaled(kTextWidth));
  if (!hasRecord_) {
    text_->setText(QStringLiteral("--"));
    text_->setToolTip(QString());
    age_->setText(QStringLiteral("--"));
    return;
  }
  setLastLog(record_);
}

// Touches the age alone, so refreshing it costs no new width search.
void LastLogLine::showAge() {
  if (hasRecord_) age_->setText(lineHeightDiv(calculateLogTime(record_.time)));
}

}  // namespace korvi::ui
