// The four pages of the privilege wizard, in the wizard's order. Each names its sub-action, judges the
// daemon's reply and builds its instructions; see PrivilegeWidget for the common contract. The two pages
// whose pictures and steps differ by macOS version take its major number.
#pragma once

#include <korvi-ui-common/privilege-wizard/privilege_widget.h>

class BoxShadowWrapper;
class QPushButton;
class TolvButton;

namespace korvi::ui {

class SecureTokenAskWidget;

// The hidden backup user's secure token (Apple silicon). Complete with "arch" "intel" or "secure_token"
// true. No Continue button: Grant Access opens the password dialog over the page, whose success moves the
// chain on (forwarded as this page's sigIsComplete()).
class SecureTokenWidget : public PrivilegeWidget {
  Q_OBJECT

 public:
  explicit SecureTokenWidget(QWidget* parent);

  void checkComplete(const Json::Value& reply) override;
  QWidget* createScrollContent() override;

  TolvButton* grantButton() const { return grantButton_; }
  BoxShadowWrapper* shadowFrame() const { return shadowFrame_; }
  SecureTokenAskWidget* askWidget() const { return askWidget_; }

 private:
  TolvButton* grantButton_ = nullptr;
  BoxShadowWrapper* shadowFrame_ = nullptr;
  SecureTokenAskWidget* askWidget_ = nullptr;
};

// Full Disk Access for the daemon. Complete with "fda_status" true. Continue button.
class FullDiskAccessWidget : public PrivilegeWidget {
  Q_OBJECT

 public:
  FullDiskAccessWidget(int major, QWidget* parent);

  void checkComplete(const Json::Value& reply) override;
  QWidget* createScrollContent() override;

 private:
  int major_;
};

// The security policy that lets kernel extensions of other developers load (Apple silicon). Complete with
// "arch" "intel" or "3rd_party_kext_status" true. No Continue button: the change needs a restart into
// recovery, so the page offers Shut Down (sigShutdownButtonClicked()).
class SecureLevelWidget : public PrivilegeWidget {
  Q_OBJECT

 public:
  explicit SecureLevelWidget(QWidget* parent);

  void checkComplete(const Json::Value& reply) override;
  QWidget* createScrollContent() override;

  QPushButton* shutdownButton() const { return shutdownButton_; }

 signals:
  void sigShutdownButtonClicked();

 private:
  QPushButton* shutdownButton_ = nullptr;
};

// The user's approval of the kernel extension. While the daemon reports its extension preparation
// unfinished ("prepare_complete" not true) the page asks again a second later without a verdict; then it is
// complete when "bundle_loaded" is true. A Continue button before macOS 11 only.
class KernelExtensionWidget : public PrivilegeWidget {
  Q_OBJECT

 public:
  static constexpr int kPreparePollMs = 1000;

  KernelExtensionWidget(int major, QWidget* parent);

  void checkComplete(const Json::Value& reply) override;
  QWidget* createScrollContent() override;

 private:
  int major_;
};

}  // namespace korvi::ui
