/*
 * Generates the image files and their list, copies the style file beside them, and tells tests
 * which colours to expect. The writer and the tests both take colours from imageColour(), so a
 * grabbed pixel can be compared without reading a file back. A new image name belongs in
 * libraryImageNames(), which drives both the files and the list.
 */
#include <tolvmira-qt/testing/test_resources.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <map>

namespace tolvmira::testing {

QStringList libraryImageNames() {
  static const char* const kNames[] = {
      "app_img",
      "icon_information",
      "icon_question",
      "icon_warning",
      "bg_tutorial_t",
      "bg_tutorial_b",
      "bg_tutorial_l",
      "bg_tutorial_r",
      "bg_tutorial_lt",
      "bg_tutorial_rt",
      "bg_tutorial_lb",
      "bg_tutorial_rb",
      "folder",
      "bt_next",
      "bt_pagebar_back",
      "bt_pagebar_next",
      "bt_pagebar_backend",
      "bt_pagebar_nextend",
      "bt_pagebar_refresh",
      "bt_search_dropdown",
  };
  QStringList names;
  for (const char* name : kNames) names.append(QString::fromLatin1(name));
  return names;
}

QStringList styleSheetImageNames() { return {QStringLiteral("bt_search_dropdown"), QStringLiteral("bt_next")}; }

QColor imageColour(QString const& name, ImageManager::ImageType state) {
  // Hues far apart for neighbours in the list, the state in the value: no two names or states share a colour.
  const qsizetype index = libraryImageNames().indexOf(name);
  // 157 shares no factor with 360, so hues repeat only after 360 names: indexes 1, 2 and 3 give
  // 157, 314 and 111. The order of the names therefore decides their colours.
  const int hue = static_cast<int>(((index < 0 ? 0 : index) * 157) % 360);
  // An unknown name gets no saturation, hence a grey that no listed name has.
  const int saturation = index < 0 ? 0 : 255;
  // Each state is 48 darker: state 0 gives 255, state 3 gives 111.
  return QColor::fromHsv(hue, saturation, 255 - 48 * static_cast<int>(state));
}

bool writePlainImage(QString const& path, int side, QColor const& colour) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(colour);
  return image.save(path, "PNG");
}

QString componentStyleFile() { return QString::fromUtf8(TOLVMIRA_STYLE_FILE); }

QString shippedStyleFile() { return QString::fromUtf8(TOLVMIRA_SHIPPED_STYLE_FILE); }

QColor sectionBackground(QString const& section) {
  // These values are written out here, not read from the style file, so a change there must be
  // repeated here.
  static const std::map<QString, QColor> kBackgrounds = {
      {QStringLiteral("component.default_button"), QColor(0x20, 0x60, 0xe0)},
      {QStringLiteral("component.apply_button"), QColor(0x10, 0xa0, 0x40)},
      {QStringLiteral("component.cancel_button"), QColor(0x90, 0x90, 0x90)},
      {QStringLiteral("component.red_button"), QColor(0xe0, 0x20, 0x20)},
      {QStringLiteral("component.label"), QColor(0xff, 0xe0, 0x40)},
      {QStringLiteral("component.lineedit"), QColor(0xc0, 0xf0, 0xff)},
  };
  const auto found = kBackgrounds.find(section);
  return found == kBackgrounds.end() ? QColor() : found->second;
}

bool writeTestResources(QString const& folder) {
  const QDir root(folder);
  if (!root.mkpath(QStringLiteral("images"))) return false;
  const QString images = root.filePath(QStringLiteral("images"));
  // Indexed by the state's value, so the order must follow ImageType from Normal to Disable.
  static const char* const kSuffixes[] = {"", "_hover", "_click", "_disable"};
  QJsonArray listed;
  for (const QString& name : libraryImageNames()) {
    // Each name is listed once, without its state suffixes.
    listed.append(name);
    for (int state = ImageManager::Normal; state <= ImageManager::Disable; ++state) {
      const QString file =
          images + QLatin1Char('/') + name + QString::fromLatin1(kSuffixes[state]) + QLatin1String(".png");
      if (!writePlainImage(file, kDrawnImageSide, imageColour(name, static_cast<ImageManager::ImageType>(state)))) {
        return false;
      }
    }
  }
  QJsonObject top;
  top.insert(QStringLiteral("images"), listed);
  top.insert(QStringLiteral("tmp_images"), QJsonArray::fromStringList(styleSheetImageNames()));
  QFile list(root.filePath(QStringLiteral("images.json")));
  if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  if (list.write(QJsonDocument(top).toJson()) < 0) return false;
  // Closing flushes the list to disk before the function goes on.
  list.close();
  const QString style = root.filePath(QStringLiteral("component.business.stylesheet"));
  // QFile::copy never overwrites, so a style file from an earlier call must go first; the result
  // of removing is ignored because there may be none.
  QFile::remove(style);
  return QFile::copy(componentStyleFile(), style);
}

}  // namespace tolvmira::testing
