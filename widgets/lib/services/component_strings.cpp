/*
 * Looks up strings by key in one process-wide table, which installStrings replaces as a whole. An
 * unknown key is logged and returned as its own text, not as an empty string.
 */
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/debug_message.h>

ComponentStrings& ComponentStrings::getInstance() {
  static ComponentStrings instance;
  return instance;
}

ComponentStrings::ComponentStrings() = default;

void ComponentStrings::installStrings(QMap<QString, QString> const& strings) { strings_ = strings; }

QString ComponentStrings::getString(QString const& key) {
  const auto found = strings_.constFind(key);
  if (found == strings_.constEnd()) {
    qCWarning(debugMessage) << "Cannot find key in ComponentStrings" << key;
    return key;
  }
  return found.value();
}
