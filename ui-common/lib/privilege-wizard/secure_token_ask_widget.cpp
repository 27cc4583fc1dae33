#include <korvi-ui-common/privilege-wizard/secure_token_ask_widget.h>

#include <cstdlib>

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>

#include <korvi-ui-common/privilege-wizard/privilege_widget.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>

namespace korvi::ui {

namespace {

// What the daemon answers for a refused name, a non-administrator and an account without a token.
constexpr int kNoSuchUser = -1;
constexpr int kNotAdministrator = -2;
constexpr int kNoToken = -3;
// Any other failure, also a creation the token's status does not confirm: the password is the likely cause.
constexpr int kOtherFailure = -4;

constexpr const char* kFieldStyle =
    "QLineEdit { font-size: 11px; color: #D9000000; border: 1px solid #0D000000; background: #F2F2F2; "
    "padding: 3px 6px 3px 6px; border-radius: 6px; } QLineEdit[text=\"\"] { color: #4D000000; }";
constexpr const char* kAllowStyle =
    "QPushButton { padding: 6px 14px 6px 14px; border: none; border-radius: 6px; font-size: 13px; line-height: 16px; "
    "color: white; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #FF007AFF, stop:1 #FF2B90FF); } "
    "QPushButton:disabled { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #80007AFF, stop:1 #954AA0FF); }";
constexpr const char* kCancelStyle =
    "QPushButton { padding: 6px 14px 6px 14px; border: none; border-radius: 6px; font-size: 13px; line-height: 16px; "
    "color: #D8000000; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #1A000000, stop:1 #40ABABAB); }";
constexpr const char* kRingStyle = "border: 3px solid #803A6CD9; border-radius: 6px;";
constexpr const char* kTitleStyle = "font-size: 13px; line-height: 16px; font-weight: bold; color: #4D4D4D;";
constexpr const char* kTextStyle = "font-size: 11px; line-height: 14px; font-weight: regular; color: #4D4D4D;";
constexpr const char* kErrorStyle = "font-size: 11px; line-height: 14px; font-weight: regular; color: #D43838;";
constexpr int kRingWidth = 3;

QLineEdit* newField(const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setPlaceholderText(placeholder);
  field->setAccessibleName(placeholder);
  field->setStyleSheet(scaledStyle(kFieldStyle));
  // The empty-text colour is a property rule, which Qt applies only when the field is polished again.
  QObject::connect(field, &QLineEdit::textChanged, field, [field] {
    field->style()->unpolish(field);
    field->style()->polish(field);
  });
  return field;
}

QLabel* newRing(QWidget* parent) {
  auto* ring = new QLabel(parent);
  ring->setAttribute(Qt::WA_TransparentForMouseEvents);
  ring->setStyleSheet(QLatin1String(kRingStyle));
  ring->hide();
  return ring;
}

}  // namespace

SecureTokenAskWidget::SecureTokenAskWidget(QWidget* parent) : QWidget(parent) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
  setAttribute(Qt::WA_TranslucentBackground);
  QPalette background = palette();
  background.setColor(QPalette::Window, QColor(QStringLiteral("#F6F6F6")));
  setPalette(background);
  const DPIinfo& dpi = DPIinfo::getInstance();
  setFixedWidth(dpi.scaled(250));

