// The registry of named folders ("resource_path", "user_data_path", "log_path" ...) that the host program
// fills at start and the library reads. Keys compare case-sensitively. GUI thread only; only the singleton's
// first construction is thread-safe. Nothing throws: a missing key gives "" and a warning on "debug.message".
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

class UIPathManager {
 public:
  // Process-wide, created on first use and alive until exit.
  static UIPathManager& getInstance();

  UIPathManager();

  // Stores `path` under `key`; replacing an earlier value is warned about, naming the new path.
  void setPath(QString const& key, QString const& path);
  // The stored path, or "" (with a warning) when `key` was never set.
  QString getPath(QString const& key) const;

 private:
  QMap<QString, QString> paths_;
};
