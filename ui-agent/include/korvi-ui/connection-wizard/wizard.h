// The connection wizard: the window through which the user connects this Mac to the service, a welcome page
// with the sign-in button and the summary page (summary_page.h). It owns no protocol logic: the controller
// sends the daemon's requests and calls the operations below to switch pages and to show or close the modal
// sheets; the wizard reports the user's two decisions through the signal hub (the start button raises
// GlobalConnecter::sigGetAuthURL, the end of the review GlobalConnecter::sigCreateDevice).
//
// Each show...Msg() runs its sheet modally in a nested event loop and returns only when the sheet closes, by
// the user or by the matching hide...Msg() from a later event. Closing the window (its close button, Escape)
// ends the application's event loop.
//
// GUI thread only. The pages and the two kept sheets (with their masks) are the window's children. Nothing
// raises.
#pragma once

#include <json/value.h>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QPushButton;
class QStackedWidget;
class TolvMessageSheet;

namespace korvi::ui {

class KorviLoadingFrame;
class SummaryPage;

class WelcomePage : public QWidget {
  Q_OBJECT

 public:
  explicit WelcomePage(QWidget* parent);

  QPushButton* startButton() const { return start_; }

 private:
  QLabel* title_;
  QLabel* illustration_;
  QLabel* description_;
  QPushButton* start_;
};

class Wizard : public QWidget {
  Q_OBJECT

 public:
  explicit Wizard(QWidget* parent = nullptr);

  void showWelcomePage();
  // Shows the summary page filled from the status store's last status JSON (the "get_site_info" reply).
  void showSummaryPage();
  void showConnectingMsg();
  void hideConnectingMsg();
  // The sign-in sheet's result: QMessageBox::Ok when the user pressed OK, 0 when hideAuthingMsg() ended it.
  int showAuthingMsg();
  void hideAuthingMsg();
  // Closes the "connecting" sheet, then shows the wording of the daemon's error `code` (reply: the failed
  // request's reply) in a warning sheet of its own until the user dismisses it.
  void setError(int code, const Json::Value& reply);
  // Brings the window to the front without maximising it (bringWindowToFront: one already active is only raised).
  void forceMaximizeAndRaise();

  QStackedWidget* pages() const { return pages_; }
  WelcomePage* welcomePage() const { return welcome_; }
  SummaryPage* summaryPage() const { return summary_; }
  // Null until first shown.
  KorviLoadingFrame* connectingSheet() const { return connecting_; }
  TolvMessageSheet* signInSheet() const { return authing_; }

 signals:
  void sigCreateDevice(const QString& zid, const QString& sub_id, const QString& account_type);

 public slots:
  void slotReviewSummaryDone();

 protected:
  // Escape closes the window; every other key is taken without effect.
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  KorviLoadingFrame* connecting_ = nullptr;
  QStackedWidget* pages_;
  WelcomePage* welcome_;
  SummaryPage* summary_;
  TolvMessageSheet* authing_ = nullptr;
};

}  // namespace korvi::ui
