// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of the widgets that fetch pages: it
// answers GET requests by path from a table (404 for other paths), records every request target, and can
// hold requests unanswered until released. Each answer closes its connection. Runs on the thread's event
// loop (GUI thread in the widget tests); never throws.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QTcpServer>

#include <vector>

class QTcpSocket;

namespace tolvmira::testing {

class LocalHttpServer : public QObject {
 public:
  LocalHttpServer();

  bool isListening() const { return server_.isListening(); }
  // "http://127.0.0.1:<port>".
  QString origin() const;
  // Answers GET `path` (the target without its query) with `status` and `body`.
  void setReply(QString const& path, int status, QByteArray const& body);
  // While holding, requests are recorded but not answered.
  void setHolding(bool holding) { holding_ = holding; }
  // Answers the requests held so far.
  void releaseHeld();
  int heldCount() const { return static_cast<int>(held_.size()); }
  // Every request target ("/path?query") in arrival order.
  QStringList const& requests() const { return requests_; }
  int requestsFor(QString const& path) const;

 private:
  struct Held {
    QTcpSocket* socket;
    QString path;
  };
  void readRequest(QTcpSocket* socket);
  void answer(QTcpSocket* socket, QString const& path);

  QTcpServer server_;
  struct Reply {
    int status;
    QByteArray body;
  };
  QMap<QString, Reply> replies_;
  QStringList requests_;
  std::vector<Held> held_;
  bool holding_ = false;
};

}  // namespace tolvmira::testing
