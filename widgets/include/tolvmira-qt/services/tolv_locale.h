// Resolves a locale name to the three-letter language code that names the host program's translation file
// (":/" + code + ".qm"). Prefixes compare case-sensitively. GUI thread only; only the singleton's first
// construction is thread-safe. Reports nothing and never throws.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

class TolvLocale {
 public:
  // Process-wide, built with the built-in table on first use.
  static TolvLocale& getInstance();

  TolvLocale();

  // Adds the row or replaces its code.
  void setLanguageMap(QString prefix, QString code);
  // The code of the system locale's name (language_country), lower-cased.
  QString getDefaultLanguage();
  // The code of `locale`: Portuguese and Chinese by rule, any other prefix (the name up to its first "_")
  // through the table, "enu" without a row.
  QString getLanguageByLocale(QString const& locale);
  // "pt" and "pt_pt" give "ptg", every other name "ptb".
  QString getPortugueseLanguage(QString const& locale);
  // "chs" when the first preferred language holds "zh-Hans", else "cht". The preferred languages are the
  // "AppleLanguages" list of the application's settings where it is set, else the system's UI languages.
  QString getChineseLanguage(QString const& locale);

 private:
  QMap<QString, QString> codes_;
  QString defaultCode_;
};
