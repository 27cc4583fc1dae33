/*
 * Shows the account's address above a quota label and a usage bar, and asks for new figures
 * whenever it is shown. The request leaves through sigUpdateQuota, which the constructor ties to
 * the hub's signal of that name; the figures come back when a caller passes them to updateQuota,
 * and until then the previous text stays. setEmail and updateQuota are independent and may come in
 * either order. Label and bar share one container, so both can be hidden while the address
 * remains.
 */
#include <korvi-ui/tray/quota_info_widget.h>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/tray/last_log_line.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QFontMetrics>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QTextEdit>

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvi::ui {

namespace {

constexpr int kBoxWidth = 172;
// Compared with the percentage after its fraction is cut off, so 94.9 is still below it.
constexpr int kRedPercent = 95;

}  // namespace

QuotaInfoWidget::QuotaInfoWidget(QWidget* parent)
    : QWidget(parent),
      emailBox_(new QTextEdit(this)),
      quotaText_(new QLabel(QStringLiteral("%1 / %2").arg(QStringLiteral("--"), QStringLiteral("--")))),
      quotaBar_(new QProgressBar()),
      quotaArea_(new QWidget(this)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  emailBox_->setContentsMargins(0, 0, 0, 0);
  emailBox_->setStyleSheet(getStyleSheet("tray_email", false));
  emailBox_->setTextInteractionFlags(Qt::NoTextInteraction);
  emailBox_->viewport()->setCursor(Qt::ArrowCursor);
  emailBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  emailBox_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
  emailBox_->setReadOnly(true);
  // setEmail measures the address with this font, so the weight has to be set before the first
  // address arrives.
  QFont bold = emailBox_->font();
  bold.setWeight(QFont::Bold);
  emailBox_->setFont(bold);
  emailBox_->setFixedWidth(dpi.scaled(kBoxWidth));
  // Read-only text is no stop for the Tab key: the menu's entries come next.
  emailBox_->setFocusPolicy(Qt::NoFocus);

  quotaText_->setFixedSize(dpi.scaled(105), dpi.scaled(20));
  quotaBar_->setTextVisible(false);
  quotaBar_->setStyleSheet(getStyleSheet("tray_usage_blue", false));
  quotaBar_->setFixedSize(dpi.scaled(kBoxWidth), dpi.scaled(6));
  // The label and the bar were made without a parent; adding them to this layout hands them to
  // quotaArea_, which then owns them.
  auto* area = new QVBoxLayout(quotaArea_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(0);
  area->addSpacing(dpi.scaled(12));
  area->addWidget(quotaText_);
  area->addSpacing(dpi.scaled(4));
  area->addWidget(quotaBar_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(dpi.scaled(14), dpi.scaled(13), dpi.scaled(14), 0);
  layout->setSpacing(0);
  layout->addWidget(emailBox_);
  layout->addWidget(quotaArea_);

  connect(this, &QuotaInfoWidget::sigUpdateQuota, GlobalConnecter::getInstance(), &GlobalConnecter::sigUpdateQuota);
}

QuotaInfoWidget::~QuotaInfoWidget() = default;

// Works out the height from the width of the unbroken address instead of asking the document. At
// factor 1 an address 350 wide gives 355, and 355 / 172 is 2 further lines, so the box becomes 68
// high. An empty address leaves the single line of 28.
void QuotaInfoWidget::setEmail(QString const& email) {
  const double scale = DPIinfo::getInstance().getDPI();
  const int w = static_cast<int>(QFontMetrics(emailBox_->font()).horizontalAdvance(email) / scale + 5);
  // Escaped because the text is set as rich text, where a < in the address would otherwise begin a
  // tag.
  emailBox_->setText(lineHeightDiv(email.toHtmlEscaped()));
  emailBox_->setAccessibleName(email);
  const int lines = w / kBoxWidth;
  emailBox_->setFixedHeight(static_cast<int>((28 + 20 * lines) * scale));
}

void QuotaInfoWidget::updateQuota(quint64 quota, quint64 used) {
  // Bounded before the cast: more used than the total (a shrunk plan) must not overflow the conversion.
  const double ratio = quota == 0 ? 0.0 : static_cast<double>(used) * 100.0 / static_cast<double>(quota);
  // Any bound above 100 that fits an int would do, for the bar is cut to 100 next and red begins
  // at 95.
  const int percent = static_cast<int>(std::trunc(std::min(ratio, 1000.0)));
  quotaBar_->setMaximum(100);
  quotaBar_->setValue(std::min(percent, 100));
  std::pair<QString, QString> usedParts, totalParts;
  bytesToHumanReadable(used, usedParts, false);
  bytesToHumanReadable(quota, totalParts, false);
  QString usedText = usedParts.first + QLatin1Char(' ') + usedParts.second;
  const QString totalText = totalParts.first + QLatin1Char(' ') + totalParts.second;
  const bool red = percent >= kRedPercent;
  usedText =
      QStringLiteral("<div style=\"color: %1\">").arg(red ? QStringLiteral("#E64040") : QStringLiteral("#0A9CFF")) +
      usedText + QStringLiteral("</div>");
  quotaBar_->setStyleSheet(getStyleSheet(red ? "tray_usage_red" : "tray_usage_blue", false));
  // Both texts go in with one call, so a percent sign in the first cannot be taken for the
  // second's place.
  quotaText_->setText(QStringLiteral("%1 / %2").arg(usedText, totalText));
}

void QuotaInfoWidget::changeButtonDisplayForUserRole(bool visible) { quotaArea_->setVisible(visible); }

void QuotaInfoWidget::showEvent(QShowEvent* event) {
  emit sigUpdateQuota();
  QWidget::showEvent(event);
}

}  // namespace korvi::ui
