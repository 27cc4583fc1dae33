/*
 * Asks the service about one permission, turns the reply into a verdict, and supplies the layouts
 * a page is built from. Requests leave through the shared GlobalConnecter and its replies reach
 * every page, so a reply is matched by sender and then by sub_action before checkComplete judges
 * it. A page that is found incomplete again, after its first answer, explains itself in a message
 * sheet. Lengths given to layouts and widgets mostly pass through scaled(), so that they follow
 * the screen's DPI.
 */
#include <korvi-ui-common/privilege-wizard/privilege_widget.h>

#include <QtGui/QColor>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <korvi-ui-common/privilege-wizard/link_retry.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/controls/tolv_vertical_scroll_area.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>

namespace korvi::ui {

namespace {

int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

}  // namespace

// Fills "%1", "%2" and so on, one value after another: "a %1 b %2" with {"red", "none"} gives "a
// red b none". Every occurrence of a marker is replaced, and a marker without a value stays in the
// text. Because "%1" also matches the start of "%10", texts must keep to single-digit markers.
QString withColours(const QString& text, const QStringList& values) {
  QString filled = text;
  for (qsizetype i = 0; i < values.size(); ++i) {
    filled.replace(QLatin1Char('%') + QString::number(i + 1), values[i]);
  }
  return filled;
}

QString scaledStyle(const char* styleSheet) {
  return DPIinfo::getInstance().getScaledStyleSheet(QString::fromUtf8(styleSheet));
}

// A retry calls slotCheckComplete, which reads subAction_ at that moment. Derived constructors set
// it only after this one has run, so no request may be sent from here.
PrivilegeWidget::PrivilegeWidget(QWidget* parent)
    : QWidget(parent), retry_(new LinkRetry(this, [this] { slotCheckComplete(); })) {
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(this, &PrivilegeWidget::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &PrivilegeWidget::slotQueryServiceDone);
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, retry_, &LinkRetry::failed);
}

PrivilegeWidget::~PrivilegeWidget() = default;

void PrivilegeWidget::slotCheckComplete() {
  Json::Value request;
  request["action"] = "get_privilege_status";
  request["sub_action"] = subAction_;
  // The page passes itself as sender, and the reply is recognised by that same pointer.
  retry_->sent();
  emit sigQueryService(this, request);
}

void PrivilegeWidget::slotQueryServiceDone(const QObject* sender, const Json::Value& reply) {
  // Pointer identity is the whole test; other pages' replies end here and do not touch answered_
  // or the retry.
  if (sender != this) return;
  // The link has worked even if the sub_action turns out to be another one, so the retry is told
  // before the content is looked at.
  retry_->answered();
  if (reply.isObject() && reply["sub_action"].isString() && reply["sub_action"].asString() == subAction_) {
    checkComplete(reply);
  }
  // After the verdict: a page found incomplete on its first answer is shown without the sheet.
  answered_ = true;
}

void PrivilegeWidget::slotShowSetupIncompleteMsg() {
  // On the first missing verdict checkComplete's signal arrives here while answered_ is still
  // false, so nothing opens; from the second reply on it is true and the sheet appears.
  if (!answered_) return;
  // Built on first need and kept as a child of the page, so later calls show the same sheet again.
  if (setupIncomplete_ == nullptr) {
    setupIncomplete_ = new TolvMessageSheet(TolvMessageSheet::Information, this, true);
    setupIncomplete_->setFixedSize(scaled(480), scaled(184));
    setupIncomplete_->setText(StrTable::LoadStr(StrTable::wizard_setup_incomplete),
                              getStyleSheet("wizard_text_17px_1E2832", false));
    setupIncomplete_->setInformativeText(StrTable::LoadStr(StrTable::wizard_setup_incomplete_desc),
                                         getStyleSheet("wizard_informative_text_15px_1E2832", false));
    if (QPushButton* ok = setupIncomplete_->button(QMessageBox::Ok)) {
      ok->setStyleSheet(getStyleSheet("korvi_button_2", false));
      ok->setText(StrTable::LoadStr(StrTable::btn_ok));
      ok->setFixedSize(scaled(100), scaled(32));
    }
    if (auto* box = qobject_cast<QVBoxLayout*>(setupIncomplete_->layout())) {
      box->setContentsMargins(scaled(12), scaled(12), scaled(12), scaled(6));
    }
    // The information icon is a picture only: a screen reader announces it with the message.
    for (QLabel* label : setupIncomplete_->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) label->setAccessibleName(StrTable::LoadStr(StrTable::wizard_setup_incomplete));
    }
    // Alpha 153 of 255 dims the page with black at 60 percent.
    TolvMask::createMask(setupIncomplete_, this, QColor(0, 0, 0, 153));
  }
  // Blocks in a nested event loop: checkComplete, and the reply handler that called it, return
  // only after the sheet is closed.
  setupIncomplete_->exec();
}

