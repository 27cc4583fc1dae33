/*
 * Builds the content of the tray popup: a header with the activity and account buttons above a
 * stack of two panes, one for the last known state and one for a running task. Callers push data
 * in through the update methods; a status update also picks the pane on top, while new log records
 * go to both. Menu entries and queries go out through the shared GlobalConnecter, and the panes'
 * status signals are passed on as the menu's own. The settings window opens after a round trip:
 * its entry sends a query, and the matching reply fills and shows the window.
 */
#include <korvi-ui/tray/tray_menu.h>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/settings/settings_widget.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/tray/log_widget.h>
#include <korvi-ui/tray/quota_info_widget.h>
#include <korvi-ui/tray/tray_progress_widget.h>
#include <korvi-ui/tray/tray_status_widget.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QWidgetAction>

namespace korvi::ui {

namespace St = StrTable;

namespace {

constexpr int kKeptRecords = 100;
// The console needs exactly this role, the portal kPortalRole or higher: role 2 gets the portal
// alone, role 3 gets both.
constexpr BackupRole kConsoleRole = 3;
constexpr BackupRole kPortalRole = 2;

}  // namespace

// The account menu and the two windows have no parent, so the destructor has to dispose of them;
// the other widgets belong to this frame or to what they are added to. Members are initialised in
// declaration order, so accountMenu_ must be declared before the two actions that take it as
// parent.
TrayMenu::TrayMenu(QWidget* parent)
    : QFrame(parent),
      logo_(new QLabel(this)),
      title_(new QLabel(St::LoadStr(St::app_name), this)),
      logListButton_(new TolvIconButton(QStringLiteral("icn_list"))),
      // No picture: the button shows the account's initial.
      userButton_(new TolvIconButton(QPixmap())),
      statusPane_(new TrayStatusWidget()),
      progressPane_(new TrayProgressWidget()),
      pages_(new QStackedWidget(this)),
      accountMenu_(new QMenu()),
      accountBox_(new QuotaInfoWidget()),
      webConsoleAction_(new QAction(St::LoadStr(St::menu_web_console), accountMenu_)),
      restorePortalAction_(new QAction(St::LoadStr(St::menu_restore_portal), accountMenu_)),
      logWindow_(new LogWidget()),
      settingsWindow_(new SettingsWidget()) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  logo_->setPixmap(scaledPixmap(getGlobalImage("app_img", ImageManager::Normal), 32));
  title_->setStyleSheet(getStyleSheet("tray_title", false));
  logListButton_->setParent(this);
  logListButton_->setAccessibleName(St::LoadStr(St::title_activities));
  logListButton_->setToolTip(St::LoadStr(St::title_activities));
  userButton_->setParent(this);
  userButton_->setText(QStringLiteral("U"));
  userButton_->setStyleSheet(getStyleSheet("tray_user_icon", false));
  userButton_->setFixedSize(dpi.scaled(24), dpi.scaled(24));
  userButton_->setAccessibleName(St::LoadStr(St::desc_account));
  userButton_->setToolTip(St::LoadStr(St::desc_account));
  userButton_->setMenu(accountMenu_);
  userButton_->setPopupMode(QToolButton::InstantPopup);
  // The stack takes ownership of both panes. The first one added has index 0 and stays on top
  // until a running task is reported.
  pages_->addWidget(statusPane_);
  pages_->addWidget(progressPane_);
  pages_->setCurrentIndex(0);

  accountMenu_->setWindowFlags(accountMenu_->windowFlags() | Qt::Popup | Qt::NoDropShadowWindowHint);
  accountMenu_->setFixedWidth(dpi.scaled(200));
  accountMenu_->setContentsMargins(0, 0, 0, 0);
  accountMenu_->setObjectName(QStringLiteral("SettingMenu"));
  accountMenu_->setStyleSheet(getStyleSheet("tray_setting_menu", false));
  // The wrapping action takes ownership of the account box, which therefore goes away with the
  // menu.
  auto* boxEntry = new QWidgetAction(accountMenu_);
  boxEntry->setDefaultWidget(accountBox_);
  accountMenu_->addAction(boxEntry);
  accountMenu_->addSeparator();
  accountMenu_->addAction(webConsoleAction_);
  accountMenu_->addAction(restorePortalAction_);
  accountMenu_->addSeparator();
  QAction* settings = accountMenu_->addAction(St::LoadStr(St::act_settings));
  accountMenu_->addSeparator();
  QAction* help = accountMenu_->addAction(St::LoadStr(St::act_help));
  QAction* about = accountMenu_->addAction(St::LoadStr(St::act_about));
  QAction* logout = accountMenu_->addAction(St::LoadStr(St::act_tray_logout));
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  // These entries are wired signal to signal, so the menu keeps no state for them. Settings goes
  // through a slot instead, because its window needs data first.
  connect(webConsoleAction_, &QAction::triggered, hub, &GlobalConnecter::sigWebConsole);
  connect(restorePortalAction_, &QAction::triggered, hub, &GlobalConnecter::sigRestorePortal);
  connect(settings, &QAction::triggered, this, &TrayMenu::slotShowSettingsWindow);
  connect(help, &QAction::triggered, hub, &GlobalConnecter::sigOpenHelp);
  connect(about, &QAction::triggered, hub, &GlobalConnecter::sigShowAboutWindow);
  connect(logout, &QAction::triggered, hub, &GlobalConnecter::sigLogoutService);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  header->addWidget(logo_);
  header->addSpacing(dpi.scaled(8));
  header->addWidget(title_);
  header->addStretch();
  header->addWidget(logListButton_);
  header->addSpacing(dpi.scaled(12));
  header->addWidget(userButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(dpi.scaled(20), dpi.scaled(12), dpi.scaled(20), dpi.scaled(12));
  layout->setSpacing(0);
  layout->addLayout(header);
  layout->addSpacing(dpi.scaled(24));
  layout->addWidget(pages_);
  setTabOrder(logListButton_, userButton_);

  setObjectName(QStringLiteral("TrayMenu"));
  setStyleSheet(getStyleSheet("tray_menu", false));
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(0, 0, 0, 45));
  setGraphicsEffect(shadow);

