/*
 * Fills a locale's language map and loads a translator from the application's built-in resources.
 */
#include <korvi-ui/startup/app_language.h>

#include <QtCore/QTranslator>

#include <tolvmira-qt/services/tolv_locale.h>

namespace korvi::ui {

void installAppLanguageMap(TolvLocale& locale) {
  locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
  locale.setLanguageMap(QStringLiteral("fr"), QStringLiteral("fre"));
  locale.setLanguageMap(QStringLiteral("es"), QStringLiteral("spn"));
  locale.setLanguageMap(QStringLiteral("th"), QStringLiteral("tha"));
}

// The code "ger" reads ":/ger.qm". A file that loads but holds no translations also gives false.
bool loadAppTranslation(QTranslator& translator, const QString& code) {
  return translator.load(QStringLiteral(":/") + code + QStringLiteral(".qm")) && !translator.isEmpty();
}

}  // namespace korvi::ui
