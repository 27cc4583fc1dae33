// The named style-sheet sections of the host program's style files. A file is UTF-8 text of sections, each
// opened by a header line "== name ==" (begins and ends with "==", nothing trimmed; the name is the line
// without any "=" or space); "TMPIMG_LOC" and "IMG_LOC" stand for the image registry's two folders; "/* */" on
// one line and "//" to the end of the line are comments. Sections are handed out DPI-scaled. GUI thread only;
// the singleton's first construction is thread-safe. Nothing throws: a missing file or section gives a
// warning on "debug.message" and the section "".
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

class StyleManager {
 public:
  // Process-wide, empty until initialize().
  static StyleManager& getInstance();

  StyleManager();

  // Reads `files` in order; a later section of the same name replaces an earlier one, also across calls.
  // ImageManager must be initialised first (its folders fill the placeholders); otherwise the process aborts.
  void initialize(std::vector<QString> const& files);
  // The section's text, scaled by DPIinfo unless `raw`; "" (with a warning) for a section never read.
  QString getStyleSheet(QString const& name, bool raw);

 private:
  QMap<QString, QString> sections_;
};

// getStyleSheet() on the singleton; the C string is read as UTF-8.
QString getStyleSheet(char const* name, bool raw);
QString getStyleSheet(QString const& name, bool raw);
