/*
 * Looks a help topic up at a server and shows the copy on disk if that fails. The constructor maps
 * the language and starts the lookup at once; the base window fetches the address and calls
 * fallbackOffline on an error. Both ways use the mapped language, so the folders on disk carry the
 * service's codes.
 */
#include <tolvmira-qt/browser/help_window.h>
#include <tolvmira-qt/browser/html_text_browser.h>

#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QUrlQuery>

#include <map>

namespace {

QString lookupServer() {
  return QSettings().value(QStringLiteral("help_lookup_server"), QStringLiteral("https://kb.korvi.example")).toString();
}

}  // namespace

HelpWindow::HelpWindow(HelpContext const& context, QWidget* parent) : BrowserWindow(parent), context_(context) {
  context_.lang = helpLanguage(context_.lang);
  retrieveHelpContent();
}

QString HelpWindow::helpLanguage(QString const& lang) {
  static const std::map<QString, QString> kServiceCodes = {
      {QStringLiteral("deu"), QStringLiteral("ger")},
      {QStringLiteral("esn"), QStringLiteral("spn")},
      {QStringLiteral("fra"), QStringLiteral("fre")},
  };
  static const QStringList kWithoutHelp = {QStringLiteral("dan"), QStringLiteral("sve"), QStringLiteral("hun"),
                                           QStringLiteral("trk"), QStringLiteral("nor"), QStringLiteral("ptg"),
                                           QStringLiteral("ptb"), QStringLiteral("tha")};
  // "deu" is found and becomes "ger". "sve" is not found, stays "sve", and is then replaced by
  // "enu" through the second list.
  const auto found = kServiceCodes.find(lang);
  const QString code = found == kServiceCodes.end() ? lang : found->second;
  return kWithoutHelp.contains(code) ? QStringLiteral("enu") : code;
}

QUrl HelpWindow::lookupAddress(QString const& server, HelpContext const& context) {
  QUrl address(server);
  // This replaces a path that the server setting may carry.
  address.setPath(QStringLiteral("/cgi/knowledgebase/"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("action"), QStringLiteral("findHelpFile"));
  query.addQueryItem(QStringLiteral("section"), context.section);
  query.addQueryItem(QStringLiteral("lang"), context.lang);
  query.addQueryItem(QStringLiteral("link"), context.link);
  query.addQueryItem(QStringLiteral("unique"), QStringLiteral("tolvern_utility_help"));
  query.addQueryItem(QStringLiteral("version"), context.version);
  address.setQuery(query);
  return address;
}

void HelpWindow::retrieveHelpContent() { reload(lookupAddress(lookupServer(), context_)); }

void HelpWindow::fallbackOffline() {
  // The folder is recorded and searched even if the file cannot be opened; the page then keeps its
  // present text.
  offlineHelpPath_ = context_.localHelpRoot + QLatin1Char('/') + context_.lang;
  browser()->setSearchPaths({offlineHelpPath_});
  QFile file(offlineHelpPath_ + QLatin1Char('/') + context_.link);
  if (!file.open(QIODevice::ReadOnly)) return;
  browser()->setText(QString::fromUtf8(file.readAll()));
}
