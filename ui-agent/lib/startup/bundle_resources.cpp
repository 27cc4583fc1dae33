/*
 * Lists the style sheets and pictures that cannot be read, one line each, in the order they are
 * checked: sheets, then the image list, then the pictures it names.
 */
#include <korvi-ui/startup/bundle_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImageReader>

namespace korvi::ui {

namespace {

QString unreadable(const QString& path) { return QStringLiteral("cannot read the resource ") + path; }

bool readable(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly);
}

}  // namespace

QStringList unreadableBundleResources(const QString& resourceFolder, const std::vector<QString>& styleSheets) {
  QStringList lines;
  for (const QString& sheet : styleSheets) {
    if (!readable(sheet)) lines.append(unreadable(sheet));
  }
  const QDir folder(resourceFolder);
  const QString listPath = folder.filePath(QStringLiteral("images.json"));
  QFile list(listPath);
  QJsonParseError error{};
  const QJsonDocument document =
      list.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(list.readAll(), &error) : QJsonDocument();
  // A list that can't be opened, isn't JSON or has no object at its top ends up here alike.
  // Without it no picture names are known, so the check stops.
  if (!document.isObject()) {
    lines.append(unreadable(listPath));
    return lines;
  }
  // The registry reads each name's file without the spaces of a style sheet's entry.
  for (const char* member : {"images", "tmp_images"}) {
    // A member that is missing or no array gives an empty array and adds no lines.
    for (const QJsonValue& name : document.object().value(QLatin1String(member)).toArray()) {
      const QString picture = folder.filePath(QStringLiteral("images/") + name.toString().remove(QLatin1Char(' ')) +
                                              QStringLiteral(".png"));
      QImageReader reader(picture);
      // Fails for a missing file as well as for one whose content is no known image format.
      if (!reader.canRead()) lines.append(unreadable(picture));
    }
  }
  return lines;
}

}  // namespace korvi::ui
