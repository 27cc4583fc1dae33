// The password dialog of the secure-token page, in the look of the system's authentication prompt. Grant
// Access asks the daemon whether the logged-in user (USER) is a FileVault administrator, whose name is
// then filled in and locked; Allow sends "create_secure_token" and waits, disabled, for the daemon. The
// daemon's success is a reply without an error, which a failed handler also gives, so success is confirmed
// by asking for the secure token's status again before sigIsComplete(). A refused or unconfirmed attempt,
// and an exchange lost on the daemon link, leave an error text and the dialog usable again.
//
// The password leaves the field only inside the "create_secure_token" request, never in a log line or
// another text. Child of the page's shadow frame; GUI thread only; never throws.
#pragma once

#include <string>

#include <json/value.h>

#include <QtWidgets/QWidget>

class QEvent;
class QLabel;
class QLineEdit;
class QPaintEvent;
class QPushButton;
class TolvLabel;

namespace korvi::ui {

class SecureTokenAskWidget : public QWidget {
  Q_OBJECT

 public:
  explicit SecureTokenAskWidget(QWidget* parent);

  // The name shown and locked (not empty: skip the daemon's account checks) or an empty, editable field;
  // the password is cleared.
  void setUsername(const std::string& name);
  void createSecureToken(const std::string& username, const std::string& password);
  // The error text for a "create_secure_token" error code.
  void showErrorMessage(int code);

  bool skipCheck() const { return skipCheck_; }
  QLineEdit* usernameField() const { return username_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* allowButton() const { return allow_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* errorLabel() const;
  QLabel* usernameRing() const { return usernameRing_; }
  QLabel* passwordRing() const { return passwordRing_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void sigIsComplete();
  void sigQueryService(const QObject* sender, const Json::Value& request);

 public slots:
  void slotCancelButtonClicked();
  void slotInternalValidate();
  void slotQueryServiceDone(const QObject* sender, const Json::Value& reply);
  void slotTestUserPermission();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void handleFocusEvent(QWidget* field, QEvent* event, QWidget* ring);
  void onCreateSecureTokenReply(const Json::Value& reply);
  void onSecureTokenStatus(const Json::Value& reply);
  void onLinkFailed(const QObject* sender);
  void finishAttempt();

  bool skipCheck_ = false;
  // Between Allow and the daemon's verdict (the token's creation, then its confirmation).
  enum class Waiting { none, creation, confirmation } waiting_ = Waiting::none;
  QLabel* passwordRing_ = nullptr;
  QLabel* usernameRing_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* username_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* allow_ = nullptr;
  TolvLabel* error_ = nullptr;
};

}  // namespace korvi::ui
