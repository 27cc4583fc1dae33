#include <tolvmira-qt/browser/private_folder.h>

#include <QtCore/QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

bool makePrivateFolder(QString const& parent, QString const& name) {
  const QByteArray path = QFile::encodeName(parent + QLatin1Char('/') + name);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  // Opened without following a link, then checked and tightened through the open descriptor: a link or a
  // folder swapped in meanwhile is not what gets changed.
  const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  struct stat info {};
  const bool ours =
      ::fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && ::fchmod(folder, 0700) == 0;
  ::close(folder);
  return ours;
}
