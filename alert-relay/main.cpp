// alert-relay: started by the daemon as the console user with one notifications request; turns each
// notification into its texts in the user's language and starts the notifier once with all of them.
// Exit status 0 once the notifier was started, 255 on every failure (logged to the user's notification log).
#include <memory>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTranslator>

#include <json/value.h>

#include <tolvmira-qt/services/tolv_locale.h>
#include <tolvmira-qt/services/ui_path_manager.h>

#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-daemon/utility/notify_log.h>
#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/texts/str_table.h>

#include <tolvkit/log/log.h>

#include "relay.h"

namespace {

constexpr const char* kDaemonResources =
    "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources";

int run(int argc, char** argv) {
  QCoreApplication app(argc, argv);

  UIPathManager& paths = UIPathManager::getInstance();
  paths.setPath(QStringLiteral("debug_file_path"),
                QDir::cleanPath(QString::fromStdString(Platform::systemPath(kDaemonResources))));
  paths.setPath(QStringLiteral("log_path"), QDir::cleanPath(QString::fromStdString(korvi::ui::logPath())));
  const std::string logFile = korvi::notify_log::path(paths.getPath(QStringLiteral("log_path")).toStdString());
  const std::string levelFile = paths.getPath(QStringLiteral("debug_file_path")).toStdString() + "/service.debug";
  // The notifier appends to and rotates the same file: both hold its lock file.
  Logger::Initialize(Logger::TYPE_FILE, logFile, levelFile, "", korvi::notify_log::kRotateCount, Logger::PROCESS_SAFE,
                     Logger::DEFAULT_NAME);
  TOLV_LOG_INFO("alert-relay start\n");

  if (argc < 2) {
    TOLV_LOG_ERROR("argument invalid\n");
    return -1;
  }

  auto translator = std::make_unique<QTranslator>();
  TolvLocale& locale = TolvLocale::getInstance();
  // The translation files are named by these codes, not the widget library's own for the three.
  locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
  locale.setLanguageMap(QStringLiteral("fr"), QStringLiteral("fre"));
  locale.setLanguageMap(QStringLiteral("es"), QStringLiteral("spn"));
  const QString file = QStringLiteral(":/") + locale.getDefaultLanguage() + QStringLiteral(".qm");
  TOLV_LOG_INFO("load language file: %s\n", file.toStdString().c_str());
  if (translator->load(file) && !translator->isEmpty()) {
    TOLV_LOG_INFO("install translator language file: %s\n", file.toStdString().c_str());
    QCoreApplication::installTranslator(translator.get());
  } else {
    translator.reset();
  }
  korvi::ui::StrTable::InitStrTable();

  Json::Value request;
  if (!JsonUtils::FromString(argv[1], request)) {
    TOLV_LOG_ERROR("failed to parse request to json, %s\n", argv[1]);
    return -1;
  }
  if (!korvi::relay::sendNotification(request)) {
    TOLV_LOG_ERROR("send notifications failed\n");
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  Logger::Destroy();
  return status;
}