  auto* box = new QVBoxLayout(this);
  box->setSpacing(0);
  box->setContentsMargins(dpi.scaled(20), dpi.scaled(20), dpi.scaled(20), dpi.scaled(16));
  box->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  auto* icon = new QLabel(this);
  icon->setPixmap(scaledPixmap(getGlobalImage("Fake_Native_Dialog_Icon", ImageManager::Normal), 64));
  icon->setFixedHeight(dpi.scaled(64));
  icon->setAlignment(Qt::AlignCenter);
  icon->setAccessibleName(StrTable::LoadStr(StrTable::app_name));
  box->addWidget(icon);
  box->addSpacing(30);
  auto* title = new TolvLabel(StrTable::LoadStr(StrTable::set_secure_token_title), this);
  title->setStyleSheet(scaledStyle(kTitleStyle));
  title->setWordWrap(true);
  title->setAlignment(Qt::AlignCenter);
  box->addWidget(title);
  box->addSpacing(8);
  auto* description = new TolvLabel(StrTable::LoadStr(StrTable::set_secure_token_desc), this);
  description->setStyleSheet(scaledStyle(kTextStyle));
  description->setWordWrap(true);
  description->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
  box->addWidget(description);
  box->addSpacing(16);
  username_ = newField(StrTable::LoadStr(StrTable::user_name_placeholder), this);
  box->addWidget(username_);
  box->addSpacing(10);
  password_ = newField(StrTable::LoadStr(StrTable::password_placeholder), this);
  password_->setEchoMode(QLineEdit::Password);
  box->addWidget(password_);
  box->addSpacing(10);
  error_ = new TolvLabel(QString(), this);
  error_->setStyleSheet(scaledStyle(kErrorStyle));
  box->addWidget(error_);
  box->addSpacing(10);
  allow_ = new QPushButton(StrTable::LoadStr(StrTable::btn_verify), this);
  allow_->setStyleSheet(scaledStyle(kAllowStyle));
  box->addWidget(allow_);
  box->addSpacing(6);
  cancel_ = new QPushButton(StrTable::LoadStr(StrTable::btn_cancel), this);
  cancel_->setStyleSheet(scaledStyle(kCancelStyle));
  box->addWidget(cancel_);

  passwordRing_ = newRing(this);
  usernameRing_ = newRing(this);
  username_->installEventFilter(this);
  password_->installEventFilter(this);
  installEventFilter(this);
  connect(allow_, &QPushButton::clicked, this, &SecureTokenAskWidget::slotInternalValidate);
  connect(cancel_, &QPushButton::clicked, this, &SecureTokenAskWidget::slotCancelButtonClicked);
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(this, &SecureTokenAskWidget::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &SecureTokenAskWidget::slotQueryServiceDone);
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, this, &SecureTokenAskWidget::onLinkFailed);
}

QLabel* SecureTokenAskWidget::errorLabel() const { return error_; }

void SecureTokenAskWidget::setUsername(const std::string& name) {
  skipCheck_ = !name.empty();
  username_->setText(QString::fromStdString(name));
  username_->setEnabled(name.empty());
  password_->clear();
}

void SecureTokenAskWidget::createSecureToken(const std::string& username, const std::string& password) {
  Json::Value request;
  request["action"] = "create_secure_token";
  request["username"] = username;
  request["password"] = password;
  request["skip_check"] = skipCheck_;
  emit sigQueryService(this, request);
}

void SecureTokenAskWidget::showErrorMessage(int code) {
  switch (code) {
    case kNoSuchUser: error_->setText(StrTable::LoadStr(StrTable::nonexistent_username_hint)); break;
    case kNotAdministrator: error_->setText(StrTable::LoadStr(StrTable::err_user_not_admin)); break;
    case kNoToken: error_->setText(StrTable::LoadStr(StrTable::err_user_no_token)); break;
    default:
      error_->setText(StrTable::LoadStr(StrTable::incorrect_password_hint));
      password_->selectAll();
      break;
  }
}

void SecureTokenAskWidget::slotTestUserPermission() {
  const char* user = std::getenv("USER");
  Json::Value request;
  request["action"] = "test_user_permission";
  request["login_user"] = user != nullptr ? user : "";
  emit sigQueryService(this, request);
}

void SecureTokenAskWidget::slotInternalValidate() {
  if (username_->text().isEmpty()) {
    error_->setText(StrTable::LoadStr(StrTable::nonexistent_username_hint));
    return;
  }
  error_->clear();
  setEnabled(false);
  waiting_ = Waiting::creation;
  createSecureToken(username_->text().toStdString(), password_->text().toStdString());
}

void SecureTokenAskWidget::slotCancelButtonClicked() {
  if (parentWidget() != nullptr) parentWidget()->hide();
  error_->clear();
}

