/*
 * Answers HTTP requests on the loopback address with canned replies and records each request's
 * target. Bytes gather per socket until the head is complete, then the request is either held for
 * releaseHeld() or answered at once. Everything runs on signals, so the thread's event loop must
 * turn for a request to be served.
 */
#include <tolvmira-qt/testing/local_http_server.h>

#include <QtNetwork/QTcpSocket>

namespace tolvmira::testing {

LocalHttpServer::LocalHttpServer() {
  // Port 0 lets the system pick a free port, which origin() reads back.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(this);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
    }
  });
}

QString LocalHttpServer::origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

void LocalHttpServer::setReply(QString const& path, int status, QByteArray const& body) {
  replies_.insert(path, Reply{status, body});
}

int LocalHttpServer::requestsFor(QString const& path) const {
  int count = 0;
  // The query is cut off first: "/a?x=1" counts for "/a".
  for (QString const& target : requests_) count += target.section(QLatin1Char('?'), 0, 0) == path;
  return count;
}

void LocalHttpServer::readRequest(QTcpSocket* socket) {
  // GET requests carry no body: the head is complete at the empty line.
  if (!socket->property("head").toByteArray().isEmpty()) return;
  // A head may arrive in pieces, so the socket's own property keeps what came so far.
  QByteArray head = socket->property("buffer").toByteArray() + socket->readAll();
  socket->setProperty("buffer", head);
  if (!head.contains("\r\n\r\n")) return;
  // Marks the request as taken; later bytes on this connection are ignored.
  socket->setProperty("head", head);
  const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
  const QString target = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
  requests_.append(target);
  const QString path = target.section(QLatin1Char('?'), 0, 0);
  if (holding_) {
    held_.push_back(Held{socket, path});
    return;
  }
  answer(socket, path);
}

void LocalHttpServer::releaseHeld() {
  std::vector<Held> held;
  // Emptied before answering, so a request held meanwhile waits for the next release.
  held.swap(held_);
  for (Held const& request : held) answer(request.socket, request.path);
}

void LocalHttpServer::answer(QTcpSocket* socket, QString const& path) {
  const auto found = replies_.constFind(path);
  const Reply reply = found == replies_.constEnd() ? Reply{404, QByteArrayLiteral("not found")} : *found;
  QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + " Answer\r\n";
  response += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
              "\r\nConnection: close\r\n\r\n" + reply.body;
  socket->write(response);
  // Closes only after the pending bytes are written.
  socket->disconnectFromHost();
}

}  // namespace tolvmira::testing
