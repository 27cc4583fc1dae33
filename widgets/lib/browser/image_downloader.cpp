/*
 * Fetches one URL into one file and signals the end, with 0 if the reply had no network error and
 * -1 otherwise. The file is opened only after a successful reply, so a failed one leaves it alone.
 */
#include <tolvmira-qt/browser/image_downloader.h>

#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

ImageDownloader::ImageDownloader(QString const& filePath, QString const& url, QObject* parent)
    : QObject(parent), filePath_(filePath), url_(url) {}

ImageDownloader::~ImageDownloader() {
  // The manager is created without a parent, so it has to be released here.
  if (networkManager_ != nullptr) networkManager_->deleteLater();
}

void ImageDownloader::start() {
  networkManager_ = new QNetworkAccessManager;
  connect(networkManager_, &QNetworkAccessManager::finished, this, &ImageDownloader::slotFinishDownload);
  networkManager_->get(QNetworkRequest(QUrl(url_, QUrl::TolerantMode)));
}

void ImageDownloader::slotFinishDownload(QNetworkReply* reply) {
  reply->deleteLater();
  const bool failed = reply->error() != QNetworkReply::NoError;
  if (!failed) {
    QFile file(filePath_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      file.write(reply->readAll());
      file.close();
    }
  }
  result_ = failed ? -1 : 0;
  finished_ = true;
  emit sigDownloadFinish(url_, result_);
}
