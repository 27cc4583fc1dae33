/*
 * Steers the application between the daemon, the tray and the windows. Requests are JSON objects
 * with an action; they go out through GlobalConnecter, and each reply comes back to one dispatcher
 * that picks a handler by that action. Sign-in runs as a chain: get_auth opens the browser, a
 * local message brings the token, then get_token, get_site_info and create_device follow, each
 * sent after the one before has succeeded. Status changes decide whether the welcome page or the
 * tray is in use. Several wizard calls block in nested event loops, so requests are sent and flags
 * set before them.
 */
#include <korvi-ui/controller/client_manager.h>

#include <algorithm>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QColor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <korvi-daemon/platform/address_opener.h>
#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-ui-common/privilege-wizard/privilege_wizard.h>
#include <korvi-ui/connection-wizard/wizard.h>
#include <korvi-ui/dialogs/about_window.h>
#include <korvi-ui/dialogs/update_status_dialog.h>
#include <korvi-ui/link/connection_reply.h>
#include <korvi-ui/link/get_status_worker.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_communicator.h>
#include <korvi-ui/link/service_ipc_server.h>
#include <korvi-ui/link/service_status_manager.h>
#include <korvi-ui/texts/json_member.h>
#include <korvi-ui/texts/log_data.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <korvi-ui/tray_icon/system_tray.h>
#include <tolvkit/log/log.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/show_message.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>

#include <relay.h>

// The format must be a string literal, since it is joined to the prefix at compile time.
// __VA_OPT__ adds the comma only when there are arguments.
#define CM_LOG(level, tag, fmt, ...)                                      \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "client_manager_debug", \
              "client-manager: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define CM_LOG_ERROR(fmt, ...) CM_LOG(::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define CM_LOG_INFO(fmt, ...) CM_LOG(::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define CM_LOG_DEBUG(fmt, ...) CM_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace korvi::ui {

namespace {

QString text(int id) { return StrTable::LoadStr(id); }

// The fraction is cut off, not rounded: 158 at a scale of 1.25 is 197.5 and becomes 197.
int scaled(int logical) { return static_cast<int>(logical * DPIinfo::getInstance().getDPI()); }

std::string styled(const Json::Value& value) { return Json::StyledWriter().write(value); }

// The daemon's error code, or 0 when the reply carries none that can be read.
int errorCode(const Json::Value& reply) {
  const Json::Value code = member(member(reply, "error"), "code");
  // With {"error": {"code": 17}} this gives 17; a code written as the string "17" is not integral
  // and gives 0.
  return code.isIntegral() ? static_cast<int>(code.asInt64()) : 0;
}

// isMember may only be asked of an object or null, so the type is tested first. The mere presence
// of the member counts, whatever its value.
bool hasError(const Json::Value& reply) { return reply.isObject() && reply.isMember("error"); }

// Addresses the daemon hands over reach the desktop's opener, which would also start other schemes' handlers
// (files, the app's own scheme); only web pages are wanted here.
bool isWebAddress(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

// Only `what` goes into the log on refusal, not the address itself.
void openWebAddress(const std::string& address, const char* what) {
  if (!isWebAddress(address)) {
    CM_LOG_ERROR("refused to open %s: not a web address\n", what);
    return;
  }
  Platform::openAddress(address);
}

// The message as it may be logged: in a scheme URL everything from "access_token" on shows as
// "access_token=***", so that no spelling of the URL that is taken (or refused) shows a token.
QString loggable(const QString& message) {
  const QString key = QStringLiteral("access_token");
  const qsizetype at = message.indexOf(key);
  // Messages of other kinds, and URLs without the key, are logged unchanged.
  if (!message.startsWith(QLatin1String(ClientManager::kSchemePrefix)) || at < 0) return message;
  return message.left(at) + key + QStringLiteral("=***");
}

}  // namespace

// The links to the hub are all made before a thread starts, so the first reply or message already
// finds its slot.
ClientManager::ClientManager() {
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(hub, &GlobalConnecter::sigShowAboutWindow, this, &ClientManager::slotShowAboutWindow);
  connect(hub, &GlobalConnecter::sigUpdateQuota, this, &ClientManager::slotUpdateQuota);
  connect(hub, &GlobalConnecter::sigGetConnectionInfo, this, &ClientManager::slotGetConnectionInfo);
  connect(hub, &GlobalConnecter::sigLogoutService, this, &ClientManager::slotLogoutService);
  connect(hub, &GlobalConnecter::sigExitApplication, this, &ClientManager::slotExitApplication);
  // One signal feeds another: what this class emits goes out on the hub, and the answer returns
  // through the two connections that follow.
  connect(this, &ClientManager::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &ClientManager::slotQueryServiceDone);
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, this, &ClientManager::slotQueryServiceFailed);
  connect(hub, &GlobalConnecter::sigRestorePortal, this, &ClientManager::slotRestorePortal);
  connect(hub, &GlobalConnecter::sigOpenHelp, this, &ClientManager::slotOpenHelp);
  connect(hub, &GlobalConnecter::sigWebConsole, this, &ClientManager::slotWebConsole);
  connect(hub, &GlobalConnecter::sigNotifyStatusChange, this, &ClientManager::slotHandleStatusChange);
  connect(hub, &GlobalConnecter::sigMessageReceived, this, &ClientManager::slotMessageReceived);
  connect(this, &ClientManager::sigShowMessage, hub, &GlobalConnecter::sigShowMessage);
  connect(hub, &GlobalConnecter::sigCreateDevice, this, &ClientManager::slotCreateDevice);
  connect(hub, &GlobalConnecter::sigGetAuthURL, this, &ClientManager::slotGetAuthURL);
  connect(hub, &GlobalConnecter::sigHandleNotifications, this, &ClientManager::slotHandleNotifications);
  connect(hub, &GlobalConnecter::sigTrayClickedWithoutConnection, this,
          &ClientManager::slotTrayClickedWithoutConnection);
  connect(hub, &GlobalConnecter::sigTrayClickedDuringSetup, this, &ClientManager::slotTrayClickedDuringSetup);

