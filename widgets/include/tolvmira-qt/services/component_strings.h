// The display texts the library's own widgets show (captions, tooltips, weekday and month names, accessible
// names), looked up by key and installed whole by the host program. GUI thread only, even for lookups; only
// the singleton's first construction is thread-safe. Nothing throws.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

class ComponentStrings {
 public:
  // Process-wide, created on first use and alive until exit.
  static ComponentStrings& getInstance();

  ComponentStrings();

  // Replaces the whole table by `strings` (shared, not merged).
  void installStrings(QMap<QString, QString> const& strings);
  // The installed text, or `key` itself (with a warning on "debug.message") when it has none.
  QString getString(QString const& key);

 private:
  QMap<QString, QString> strings_;
};
