// One image of a help page, fetched over HTTP into a local file. Ends with exactly one sigDownloadFinish;
// the file is written only when the download succeeded. GUI thread only; never throws.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class QNetworkAccessManager;
class QNetworkReply;

class ImageDownloader : public QObject {
  Q_OBJECT

 public:
  ImageDownloader(QString const& filePath, QString const& url, QObject* parent);
  ~ImageDownloader() override;

  // Sends the request (the address read leniently); call once.
  void start();
  bool isFinished() const { return finished_; }
  // 0 on success, -1 for a network error; valid once finished.
  int result() const { return result_; }

 signals:
  void sigDownloadFinish(QString url, int res);

 private slots:
  void slotFinishDownload(QNetworkReply* reply);

 private:
  QString filePath_;
  QString url_;
  QNetworkAccessManager* networkManager_ = nullptr;
  bool finished_ = false;
  int result_ = 0;
};
