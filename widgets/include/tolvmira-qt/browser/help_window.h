// A browser window on one help topic: it looks the topic up in the online knowledge base at once and,
// when the lookup fails, shows the help file from disk (<localHelpRoot>/<lang>/<link>). The knowledge
// base's server is the application setting "help_lookup_server" (scheme and host), by default the
// deployment's. GUI thread only; never throws.
#pragma once

#include <tolvmira-qt/browser/browser_window.h>

#include <QtCore/QString>

struct HelpContext {
  // Three-letter language code ("enu", "deu", ...).
  QString lang;
  // Holds one folder per language code.
  QString localHelpRoot;
  // The help file, relative to the language folder.
  QString link;
  QString section;
  QString version = QStringLiteral("1.0");
};

class HelpWindow : public BrowserWindow {
  Q_OBJECT

 public:
  HelpWindow(HelpContext const& context, QWidget* parent);

  // The code the help is asked for in: German, Spanish and French by the service's own codes, the
  // languages it has no help in ("dan", "sve", "hun", "trk", "nor", "ptg", "ptb", "tha") as English.
  static QString helpLanguage(QString const& lang);
  // The lookup address of `context` (whose lang is already the help language) on `server`.
  static QUrl lookupAddress(QString const& server, HelpContext const& context);

  void retrieveHelpContent();
  void fallbackOffline() override;
  // The language folder of the last fallback; empty before.
  QString offlineHelpPath() const { return offlineHelpPath_; }

 private:
  HelpContext context_;
  QString offlineHelpPath_;
};
