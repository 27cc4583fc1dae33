// The file name of the icon for a file-name extension ("image.png", "xxx.png" for anything unmapped), or of
// its variant for files shown as removed. One map shared by every object, keyed without regard to case. GUI
// thread only (a lookup may insert); getInstance()'s first construction is thread-safe. Never throws.
#pragma once

#include <QtCore/QString>

class FileTypeMap {
 public:
  // Process-wide, the shared map filled on first use.
  static FileTypeMap& getInstance();

  // Fills the shared map with the built-in table (again, with the same result, for a second object).
  FileTypeMap();

  // Maps every piece of `extensions` split at each single space (an empty piece included) to `type`.
  void mappingFile(QString const& type, QString const& extensions);
  // The type of `extension` (any case) or "xxx", then "_removed.png" when `removed`, else ".png".
  QString getFiletypeMapping(QString const& extension, bool removed);
};
