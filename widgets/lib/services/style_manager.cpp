/*
 * Joins style files into one text, fills in the image folders, strips comments and cuts the result
 * into named sections, which getStyleSheet returns scaled, or as stored if raw. ImageManager must
 * be initialized first, since asking it for its folders otherwise ends the process. Sections add
 * up over calls, and a repeated name replaces the earlier text.
 */
#include <tolvmira-qt/services/debug_message.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>

namespace {

// The line "==" passes both checks and counts as a header with an empty name.
bool isSectionHeader(QString const& line) {
  return line.startsWith(QLatin1String("==")) && line.endsWith(QLatin1String("=="));
}

QString sectionName(QString line) { return line.remove(QLatin1Char('=')).remove(QLatin1Char(' ')); }

QString withoutComments(QString text) {
  // Makes .* stop at the first closing mark, so text between two comments on one line survives.
  const auto options = QRegularExpression::InvertedGreedinessOption;
  static const QRegularExpression block(QStringLiteral("/\\*.*\\*/"), options);
  static const QRegularExpression line(QStringLiteral("//.*\\n"), options);
  return text.remove(block).remove(line);
}

}  // namespace

StyleManager& StyleManager::getInstance() {
  static StyleManager instance;
  return instance;
}

StyleManager::StyleManager() = default;

void StyleManager::initialize(std::vector<QString> const& files) {
  QString text;
  for (const QString& path : files) {
    QFile file(path);
    if (!file.exists()) {
      qCWarning(debugMessage) << "file" << path << "not exist";
      continue;
    }
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) text.append(QString::fromUtf8(file.readAll()));
    text.append(QLatin1Char('\n'));
  }
  const ImageManager& images = ImageManager::getInstance();
  // Must come first: TMPIMG_LOC contains IMG_LOC, and the other order would leave TMP in front of
  // the image folder.
  text.replace(QLatin1String("TMPIMG_LOC"), images.getTempImageFolder());
  text.replace(QLatin1String("IMG_LOC"), images.getImageFolder());
  text = withoutComments(text);

  QString name;
  QString body;
  QTextStream lines(&text, QIODevice::ReadOnly);
  QString line;
  while (lines.readLineInto(&line)) {
    if (isSectionHeader(line)) {
      // Text under no name yet (before the first header, or after an empty one) opens the next section.
      if (!name.isEmpty()) {
        sections_.insert(name, body);
        body.clear();
      }
      name = sectionName(line);
    } else {
      // The line feed goes before each line, so a stored section begins with one.
      body.append(QLatin1Char('\n')).append(line);
    }
  }
  // No header follows the last section, so it is stored here.
  if (!name.isEmpty()) sections_.insert(name, body);
}

QString StyleManager::getStyleSheet(QString const& name, bool raw) {
  const auto found = sections_.constFind(name);
  if (found == sections_.constEnd()) {
    qCWarning(debugMessage) << "Cannot find stylesheet" << name;
    return QString();
  }
  return raw ? found.value() : DPIinfo::getInstance().getScaledStyleSheet(found.value());
}

QString getStyleSheet(char const* name, bool raw) {
  return StyleManager::getInstance().getStyleSheet(QString::fromUtf8(name), raw);
}

QString getStyleSheet(QString const& name, bool raw) { return StyleManager::getInstance().getStyleSheet(name, raw); }