  connect(logListButton_, &QToolButton::clicked, this, &TrayMenu::slotSeeAllClicked);
  connect(statusPane_, &TrayStatusWidget::sigTrayStatusChanged, this, &TrayMenu::sigTrayStatusChanged);
  connect(progressPane_, &TrayProgressWidget::sigTrayStatusChanged, this, &TrayMenu::sigTrayStatusChanged);
  // The answer comes back through a signal of the shared hub, hence the check of its action in
  // slotQueryServiceDone.
  connect(this, &TrayMenu::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &TrayMenu::slotQueryServiceDone);
}

TrayMenu::~TrayMenu() {
  // Deferred: the tray may be torn down from inside one of these windows' own event handlers.
  accountMenu_->deleteLater();  // with the account box it holds
  logWindow_->deleteLater();
  settingsWindow_->deleteLater();
}

void TrayMenu::changeButtonDisplayForUserRole(bool tolvAccount, bool authFork, BackupRole role) {
  bool console = false, portal = false;
  // authFork is tested first and hides both entries even for a tolvAccount or role 3. A
  // tolvAccount then gets both whatever its role; the role decides only for the rest.
  if (authFork) {
    console = portal = false;
  } else if (tolvAccount) {
    console = portal = true;
  } else {
    console = role == kConsoleRole;
    portal = role >= kPortalRole;
  }
  webConsoleAction_->setVisible(console);
  restorePortalAction_->setVisible(portal);
  accountBox_->changeButtonDisplayForUserRole(tolvAccount && !authFork);
}

void TrayMenu::updateStatus(Json::Value const& status) {
  // Only the pane brought to the top is updated; the other keeps its last content.
  pages_->setCurrentWidget(statusPane_);
  statusPane_->updateStatus(status);
}

void TrayMenu::updateRunningTaskStatus(ServiceStatus code, Json::Value const& status) {
  pages_->setCurrentWidget(progressPane_);
  progressPane_->updateStatus(code, status);
}

void TrayMenu::insertLogs(QList<LogData> const& records) {
  // With an empty batch logs_ may be empty as well, and last() below must not be called on an
  // empty list.
  if (records.isEmpty()) return;
  logs_.append(records);
  // The newest records are expected at the end. 150 records put into an empty list give mid(50),
  // which keeps the 51st to the 150th; at exactly 100, mid(0) keeps them all.
  if (logs_.size() >= kKeptRecords) logs_ = logs_.mid(logs_.size() - kKeptRecords);
  statusPane_->setLastLog(logs_.last());
  progressPane_->setLastLog(logs_.last());
}

void TrayMenu::updateUserInfo(QString const& /*name*/, QString const& email) {
  accountBox_->setEmail(email);
  // An empty address still reaches the account box, but the button keeps the initial it had.
  if (!email.isEmpty()) userButton_->setText(email.left(1).toUpper());
}

void TrayMenu::updateQuota(quint64 quota, quint64 used) { accountBox_->updateQuota(quota, used); }

void TrayMenu::clear() { logs_.clear(); }

bool TrayMenu::isClicked() const { return userButton_->isDown(); }

void TrayMenu::showLogWindow() {
  // The table is filled before the window appears. Raising and activating matter when the window
  // is already open behind others.
  logWindow_->showLog(logs_);
  logWindow_->show();
  logWindow_->raise();
  logWindow_->activateWindow();
}

void TrayMenu::slotSeeAllClicked() { showLogWindow(); }

void TrayMenu::updatePlan(QString const& plan) { settingsWindow_->updatePlan(plan); }

void TrayMenu::slotShowSettingsWindow() {
  Json::Value request(Json::objectValue);
  request["action"] = "get_bandwidth_control";
  emit sigQueryService(this, request);
}

void TrayMenu::slotQueryServiceDone(const QObject* /*sender*/, const Json::Value& reply) {
  // The order of these tests matters: looking up a key in a value that is no object, or asString()
  // on an array or object, is an error in jsoncpp. A missing key reads as null, which isString()
  // turns down.
  if (!reply.isObject() || !reply["action"].isString() || reply["action"].asString() != "get_bandwidth_control") return;
  const Json::Value server = reply["server_config"];
  // A server part that fails the check is skipped, so the window keeps what it had, whereas the
  // client part falls back to the defaults below. A part missing from the reply is null and takes
  // the same path.
  if (SettingsWidget::checkBandwidthConfigVaild(server)) settingsWindow_->handleServerBandwidthControl(server);
  const Json::Value client = reply["client_config"];
  if (SettingsWidget::checkBandwidthConfigVaild(client)) {
    settingsWindow_->handleClientBandwidthControl(client);
  } else {
    Json::Value defaults(Json::objectValue);
    defaults["bandwidth_type"] = 0;
    defaults["bandwidth_rate"] = 20;
    defaults["bandwidth_limit_range"] = true;
    defaults["bandwidth_start_time"] = "07:00";
    defaults["bandwidth_end_time"] = "23:00";
    settingsWindow_->handleClientBandwidthControl(defaults);
  }
  // Shown last, once both parts have been handed over, so the window does not open on old values.
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

}  // namespace korvi::ui