  linkThread_ = new QThread(this);
  // Made without a parent, because an object that has one cannot be moved to another thread. The
  // destructor therefore has to delete it.
  communicator_ = new ServiceCommunicator();
  communicator_->moveToThread(linkThread_);
  linkThread_->start();

  notificationServer_ = new ServiceIpcServer();
  // If init fails, the server is not started and the application goes on without it.
  if (notificationServer_->init()) notificationServer_->start();

  statusThread_ = new QThread(this);
  statusWorker_ = new GetStatusWorker();
  statusWorker_->moveToThread(statusThread_);
  // This only gets the thread going; polling itself begins with startPolling, once a connection is
  // known.
  statusThread_->start();

  makeWizard();
  about_ = new AboutWindowContainer();
  about_->hide();
}

// The windows go first, then the helpers one after the other. Each is told to stop, waited for and
// only then deleted, as its thread could still be using it.
ClientManager::~ClientManager() {
  delete wizard_;
  delete privilegeWizard_;
  delete about_;
  // Each thread may be blocked on a daemon that does not answer; the abort flags end those waits.
  notificationServer_->setAbort();
  notificationServer_->wait();
  delete notificationServer_;
  // The flag has to come before quit, which takes effect only when the thread is back in its event
  // loop, and a blocked call would keep it away from there.
  communicator_->setAbort();
  linkThread_->quit();
  linkThread_->wait();
  delete communicator_;
  statusWorker_->stop();
  statusThread_->quit();
  statusThread_->wait();
  delete statusWorker_;
  // May still be null if no connection reply ever came; deleting null does nothing.
  delete updateDialog_;
}

// Also called after a finished setup to get a fresh wizard. It overwrites wizard_, so the caller
// must have arranged the old one's deletion beforehand.
void ClientManager::makeWizard() {
  wizard_ = new Wizard();
  wizard_->setFixedSize(scaled(900), scaled(540));
  wizard_->hide();
}

// showLog is only remembered here. The log window opens with the next status outside the sign-in
// group, when there is something to show.
void ClientManager::startApplication(bool showLog) {
  CM_LOG_INFO("Application start with log %d\n", showLog ? 1 : 0);
  showLog_ = showLog;
  if (tray_ == nullptr) tray_ = new SystemTray(this);
  tray_->show();
}

bool ClientManager::polling() const { return statusWorker_->isRunning(); }

// Passes this object along as the sender, by which slotQueryServiceDone and slotQueryServiceFailed
// recognise their own requests.
void ClientManager::send(const Json::Value& request) { emit sigQueryService(this, request); }

