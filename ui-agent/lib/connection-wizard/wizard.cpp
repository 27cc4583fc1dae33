/*
 * Builds the sign-in window: a stack holding a welcome page and a summary page, with sheets laid
 * over it for signing in, connecting and errors. The start button's click and the reviewed summary
 * leave through GlobalConnecter, so the window sends no request of its own. The two waiting sheets
 * are made on first use, kept in members and reused; showing one blocks in a nested event loop
 * until a hide call or a button ends it. An error sheet lives for a single call. Closing the
 * window quits the application.
 */
#include <korvi-ui/connection-wizard/wizard.h>

#include "page_units.h"

#include <korvi-ui/connection-wizard/summary_page.h>
#include <korvi-ui/dialogs/loading_frame.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <tolvmira-qt/accessibility/window_placement.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPalette>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

namespace korvi::ui {

namespace {

using wizard_units::load;
using wizard_units::scaled;
// The faint shade under every sheet of the wizard; it blocks input to the window.
const QColor kMaskColour(0, 0, 0, 20);

// A row indented by `indent` that ends in a stretch.
QHBoxLayout* indented(int indent, QWidget* widget) {
  // The layout has no parent yet; the caller must hand it to addLayout, which takes ownership.
  auto* layout = new QHBoxLayout();
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(scaled(indent));
  layout->addWidget(widget);
  layout->addStretch();
  return layout;
}

}  // namespace

WelcomePage::WelcomePage(QWidget* parent)
    : QWidget(parent),
      title_(new QLabel(load(StrTable::desc_welcome), this)),
      illustration_(new QLabel(this)),
      description_(new QLabel(this)),
      start_(new QPushButton(load(StrTable::btn_get_started), this)) {
  illustration_->setPixmap(getGlobalImage("wz_ill_backup_agent", ImageManager::Normal));
  illustration_->setFixedSize(scaled(640), scaled(200));
  title_->setStyleSheet(getStyleSheet("welcome_title", false));
  title_->setAlignment(Qt::AlignCenter);
  title_->setFixedSize(scaled(700), scaled(32));
  description_->setText(QStringLiteral("<div style=\"line-height:24px;\">") + load(StrTable::desc_welcome_intro) +
                        QStringLiteral("</div>"));
  description_->setWordWrap(true);
  description_->setStyleSheet(getStyleSheet("welcome_description", false));
  description_->setAlignment(Qt::AlignCenter);
  // 48 is room for two lines of the 24px line height set above, at scale 1.
  description_->setFixedSize(scaled(700), scaled(48));
  start_->setStyleSheet(getStyleSheet("korvi_button", false));
  start_->setFixedSize(scaled(125), scaled(36));
  start_->setAccessibleName(load(StrTable::btn_get_started));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(scaled(72));
  // The indents centre the rows in a window 900 wide: 130 + 640 + 130 here, 100 + 700 + 100 for
  // the texts, and 388 + 125 for the button, which leaves 387.
  layout->addLayout(indented(130, illustration_));
  layout->addSpacing(scaled(32));
  layout->addLayout(indented(100, title_));
  layout->addSpacing(scaled(12));
  layout->addLayout(indented(100, description_));
  layout->addSpacing(scaled(36));
  layout->addLayout(indented(388, start_));
  // The rows above take 468 of a height of 540, so the stretch gets 72, the same as the gap at the
  // top.
  layout->addStretch();

  connect(start_, &QPushButton::clicked, GlobalConnecter::getInstance(), &GlobalConnecter::sigGetAuthURL);
}

Wizard::Wizard(QWidget* parent)
    : QWidget(parent),
      pages_(new QStackedWidget(this)),
      welcome_(new WelcomePage(pages_)),
      summary_(new SummaryPage(pages_)) {
  // Naming the hints one by one leaves out the minimise and maximise buttons.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(load(StrTable::app_name));
  QPalette white = palette();
  white.setColor(QPalette::All, QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  pages_->setContentsMargins(0, 0, 0, 0);
  pages_->addWidget(welcome_);
  pages_->addWidget(summary_);
  pages_->setCurrentWidget(welcome_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(pages_);

  connect(summary_, &SummaryPage::sigReviewSummaryDone, this, &Wizard::slotReviewSummaryDone);
  connect(this, &Wizard::sigCreateDevice, GlobalConnecter::getInstance(), &GlobalConnecter::sigCreateDevice);
}

void Wizard::showWelcomePage() { pages_->setCurrentWidget(welcome_); }

// Refreshing comes last because the page may report itself done before refresh returns, as it does
// for a korvi account. That signal can lead straight to the connecting sheet, so the summary must
// already be the current page.
void Wizard::showSummaryPage() {
  pages_->setCurrentWidget(summary_);
  ServiceStatus status = 0;
  Json::Value content;
  ServiceStatusManager::getInstance().getServiceStatus(status, content);
  summary_->refresh(content);
}

void Wizard::showConnectingMsg() {
  if (connecting_ == nullptr) {
    connecting_ = new KorviLoadingFrame(this);
    connecting_->setText(load(StrTable::desc_wizard_connecting));
    connecting_->setIcon(scaledPixmap(getGlobalImage("icon_agent", ImageManager::Normal), 16, 16));
    // The mask is made along with the sheet and not per call, so repeated waits do not pile shade
    // upon shade.
    TolvMask::createMask(connecting_, this, kMaskColour);
  }
  // Blocks until hideConnectingMsg or setError quits the sheet, so a caller has to send its
  // request before coming here.
  connecting_->exec();
}

void Wizard::hideConnectingMsg() {
  // A reply may arrive when no sheet was ever shown; then there is nothing to end.
  if (connecting_ != nullptr) connecting_->quit();
}

// Returns the value of the button pressed, or 0 when hideAuthingMsg ended the wait.
int Wizard::showAuthingMsg() {
  if (authing_ == nullptr) {
    authing_ = new TolvMessageSheet(TolvMessageSheet::Information, this, true);
    authing_->setText(load(StrTable::title_wizard_sign_in), getStyleSheet("wizard_text_17px_1E2832", false));
    authing_->setInformativeText(load(StrTable::desc_wizard_sign_in),
                                 getStyleSheet("wizard_informative_text_15px_1E2832", false));
    if (QPushButton* ok = authing_->button(QMessageBox::Ok)) {
      ok->setStyleSheet(getStyleSheet("korvi_button_2", false));
      ok->setText(load(StrTable::btn_ok));
      ok->setFixedSize(scaled(100), scaled(32));
      ok->setAccessibleName(load(StrTable::btn_ok));
    }
    if (auto* box = qobject_cast<QVBoxLayout*>(authing_->layout())) {
      box->setContentsMargins(scaled(12), scaled(12), scaled(12), scaled(6));
    }
    // Last: the sheet fits its width to its texts whenever they are set.
    authing_->setFixedSize(scaled(480), scaled(184));
    TolvMask::createMask(authing_, this, kMaskColour);
  }
  return authing_->exec();
}

void Wizard::hideAuthingMsg() {
  if (authing_ != nullptr) authing_->quit();
}

// Often runs inside the connecting sheet's own wait. That sheet is quit first, so it is hidden
// while the error shows, but showConnectingMsg returns to its caller only after this function has
// returned.
void Wizard::setError(int code, const Json::Value& reply) {
  if (connecting_ != nullptr) connecting_->quit();
  auto* sheet =
      new TolvMessageSheet(TolvMessageSheet::Warning, StringHelper::fromProtocolError(code, reply), this, true);
  TolvMask::createMask(sheet, this, kMaskColour);
  sheet->exec();
  // The mask holds the sheet; both go, so that every error gets a fresh sheet and no shade is left behind.
  QWidget* holder = sheet->parentWidget();
  // Deleting the mask deletes the sheet as its child. The type is checked because a sheet without
  // a mask could have the wizard itself as parent, which must survive.
  if (qobject_cast<TolvMask*>(holder) != nullptr) {
    delete holder;
  } else {
    delete sheet;
  }
}

void Wizard::forceMaximizeAndRaise() { bringWindowToFront(this); }

void Wizard::slotReviewSummaryDone() {
  const QString site = summary_->getCurrentSite();
  const QString subscription = summary_->getSubscriptionID();
  const QString accountType = summary_->getAccountType();
  emit sigCreateDevice(site, subscription, accountType);
}

// Every key is accepted, so none travels on to a parent widget. A plain QWidget does not close on
// Escape, hence the explicit call, which goes through closeEvent.
void Wizard::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (event->key() == Qt::Key_Escape) close();
}

void Wizard::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Needed because other windows, or quit-on-last-window-closed being off, would keep the event
  // loop running. hide() does not come through here, so the wizard can be put away after setup
  // without ending the application.
  QCoreApplication::quit();
}

}  // namespace korvi::ui
