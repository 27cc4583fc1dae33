/*
 * Shows a page fetched from a URL in an application-modal dialog. A reload sends the request and
 * starts a single-shot timer; success, network error and time-out all arrive in slotReceiveReply,
 * which shows the text or calls fallbackOffline, the step a derived window replaces.
 */
#include <tolvmira-qt/browser/browser_window.h>
#include <tolvmira-qt/browser/html_text_browser.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtWidgets/QVBoxLayout>

BrowserWindow::BrowserWindow(QWidget* parent)
    : QDialog(parent),
      networkManager_(std::make_unique<QNetworkAccessManager>()),
      queryTimer_(std::make_unique<QTimer>()),
      browser_(new HtmlTextBrowser(this)) {
  browser_->setOpenExternalLinks(true);
  connect(networkManager_.get(), &QNetworkAccessManager::finished, this, &BrowserWindow::slotReceiveReply);
  queryTimer_->setSingleShot(true);
  connect(queryTimer_.get(), &QTimer::timeout, this, &BrowserWindow::slotQueryTimeout);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(browser_);
  setWindowModality(Qt::ApplicationModal);
  setStyleSheet(getStyleSheet("component.scrollbar", false));
}

BrowserWindow::~BrowserWindow() {
  // Replies still in flight end here, and must not reach this half-destroyed window.
  disconnect(networkManager_.get(), nullptr, this, nullptr);
}

void BrowserWindow::reload(QUrl const& url) {
  url_ = url;
  reload();
}

void BrowserWindow::reload() {
  queryTimer_->stop();
  queryTimer_->setInterval(0);
  query();
}

void BrowserWindow::query() {
  queryTimer_->start(timeout_);
  QNetworkReply* reply = networkManager_->get(QNetworkRequest(url_));
  // An aborted reply still finishes, with an error, so a time-out takes the same way to the
  // fallback as a failed request.
  connect(this, &BrowserWindow::sigAbortRequest, reply, &QNetworkReply::abort);
}

void BrowserWindow::fallbackOffline() {}

void BrowserWindow::slotQueryTimeout() { emit sigAbortRequest(); }

void BrowserWindow::slotReceiveReply(QNetworkReply* reply) {
  queryTimer_->stop();
  // The reply is still in use by the signal that led here, so its deletion waits for the event
  // loop.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    fallbackOffline();
    return;
  }
  browser_->setText(QString::fromUtf8(reply->readAll()));
}