void ClientManager::slotGetConnectionInfo() {
  Json::Value request;
  request["action"] = "get_connection_info";
  send(request);
}

void ClientManager::slotQueryServiceDone(const QObject* sender, const Json::Value& reply) {
  // The hub announces replies to everyone, so those to other senders' requests have to be skipped.
  if (sender != this) return;
  const std::string action = textMember(reply, "action");
  if (action == "get_connection_info") {
    handleConnectionInfo(reply);
  } else if (action == "logout") {
    // Nothing follows: the next status of the sign-in group shows the welcome page.
  } else if (action == "get_portal_link") {
    handlePortalLink(reply);
  } else if (action == "create_device") {
    handleCreateDevice(reply);
  } else if (action == "get_site_info") {
    handleSiteInfo(reply);
  } else if (action == "get_auth") {
    handleAuth(reply);
  } else if (action == "get_token") {
    // Replies to backup_now and update_tray_menu match no branch and are dropped.
    handleToken(reply);
  }
}

void ClientManager::startPolling() { statusWorker_->start(); }

void ClientManager::stopPolling() { statusWorker_->stop(); }

void ClientManager::showPopupAtIcon() {
  if (tray_ != nullptr) tray_->showAt(tray_->geometry().topLeft());
}

// Passes three gates in a fixed order: a running or failed service update, the privilege setup,
// and only then the connection. A gate that is not passed returns early, and a new
// get_connection_info starts again from the top.
void ClientManager::handleConnectionInfo(const Json::Value& reply) {
  if (updateDialog_ == nullptr) {
    updateDialog_ = new UpdateStatusDialog(nullptr);
    // Closing the dialog ends the application, but hide() does not emit finished, so the hide
    // further down lets it carry on.
    connect(updateDialog_, &QDialog::finished, qApp, &QCoreApplication::quit);
  }
  if (reply.isMember("update_status")) {
    // An update error is final and is not asked about again. Any other value counts as an update
    // in progress, and the question is repeated after retryDelay_.
    if (textMember(reply, "update_status") == "update_error") {
      updateDialog_->setText(text(StrTable::desc_update_service_fail));
      updateDialog_->hideOkButton(true);
      updateDialog_->setWindowFlags(updateDialog_->windowFlags() & ~Qt::WindowMinimizeButtonHint);
    } else {
      updateDialog_->setText(text(StrTable::desc_updating_service));
      updateDialog_->hideOkButton(false);
      updateDialog_->setWindowFlags(updateDialog_->windowFlags() | Qt::WindowMinimizeButtonHint);
      QTimer::singleShot(retryDelay_, this, &ClientManager::slotGetConnectionInfo);
    }
    // Needed in every round, since changing the window flags hides a window that was visible.
    updateDialog_->show();
    return;
  }
  updateDialog_->hide();

  if (!privilegePassed_) {
    if (privilegeWizard_ == nullptr) {
      privilegeWizard_ = new PrivilegeWizard();
      // Connected before init, so a result reported from there is not missed.
      connect(privilegeWizard_, &PrivilegeWizard::sigIsComplete, this, &ClientManager::slotPrivilegeWizardIsPass);
      connect(privilegeWizard_, &PrivilegeWizard::sigNotComplete, this, &ClientManager::slotPrivilegeWizardNotPass);
      privilegeWizard_->init();
    } else if (privilegeWizard_->count() == 0) {
      // Its version request failed and it built no page; without another it would stay empty for good.
      privilegeWizard_->init();
    }
    // The chain stops here for now; slotPrivilegeWizardIsPass asks for the connection again.
    return;
  }

  if (reply.isMember("connection")) {
    const Json::Value connection = member(reply, "connection");
    const ConnectionInfo info = connectionInfoFromReply(reply);
    ServiceStatusManager::getInstance().setConnectionInfo(info);
    if (tray_ != nullptr) tray_->setState(SystemTray::kConnected);
    // From now on the tray keeps the application alive, so closing its last window must not end
    // it.
    QApplication::setQuitOnLastWindowClosed(false);
    startPolling();
    if (tray_ != nullptr) {
      tray_->updateUserInfo(info.username, QString::fromStdString(textMember(connection, "email")));
      tray_->changeButtonDisplayForUserRole(info.is_tolv_account, info.is_auth_fork, info.backup_role);
    }
    // Valid once: handleCreateDevice sets it when the user agrees to a first backup, and it is
    // cleared so that later replies do not open the popup.
    if (showTray_) {
      showPopupAtIcon();
      showTray_ = false;
    }
  } else {
    if (tray_ != nullptr) tray_->setState(SystemTray::kNotConnected);
    wizard_->forceMaximizeAndRaise();
    wizard_->showWelcomePage();
  }
}

