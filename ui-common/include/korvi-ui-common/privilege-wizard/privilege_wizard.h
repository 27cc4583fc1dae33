// The desktop app's first window: it asks the daemon for the macOS version, then checks the permissions the
// daemon needs one after another (secure token, Full Disk Access, security policy, kernel extension) and
// shows the page of the first one missing. The chain stops at that page until its own check passes; a
// passed page is not asked again. sigIsComplete() tells that every permission is in place (the window may
// never have been shown); sigNotComplete() that a page was just shown.
//
// One per run of the app, made by the application controller on the GUI thread; requests and replies go
// through the hub (GlobalConnecter). The pages are its children. Never throws.
#pragma once

#include <optional>
#include <string>

#include <json/value.h>

#include <QtWidgets/QStackedWidget>

namespace korvi::ui {

class LinkRetry;

// The major version of a macOS version text ("10.15.7" → 10, "14" → 14, "13.4.1-x64-arm" → 13): the part
// before the first "." read as a decimal number (leading blanks skipped, an optional sign, what follows the
// digits ignored); nullopt without digits or when the number does not fit an int.
std::optional<int> majorVersionOf(const std::string& version);

class PrivilegeWizard : public QStackedWidget {
  Q_OBJECT

 public:
  // The empty window: title, close button only, white, 900 x 580 (scaled). Nothing is shown or asked.
  explicit PrivilegeWizard(QWidget* parent = nullptr);
  ~PrivilegeWizard() override;

  // Asks the daemon for the macOS version; the pages are built when it answers.
  void init();
  // Builds the four pages for the reply's "os_version" and starts the chain; an unreadable version logs an
  // error and builds nothing.
  void initWizard(const Json::Value& reply);
  // Brings the window to the front without maximising it (bringWindowToFront: one already active is only raised).
  void forceMaximizeAndRaise();

  const std::string& osVersion() const { return osVersion_; }

 signals:
  void sigCheckComplete();
  void sigIsComplete();
  void sigNotComplete();
  void sigQueryService(const QObject* sender, const Json::Value& request);

 public slots:
  void slotQueryServiceDone(const QObject* sender, const Json::Value& reply);
  void slotShowWidget(QWidget* page);
  // Closes the window and asks the system for its shut-down dialog.
  void slotShutdownButtonClicked();

 private:
  std::string osVersion_;
  LinkRetry* retry_;
};

}  // namespace korvi::ui
