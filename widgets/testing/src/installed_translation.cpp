/*
 * Loads a translation file and keeps it installed for the object's lifetime; one that fails to
 * load or is empty is never installed.
 */
#include <tolvmira-qt/testing/installed_translation.h>

#include <QtCore/QCoreApplication>

namespace tolvmira::testing {

InstalledTranslation::InstalledTranslation(QString const& file) {
  loaded_ = translator_.load(file) && !translator_.isEmpty();
  if (loaded_) QCoreApplication::installTranslator(&translator_);
}

InstalledTranslation::~InstalledTranslation() {
  if (loaded_) QCoreApplication::removeTranslator(&translator_);
}

}  // namespace tolvmira::testing