// The request and the flag come before the sheet because showAuthingMsg blocks. Its result is not
// used: pressing OK merely closes the sheet, and the flag stays set so that the token is still
// accepted.
void ClientManager::slotGetAuthURL() {
  Json::Value request;
  request["action"] = "get_auth";
  send(request);
  browserWait_.store(true);
  wizard_->showAuthingMsg();
}

void ClientManager::handleAuth(const Json::Value& reply) {
  if (hasError(reply)) {
    CM_LOG_ERROR("failed to get auth URL [%s]\n", styled(reply).c_str());
    // No token is expected any more. The waiting sheet is then hidden before the error sheet goes
    // up over the same window.
    browserWait_.store(false);
    wizard_->hideAuthingMsg();
    wizard_->setError(errorCode(reply), reply);
    wizard_->showWelcomePage();
    return;
  }
  openWebAddress(textMember(reply, "redirect_to"), "the sign-in page");
}

// On success the connecting sheet stays up, since the wait goes on with get_site_info;
// handleSiteInfo is what hides it.
void ClientManager::handleToken(const Json::Value& reply) {
  if (hasError(reply)) {
    CM_LOG_ERROR("failed to get token [%s]\n", styled(reply).c_str());
    wizard_->hideConnectingMsg();
    wizard_->setError(errorCode(reply), reply);
    wizard_->showWelcomePage();
    return;
  }
  Json::Value request;
  request["action"] = "get_site_info";
  send(request);
}

void ClientManager::handleSiteInfo(const Json::Value& reply) {
  wizard_->hideConnectingMsg();
  const Json::Value data = member(reply, "data");
  // An error counts only when no data came with it. If one region fails and another answers, the
  // reply holds both, and the summary is shown with what there is.
  if (hasError(reply) && (data.isNull() || data.empty())) {
    CM_LOG_ERROR("failed to get site info [%s]\n", styled(reply).c_str());
    wizard_->setError(errorCode(reply), reply);
    wizard_->showWelcomePage();
    return;
  }
  // Must come before showSummaryPage, which reads the reply back from the manager.
  ServiceStatusManager::getInstance().setServiceStatus(0x1002, reply);
  wizard_->showSummaryPage();
}

// Comes from the summary page by way of the hub; the wizard passes the chosen site as zid. The
// sheet is shown last, as it blocks until the reply is handled.
void ClientManager::slotCreateDevice(const QString& zid, const QString& subscriptionId, const QString& accountType) {
  Json::Value request;
  request["action"] = "create_device";
  request["zid"] = zid.toStdString();
  request["subscription_id"] = subscriptionId.toStdString();
  request["account_type"] = accountType.toStdString();
  send(request);
  wizard_->showConnectingMsg();
}

