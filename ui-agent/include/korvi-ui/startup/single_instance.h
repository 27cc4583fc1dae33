// One running desktop app per user and installed copy. The first launch listens on a local socket
// named after the app's path and the user's id; later launches find it there and hand it one text
// (a command or an address of the app's scheme) instead of starting a second app.
//
// The socket sits in a folder only its user can enter (socketFolder) and is created for the owning
// user only; a launch hands its text only to a server of its own user. A name left behind by an
// app that died is removed by the next launch, under a lock file beside it so that two launches
// racing for it cannot both take it.
//
// Not thread-safe: one object per thread, used on the thread that made it; messageReceived is
// emitted on that thread's event loop. sendMessage blocks (without an event loop) up to its limit.
#pragma once

#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class QLocalServer;
class QLocalSocket;

namespace korvi::ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket path of `appPath` for the user `uid` in `folder`: the same for every launch of one
  // installed app by one user, different for another path or user.
  static QString serverName(const QString& folder, const QString& appPath, unsigned uid);
  // The folder for this user's socket: `runtimeFolder` when it is a folder of this user's that no
  // other user may enter, else the first of the names "korvi-backup-<uid>", "korvi-backup-<uid>-1",
  // ... (kFolderNames in all) in `tempFolder` that is one or can be made one (mode 0700). What another user put at a
  // name is passed over, never used. Empty when none of the names can be had.
  static QString socketFolder(const QString& runtimeFolder, const QString& tempFolder);
  // serverName() in socketFolder(XDG_RUNTIME_DIR, the temporary folder) for this process's program
  // and user; empty when there is no such folder.
  static QString defaultServerName();

  // `name` is a socket path, normally serverName()'s; empty: the app runs without the hand-over.
  explicit SingleInstance(QString name, QObject* parent = nullptr);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether another process holds the name. When nobody listens there, this object takes the name
  // (removing a stale one) and answers false from then on: it is the running instance. True when
  // an app holds it, even one too busy to take the probe in time, or another launch took it first.
  // False also when the socket cannot be made at all or the name is empty (the app then runs
  // without the hand-over).
  bool isRunning();
  // Hands `message` to the running instance and waits, up to `timeoutMs` in all, until it was
  // delivered. False when no instance answers, the time runs out, or the server at the name is
  // not of this process's user (it is then sent nothing).
  bool sendMessage(const QString& message, int timeoutMs);

  const QString& name() const { return name_; }

  // The longest message accepted, in bytes of UTF-8; a longer one drops its connection.
  static constexpr quint32 kMaxMessageBytes = 64 * 1024;
  // How many names socketFolder tries in the temporary folder. Past them the app runs without the
  // hand-over rather than in a folder others can enter.
  static constexpr int kFolderNames = 8;

 signals:
  // In the running instance: one launch's text, in the order they arrived.
  void messageReceived(const QString& message);

 private:
  void acceptConnections();
  void readFrom(QLocalSocket* socket);

  QString name_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace korvi::ui
