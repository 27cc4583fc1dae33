// The desktop app's language: the locale service's table with the app's own rows, and the compiled
// translation of the code it picks (":/<code>.qm" of the texts' resource collection).
// GUI thread only, like TolvLocale.
#pragma once

#include <QtCore/QString>

class QTranslator;
class TolvLocale;

namespace korvi::ui {

// Adds the app's rows to `locale`'s table: "de" German, "fr" French, "es" Spanish, "th" Thai, under
// the codes that name the app's translation files.
void installAppLanguageMap(TolvLocale& locale);
// Loads the translation of `code` into `translator`; true when it holds texts. A code without a
// file leaves the translator empty, and the app in English.
bool loadAppTranslation(QTranslator& translator, const QString& code);

}  // namespace korvi::ui