// Finishes the setup: asks about a first backup, hands over to the tray and replaces the wizard.
// On an error the user is back at the welcome page and nothing else changes.
void ClientManager::handleCreateDevice(const Json::Value& reply) {
  wizard_->hideConnectingMsg();
  if (hasError(reply)) {
    CM_LOG_ERROR("failed to create device [%s]\n", styled(reply).c_str());
    wizard_->setError(errorCode(reply), reply);
    wizard_->showWelcomePage();
    return;
  }
  // The wizard is about to be hidden, and without this the application could end together with its
  // last window.
  QApplication::setQuitOnLastWindowClosed(false);
  auto* question = new TolvMessageSheet(TolvMessageSheet::Question, wizard_, true);
  question->setFixedHeight(scaled(158));
  question->setMaximumWidth(scaled(480));
  TolvMask::createMask(question, wizard_, QColor(0, 0, 0, 20));
  question->setText(text(StrTable::desc_backup_confirm), QString());
  QPushButton* notNow = question->button(QMessageBox::Discard);
  QPushButton* ok = question->button(QMessageBox::Apply);
  // The sheet may lack a button; then only its styling is left out.
  if (notNow != nullptr) {
    notNow->setText(text(StrTable::btn_not_now));
    notNow->setStyleSheet(getStyleSheet("korvi_button_normal", false));
    notNow->setFixedSize(scaled(100), scaled(32));
  }
  if (ok != nullptr) {
    ok->setText(text(StrTable::btn_ok));
    ok->setStyleSheet(getStyleSheet("korvi_button_2", false));
    ok->setFixedSize(scaled(100), scaled(32));
  }
  // Only Apply starts a backup; any other way of ending the question goes on without one.
  if (question->exec() == QMessageBox::Apply) {
    showTray_ = true;
    Json::Value request;
    request["action"] = "backup_now";
    send(request);
  }
  question->close();
  question->deleteLater();
  wizard_->hide();
  // The reply is handled later from the event loop and fills in the user's name and role in the
  // tray.
  slotGetConnectionInfo();
  startPolling();
  if (tray_ != nullptr) tray_->setState(SystemTray::kConnected);
  showPopupAtIcon();
  // Deleted later and not at once, because this handler can be running inside a wait of that same
  // wizard, whose functions are still on the stack. It must also come before makeWizard, which
  // replaces the pointer.
  wizard_->deleteLater();
  makeWizard();
}

// The three menu entries differ only in the subaction; their replies all end up in
// handlePortalLink.
void ClientManager::sendPortalLink(const char* subaction) {
  Json::Value request;
  request["action"] = "get_portal_link";
  request["subaction"] = subaction;
  send(request);
}

void ClientManager::slotWebConsole() { sendPortalLink("web_console"); }
void ClientManager::slotRestorePortal() { sendPortalLink("restore_portal"); }
void ClientManager::slotOpenHelp() { sendPortalLink("help"); }

void ClientManager::handlePortalLink(const Json::Value& reply) {
  // A URL takes precedence, so an error is shown only when there is none.
  if (reply.isMember("url")) {
    openWebAddress(textMember(reply, "url"), "the portal link");
  } else if (hasError(reply)) {
    showWarningMsg(text(StrTable::app_name), StringHelper::fromProtocolError(errorCode(reply), Json::Value()), nullptr,
                   true);
  }
}

void ClientManager::slotUpdateQuota() {
  Json::Value request;
  request["action"] = "update_tray_menu";
  send(request);
}

void ClientManager::slotShowAboutWindow() {
  // The window is kept and reused; raising and activating it brings it forward when it was already
  // open behind others.
  about_->show();
  about_->raise();
  about_->activateWindow();
}

void ClientManager::slotLogoutService() {
  QMessageBox box;
  box.setWindowTitle(text(StrTable::app_name));
  box.setText(text(StrTable::desc_confirm_logout));
  box.setStyleSheet(getStyleSheet("component.confirm_message_box", false));
  QPushButton* cancel =
      box.addButton(ComponentStrings::getInstance().getString(QStringLiteral("cancel")), QMessageBox::RejectRole);
  cancel->setStyleSheet(getStyleSheet("component.cancel_button", false));
  QPushButton* apply =
      box.addButton(ComponentStrings::getInstance().getString(QStringLiteral("ok")), QMessageBox::ApplyRole);
  apply->setStyleSheet(getStyleSheet("component.apply_button", false));
  box.exec();
  // The buttons are custom ones, for which exec gives no standard value, so the clicked one is
  // compared. Escape or closing the box counts as cancelling.
  if (box.clickedButton() != apply) return;
  Json::Value request;
  request["action"] = "logout";
  send(request);
  // Switched at once, without waiting for the reply; the welcome page follows with the next
  // sign-in status.
  if (tray_ != nullptr) tray_->setState(SystemTray::kNotConnected);
}

// There is a single button, so the box only informs: however it is closed, the application quits.
void ClientManager::slotExitApplication() {
  if (tray_ != nullptr) tray_->setState(SystemTray::kUndecided);
  QMessageBox box;
  box.setWindowTitle(text(StrTable::app_name));
  box.setText(text(StrTable::desc_exit_app));
  box.setStyleSheet(getStyleSheet("component.info_message_box", false));
  QPushButton* ok =
      box.addButton(ComponentStrings::getInstance().getString(QStringLiteral("ok")), QMessageBox::AcceptRole);
  ok->setStyleSheet(getStyleSheet("component.apply_button", false));
  box.exec();
  QCoreApplication::quit();
}

