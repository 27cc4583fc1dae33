#include <korvi-ui/startup/single_instance.h>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QLockFile>
#include <QtCore/QtEndian>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace korvi::ui {

namespace {

// A running instance answers a connection at once; a longer probe only delays every launch.
constexpr int kProbeWaitMs = 200;
constexpr char kDelivered = '\x06';

}  // namespace

QString SingleInstance::serverName(const QString& folder, const QString& appPath, unsigned uid) {
  const QByteArray identity = QDir::cleanPath(appPath).toUtf8();
  const QString digest =
      QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
  return QDir(folder).filePath(QStringLiteral("korvi-backup-%1-%2").arg(digest).arg(uid));
}

QString SingleInstance::socketFolder(const QString& runtimeFolder, const QString& tempFolder) {
  if (!runtimeFolder.isEmpty() && tolvkit::isPrivateDir(runtimeFolder.toStdString())) return runtimeFolder;
  // Every launch walks the same names in the same order, so all find the first one that is theirs.
  const QString base = QStringLiteral("korvi-backup-%1").arg(::getuid());
  for (int i = 0; i < kFolderNames; ++i) {
    const QString folder = QDir(tempFolder).filePath(i == 0 ? base : base + QStringLiteral("-%1").arg(i));
    if (tolvkit::ensurePrivateDir(folder.toStdString())) return folder;
  }
  return {};
}

QString SingleInstance::defaultServerName() {
  const QString folder = socketFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath());
  if (folder.isEmpty()) return {};
  return serverName(folder, QCoreApplication::applicationFilePath(), ::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isRunning() {
  if (name_.isEmpty() || (server_ && server_->isListening())) return false;
  // Only a name nobody listens on (refused, or no socket there) is free; an app too busy to take the
  // connection in time still runs, and its name stays.
  const auto nameIsFree = [this] {
    QLocalSocket probe;
    probe.connectToServer(name_);
    const bool connected = probe.waitForConnected(kProbeWaitMs);
    const QLocalSocket::LocalSocketError error = probe.error();
    probe.abort();
    return !connected && (error == QLocalSocket::ConnectionRefusedError || error == QLocalSocket::ServerNotFoundError);
  };
  if (!nameIsFree()) return true;
  // Launches that start together all find the name free; the lock lets one of them remove the old
  // socket and listen, and the others find it listening when they look again.
  QLockFile lock(name_ + QStringLiteral(".lock"));
  if (!lock.tryLock(2 * kProbeWaitMs) && lock.error() == QLockFile::LockFailedError) return true;
  if (!nameIsFree()) return true;
  QLocalServer::removeServer(name_);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // An app that cannot make its socket still runs; it only misses the later launches' requests.
  if (!server->listen(name_)) return server->serverError() == QAbstractSocket::AddressInUseError;
  server_ = std::move(server);
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
  return false;
}

bool SingleInstance::sendMessage(const QString& message, int timeoutMs) {
  const QByteArray text = message.toUtf8();
  if (name_.isEmpty() || static_cast<quint64>(text.size()) > kMaxMessageBytes) return false;
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
  // The text may carry a sign-in token: only an app of this user's may have it.
  const std::optional<tolvkit::platform::PeerIdentity> peer =
      tolvkit::platform::currentPeerCredentials().peerOf(static_cast<int>(socket.socketDescriptor()));
  if (!peer || peer->uid != ::geteuid()) {
    socket.abort();
    return false;
  }
  QByteArray frame(4, '\0');
  qToBigEndian(static_cast<quint32>(text.size()), frame.data());
  frame += text;
  socket.write(frame);
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
  }
  while (socket.bytesAvailable() == 0) {
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return false;
  }
  return socket.read(1) == QByteArray(1, kDelivered);
}

void SingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    readFrom(socket);
  }
}

void SingleInstance::readFrom(QLocalSocket* socket) {
  if (socket->property("korvi_done").toBool() || socket->bytesAvailable() < 4) return;
  const QByteArray head = socket->peek(4);
  const quint32 length = qFromBigEndian<quint32>(head.constData());
  if (length > kMaxMessageBytes) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < 4 + static_cast<qint64>(length)) return;
  socket->read(4);
  const QString message = QString::fromUtf8(socket->read(length));
  socket->setProperty("korvi_done", true);
  socket->write(QByteArray(1, kDelivered));
  socket->flush();
  socket->disconnectFromServer();
  emit messageReceived(message);
}

}  // namespace korvi::ui
