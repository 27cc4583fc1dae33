/*
 * Registers the cleaned resource, log and user data folders with the shared UIPathManager, and
 * creates the user data folder.
 */
#include <korvi-ui/startup/app_folders.h>

#include <QtCore/QDir>

#include <korvi-ui/platform/app_paths.h>
#include <tolvmira-qt/services/ui_path_manager.h>

namespace korvi::ui {

void initializeAppPaths() {
  const auto clean = [](const std::string& path) { return QDir::cleanPath(QString::fromStdString(path)); };
  UIPathManager& paths = UIPathManager::getInstance();
  paths.setPath(QStringLiteral("resource_path"), clean(resourcePath()));
  paths.setPath(QStringLiteral("log_path"), clean(logPath()));
  const QString userData = clean(userDataPath());
  paths.setPath(QStringLiteral("user_data_path"), userData);
  // Creates missing parent folders too, and succeeds when the folder is already there.
  QDir().mkpath(userData);
}

}  // namespace korvi::ui