void ClientManager::slotQueryServiceFailed(const QObject* sender) {
  // The manager's own requests and its status poller's; another window's failure is that window's.
  if (sender != this && sender != statusWorker_) return;
  // Stays so until slotHandleStatusChange enables the tray again.
  if (tray_ != nullptr) tray_->disableUserInput(true);
  if (polling()) {
    // Compared before counting, so a limit of 3 would let three failures pass and give up on the
    // fourth. No retry is scheduled here, as the poller asks again by itself.
    if (failures_ >= kPollingFailureLimit) return giveUp();
    ++failures_;
    return;
  }
  if (failures_ >= kStartFailureLimit) return giveUp();
  ++failures_;
  // Without the poller nobody else would ask again, so the retry is scheduled here.
  QTimer::singleShot(retryDelay_, this, &ClientManager::slotGetConnectionInfo);
}

void ClientManager::giveUp() {
  // Done first, so that failures arriving while the message is up do not lead here again and open
  // a second one.
  disconnect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed, this,
             &ClientManager::slotQueryServiceFailed);
  CM_LOG_ERROR("the service does not answer, quitting\n");
  showWarningMsg(text(StrTable::app_name), text(StrTable::err_query_service_failed), nullptr, true);
  QCoreApplication::quit();
}

void ClientManager::slotHandleStatusChange(ServiceStatus /*previous*/, ServiceStatus current,
                                           const Json::Value& status) {
  // The service has answered, so the failures counted in slotQueryServiceFailed start afresh.
  failures_ = 0;
  ServiceStatusManager& store = ServiceStatusManager::getInstance();
  // The top four bits name the group: 0x1001 and 0x1002 both give 0x1000, the sign-in group, while
  // 0x2001 would give 0x2000.
  if ((current & 0xF000) == 0x1000) {
    // Undoes the setting made on connecting: with the wizard as the main window, closing the last
    // window may end the application.
    QApplication::setQuitOnLastWindowClosed(true);
    stopPolling();
    store.clearConnectionInfo();
    // Otherwise the entries of the next connection would be held back whenever their ids are not
    // above the old one.
    store.setCurrentLogId(0);
    if (tray_ != nullptr) tray_->setState(SystemTray::kNotConnected);
    wizard_->showWelcomePage();
    wizard_->forceMaximizeAndRaise();
    return;
  }
  // Before startApplication there is no tray, and everything below serves it.
  if (tray_ == nullptr) return;
  tray_->setServiceStatus(current, status);
  tray_->disableUserInput(false);
  ConnectionInfo info;
  // 0 means that connection details are stored; without them the buttons stay as they are.
  if (store.getConnectionInfo(info) == 0) {
    tray_->changeButtonDisplayForUserRole(info.is_tolv_account, info.is_auth_fork, info.backup_role);
  }
  const Json::Value billing = member(status, "billing");
  if (billing.isObject()) tray_->updateQuotaAndPlan(billing);
  const Json::Value logs = member(status, "logs");
  if (logs.isArray() && !logs.empty()) {
    const uint64_t current_id = store.getCurrentLogId();
    QList<LogData> fresh;
    for (const Json::Value& element : logs) {
      const Json::Value id = member(element, "id");
      // Drops what was already shown. With a current id of 40 and entries 43, 38 and 41, the
      // entries 43 and 41 remain.
      if (!id.isIntegral() || id.asUInt64() <= current_id) continue;
      LogData log;
      log.id = id.asUInt64();
      const Json::Value time = member(element, "time");
      log.time = time.isIntegral() ? time.asUInt64() : 0;
      log.type = static_cast<int32_t>(integerMember(element, "type").value_or(0));
      log.body = member(element, "body");
      fresh.push_back(log);
    }
    if (!fresh.isEmpty()) {
      // Sorted by rising id, the last entry is the newest, so 41 and 43 make 43 the new current
      // id. The tray receives the oldest first.
      std::sort(fresh.begin(), fresh.end(), [](const LogData& a, const LogData& b) { return a.id < b.id; });
      store.setCurrentLogId(fresh.back().id);
      tray_->insertLogs(fresh);
    }
  }
  // Comes after the entries are inserted, so the window opens with them in place; the request is
  // then used up.
  if (showLog_) {
    tray_->showLogWindow();
    showLog_ = false;
  }
}