void SecureTokenAskWidget::slotQueryServiceDone(const QObject* sender, const Json::Value& reply) {
  if (sender != this || !reply.isObject()) return;
  const std::string action = reply["action"].isString() ? reply["action"].asString() : std::string();
  if (action == "test_user_permission") {
    const bool fileVaultAdministrator = reply["file_vault"].asBool() && reply["admin_user"].asBool();
    setUsername(fileVaultAdministrator && reply["login_user"].isString() ? reply["login_user"].asString()
                                                                         : std::string());
    if (parentWidget() != nullptr) {
      parentWidget()->show();
      parentWidget()->raise();
    }
  } else if (action == "create_secure_token" && waiting_ == Waiting::creation) {
    onCreateSecureTokenReply(reply);
  } else if (action == "get_privilege_status" && waiting_ == Waiting::confirmation && reply["sub_action"].isString() &&
             reply["sub_action"].asString() == "get_secure_token_status") {
    onSecureTokenStatus(reply);
  }
}

void SecureTokenAskWidget::onCreateSecureTokenReply(const Json::Value& reply) {
  const Json::Value& code = reply["error_code"];
  const int error = code.isNull() ? 0 : (code.isInt() ? code.asInt() : kOtherFailure);
  if (error != 0 || reply.isMember("error")) {
    showErrorMessage(error != 0 ? error : kOtherFailure);
    finishAttempt();
    return;
  }
  // The daemon's success carries nothing, and neither does a handler that failed before it answered: only
  // the token itself tells.
  waiting_ = Waiting::confirmation;
  Json::Value request;
  request["action"] = "get_privilege_status";
  request["sub_action"] = "get_secure_token_status";
  emit sigQueryService(this, request);
}

void SecureTokenAskWidget::onSecureTokenStatus(const Json::Value& reply) {
  const bool intel = reply["arch"].isString() && reply["arch"].asString() == "intel";
  if (intel || (reply["secure_token"].isBool() && reply["secure_token"].asBool())) {
    finishAttempt();
    emit sigIsComplete();
    return;
  }
  showErrorMessage(kOtherFailure);
  finishAttempt();
}

void SecureTokenAskWidget::onLinkFailed(const QObject* sender) {
  if (sender != this || waiting_ == Waiting::none) return;
  error_->setText(StrTable::LoadStr(StrTable::err_operation_timedout));
  finishAttempt();
}

void SecureTokenAskWidget::finishAttempt() {
  waiting_ = Waiting::none;
  setEnabled(true);
}

bool SecureTokenAskWidget::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == username_ || watched == password_ || watched == this)) {
    // A field leaves Return to its parent, which is watched too: click() (not the bare signal) lets the
    // disabled dialog ignore the second delivery instead of sending the request twice.
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      allow_->click();
    } else if (key == Qt::Key_Escape) {
      cancel_->click();
    }
  } else if (watched == password_) {
    handleFocusEvent(password_, event, passwordRing_);
  } else if (watched == username_) {
    handleFocusEvent(username_, event, usernameRing_);
  }
  return QWidget::eventFilter(watched, event);
}

void SecureTokenAskWidget::handleFocusEvent(QWidget* field, QEvent* event, QWidget* ring) {
  if (event->type() == QEvent::FocusIn) {
    ring->show();
  } else if (event->type() == QEvent::FocusOut) {
    ring->hide();
  }
  if (field->isVisible()) {
    ring->setGeometry(field->x() - kRingWidth, field->y() - kRingWidth, field->width() + 2 * kRingWidth,
                      field->height() + 2 * kRingWidth);
  }
}

void SecureTokenAskWidget::paintEvent(QPaintEvent* /*event*/) {
  if (!windowFlags().testFlag(Qt::FramelessWindowHint) && !testAttribute(Qt::WA_TranslucentBackground)) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (testAttribute(Qt::WA_StyleSheetTarget)) {
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    return;
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette().brush(backgroundRole()));
  painter.drawRoundedRect(rect(), 10, 10);
}

}  // namespace korvi::ui
