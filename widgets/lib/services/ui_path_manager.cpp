#include <tolvmira-qt/services/debug_message.h>
#include <tolvmira-qt/services/ui_path_manager.h>

UIPathManager& UIPathManager::getInstance() {
  static UIPathManager instance;
  return instance;
}

UIPathManager::UIPathManager() = default;

void UIPathManager::setPath(QString const& key, QString const& path) {
  if (paths_.contains(key)) {
    qCWarning(debugMessage) << "Existing path is" << path << "with key" << key << "but overwrite it now";
  }
  paths_.insert(key, path);
}

QString UIPathManager::getPath(QString const& key) const {
  const auto found = paths_.constFind(key);
  if (found == paths_.constEnd()) {
    qCWarning(debugMessage) << "Cannot find path by key" << key;
    return QString();
  }
  return found.value();
}
