// A compiled Qt translation installed on the application for the life of the object (GUI thread).
#pragma once

#include <QtCore/QString>
#include <QtCore/QTranslator>

namespace tolvmira::testing {

class InstalledTranslation {
 public:
  // Loads `file` (a path or ":/<name>.qm"); installs it only when it loaded and holds any text.
  explicit InstalledTranslation(QString const& file);
  ~InstalledTranslation();
  InstalledTranslation(InstalledTranslation const&) = delete;
  InstalledTranslation& operator=(InstalledTranslation const&) = delete;

  bool loaded() const { return loaded_; }

 private:
  QTranslator translator_;
  bool loaded_ = false;
};

}  // namespace tolvmira::testing
