// An application-modal dialog that fetches one page with a plain GET and shows it; a network error, an
// error status or the time-out (10 seconds) sends it to fallbackOffline(), which does nothing here. GUI
// thread only; never throws.
#pragma once

#include <QtCore/QUrl>
#include <QtWidgets/QDialog>

#include <memory>

class HtmlTextBrowser;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class BrowserWindow : public QDialog {
  Q_OBJECT

 public:
  explicit BrowserWindow(QWidget* parent);
  ~BrowserWindow() override;

  // Loads `url`, or the last one again.
  void reload(QUrl const& url);
  void reload();
  void query();
  // Milliseconds a page may take; 10000 unless changed.
  void setQueryTimeout(int milliseconds) { timeout_ = milliseconds; }
  HtmlTextBrowser* browser() const { return browser_; }
  QUrl url() const { return url_; }

  // What to show when the page cannot be fetched.
  virtual void fallbackOffline();

 signals:
  // Aborts the requests in flight.
  void sigAbortRequest();

 private slots:
  void slotReceiveReply(QNetworkReply* reply);
  void slotQueryTimeout();

 private:
  QUrl url_;
  std::unique_ptr<QNetworkAccessManager> networkManager_;
  std::unique_ptr<QTimer> queryTimer_;
  HtmlTextBrowser* browser_;
  int timeout_ = 10000;
};