// The row has no parent until the caller adds it to a layout. Call this once per page, since each
// call adds another connection and the sheet would then run once for each.
QHBoxLayout* PrivilegeWidget::createButtonLayout() {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(scaled(24), scaled(14), scaled(24), scaled(14));
  row->addStretch();
  auto* button = new TolvButton(StrTable::LoadStr(StrTable::btn_continue), 1);
  button->setObjectName(QStringLiteral("continueButton"));
  connect(button, &QPushButton::clicked, this, &PrivilegeWidget::slotCheckComplete);
  row->addWidget(button);
  // When the page is built in its constructor, this connection precedes the wizard's own to the
  // same signal. Qt calls slots in connection order, so the sheet is closed before the wizard
  // hears of the verdict.
  connect(this, &PrivilegeWidget::sigNotComplete, this, &PrivilegeWidget::slotShowSetupIncompleteMsg);
  return row;
}

QHBoxLayout* PrivilegeWidget::createStepLayout(int number, QLabel* label) {
  auto* row = new QHBoxLayout();
  row->setSpacing(scaled(12));
  row->setContentsMargins(0, 0, 0, 0);
  row->setAlignment(Qt::AlignTop);
  auto* badge = new QLabel(QString::number(number));
  badge->setFixedSize(scaled(32), scaled(32));
  badge->setStyleSheet(getStyleSheet("privilege_wizard_setp_text", false));
  badge->setAlignment(Qt::AlignCenter);
  row->addWidget(badge);
  // With a null label the row holds the badge alone, and the caller sets its own contents beside
  // it.
  if (label != nullptr) {
    label->setStyleSheet(getStyleSheet("wizard_informative_text_15px_1E2832", false));
    label->setAlignment(Qt::AlignVCenter);
    row->addWidget(label);
  }
  return row;
}

TolvVerticalScrollArea* PrivilegeWidget::createScrollArea() {
  auto* area = new TolvVerticalScrollArea(this);
  area->setWidget(createScrollContent());
  area->setShadowSize(8);
  return area;
}

// Reaches createScrollContent, which the derived page implements, so it must be called from the
// derived constructor or later, not from this class's constructor. Without the button the page has
// no sheet either, because createButtonLayout connects both.
void PrivilegeWidget::buildPage(bool continueButton) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->setAlignment(Qt::AlignTop);
  page->addWidget(createScrollArea());
  if (continueButton) page->addLayout(createButtonLayout());
}

QWidget* PrivilegeWidget::createContentWithTitle(const QString& title, const QString& description) {
  auto* content = new QWidget();
  content->setStyleSheet(QStringLiteral("background-color: transparent"));
  // Callers cast content->layout() to QVBoxLayout to append below the description, so this type
  // must stay.
  auto* box = new QVBoxLayout(content);
  box->setSpacing(scaled(12));
  box->setContentsMargins(scaled(48), scaled(36), scaled(48), scaled(12));
  box->setAlignment(Qt::AlignTop);
  auto* titleLabel = new TolvLabel(title, content);
  titleLabel->setObjectName(QStringLiteral("title"));
  titleLabel->setStyleSheet(getStyleSheet("wizard_text_17px_1E2832", false));
  box->addWidget(titleLabel);
  auto* descriptionLabel = new TolvLabel(description, content);
  descriptionLabel->setObjectName(QStringLiteral("description"));
  descriptionLabel->setStyleSheet(getStyleSheet("wizard_informative_text_15px_1E2832", false));
  descriptionLabel->setWordWrap(true);
  box->addWidget(descriptionLabel);
  return content;
}

QHBoxLayout* PrivilegeWidget::createPictureStepsLayout(const QString& image, QLayout* steps) {
  auto* row = new QHBoxLayout();
  row->setSpacing(scaled(36));
  row->setContentsMargins(0, scaled(12), 0, 0);
  auto* picture = new QLabel();
  picture->setObjectName(QStringLiteral("picture"));
  // Keeps the image's name readable on the label, as a pixmap does not carry it.
  picture->setProperty("imageName", image);
  picture->setPixmap(scaledPixmap(getGlobalImage(image, ImageManager::Normal), 345, 300));
  picture->setFixedSize(scaled(345), scaled(300));
  row->addWidget(picture, 0, Qt::AlignTop);
  row->addLayout(steps);
  return row;
}

// The two-argument arg() fills both places in one pass, so a percent sign in the image folder's
// path is not taken for a marker.
QString PrivilegeWidget::unlockPaneText() {
  // Plain pixels: the icon's height in the rich text is not scaled.
  return StrTable::LoadStr(StrTable::wizard_click_to_unlock_preference_pane)
      .arg(ImageManager::getInstance().getImageFolder() + QStringLiteral("/Lock.png"), QStringLiteral("24"));
}

QVBoxLayout* PrivilegeWidget::createStepsColumn() {
  auto* steps = new QVBoxLayout();
  steps->setSpacing(scaled(18));
  steps->setContentsMargins(0, 0, 0, 0);
  steps->setAlignment(Qt::AlignTop);
  return steps;
}

}  // namespace korvi::ui
