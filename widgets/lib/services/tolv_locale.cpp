#include <tolvmira-qt/services/tolv_locale.h>

#include <QtCore/QLocale>
#include <QtCore/QSettings>
#include <QtCore/QStringList>

TolvLocale& TolvLocale::getInstance() {
  static TolvLocale instance;
  return instance;
}

TolvLocale::TolvLocale() : defaultCode_(QStringLiteral("enu")) {
  static constexpr const char* kRows[][2] = {
      {"en", "enu"}, {"ja", "jpn"}, {"de", "deu"}, {"ko", "krn"}, {"fr", "fra"}, {"it", "ita"},
      {"es", "esn"}, {"ru", "rus"}, {"da", "dan"}, {"no", "nor"}, {"nb", "nor"}, {"nn", "nor"},
      {"sv", "sve"}, {"nl", "nld"}, {"pl", "plk"}, {"hu", "hun"}, {"tr", "trk"}, {"cs", "csy"},
  };
  for (const auto& row : kRows) codes_.insert(QString::fromLatin1(row[0]), QString::fromLatin1(row[1]));
}

void TolvLocale::setLanguageMap(QString prefix, QString code) { codes_.insert(prefix, code); }

QString TolvLocale::getDefaultLanguage() { return getLanguageByLocale(QLocale::system().name().toLower()); }

QString TolvLocale::getLanguageByLocale(QString const& locale) {
  const qsizetype underscore = locale.indexOf(QLatin1Char('_'));
  const QString prefix = underscore < 0 ? locale : locale.left(underscore);
  if (prefix == QLatin1String("pt")) return getPortugueseLanguage(locale);
  if (prefix == QLatin1String("zh")) return getChineseLanguage(locale);
  return codes_.value(prefix, defaultCode_);
}

QString TolvLocale::getPortugueseLanguage(QString const& locale) {
  if (locale == QLatin1String("pt") || locale == QLatin1String("pt_pt")) return QStringLiteral("ptg");
  return QStringLiteral("ptb");
}

QString TolvLocale::getChineseLanguage(QString const&) {
  const QSettings settings;
  const QString key = QStringLiteral("AppleLanguages");
  const QStringList preferred =
      settings.contains(key) ? settings.value(key).toStringList() : QLocale::system().uiLanguages();
  if (!preferred.isEmpty() && preferred.first().contains(QLatin1String("zh-Hans"))) return QStringLiteral("chs");
  return QStringLiteral("cht");
}