void ClientManager::slotMessageReceived(const QString& message) {
  CM_LOG_INFO("Got message from local peer: %s (%p)\n", loggable(message).toStdString().c_str(),
              static_cast<void*>(this));
  if (message == QLatin1String("open")) {
    ConnectionInfo info;
    // Without a stored connection the message has no visible effect.
    if (ServiceStatusManager::getInstance().getConnectionInfo(info) == 0) showPopupAtIcon();
    return;
  }
  if (message == QLatin1String("open_log")) {
    // Only noted down; the log window opens with the next status change.
    showLog_ = true;
    return;
  }
  if (!message.startsWith(QLatin1String(kSchemePrefix))) return;
  // A URL ending in "?access_token=abc" splits at '?' into two parts, and the second at '=' into
  // the key and "abc". A second '?' with text after it, or another '=', gives a different count
  // and is refused.
  const QStringList parts = message.split(QLatin1Char('?'), Qt::SkipEmptyParts);
  const QStringList pair = parts.size() == 2 ? parts[1].split(QLatin1Char('='), Qt::KeepEmptyParts) : QStringList();
  if (pair.size() != 2) {
    CM_LOG_ERROR("Message content is wrong: %s\n", loggable(message).toStdString().c_str());
    return;
  }
  const std::string key = pair[0].toStdString();
  if (key == "access_token") {
    // Reads and clears the flag in one step, so each sign-in begun in slotGetAuthURL takes one
    // token; a token that nobody waits for is ignored.
    if (!browserWait_.exchange(false)) return;
    Json::Value request;
    request["action"] = "get_token";
    request["token"] = pair[1].toStdString();
    send(request);
    // The sign-in sheet has to go before the connecting sheet comes. The latter blocks, so it is
    // the last call, after the request has been sent.
    wizard_->hideAuthingMsg();
    wizard_->forceMaximizeAndRaise();
    wizard_->showConnectingMsg();
  } else if (key == "open_log") {
    showLog_ = true;
  }
}

void ClientManager::slotHandleNotifications(const Json::Value& request) { handleNotificationBinary(request, {}); }

void ClientManager::handleNotificationBinary(const Json::Value& request, const QString& /*notifierPath*/) {
  // Works on a copy, as the caller's request is const and may need a member added.
  Json::Value withSite = request;
  // The app takes a request without a site path; the notifier then gets an empty one.
  if (withSite.isObject() && !withSite.isMember("site_path")) withSite["site_path"] = "";
  std::vector<std::string> args;
  // Fails when the request cannot be turned into arguments; then no notifier is started.
  if (!relay::notifierArguments(withSite, args)) {
    CM_LOG_ERROR("format invalid\n");
    return;
  }
  CM_LOG_DEBUG("mac open_cmd: %s\n", relay::commandLine(kNotifierBundle, args).c_str());
  Platform::launchApplication(kNotifierBundle, args);
}

// Puts the notifications into the tray instead of starting a notifier; without a tray they are
// dropped.
void ClientManager::handleNotificationWin7(const Json::Value& request) {
  if (tray_ != nullptr) tray_->insertNotifications(member(request, "notifications"));
}

void ClientManager::slotTrayClickedWithoutConnection() {
  // Brings the wizard forward on whatever page it is, so a setup under way is not reset.
  if (wizard_ != nullptr) wizard_->forceMaximizeAndRaise();
}

void ClientManager::slotTrayClickedDuringSetup() {
  // Null until the first connection reply that gets past the update check, so an early click does
  // nothing.
  if (privilegeWizard_ != nullptr) privilegeWizard_->forceMaximizeAndRaise();
}

void ClientManager::slotPrivilegeWizardIsPass() {
  // Set before asking again, so that the coming reply gets past the privilege gate in
  // handleConnectionInfo.
  privilegePassed_ = true;
  if (privilegeWizard_ != nullptr) privilegeWizard_->hide();
  slotGetConnectionInfo();
}

// Leaves privilegePassed_ untouched, so until the setup has passed, connection replies still stop
// at that gate.
void ClientManager::slotPrivilegeWizardNotPass() {
  if (tray_ != nullptr) tray_->setState(SystemTray::kSetupIncomplete);
}

}  // namespace korvi::ui
