// Korvi Backup: the desktop app in the menu bar. One runs per user; a later launch hands its request
// ("open" without arguments, else its first argument: "open_log" or an address of the app's scheme) to
// the running one and ends with 0. Any argument "open_log" opens the activity window once connected.
#include <unistd.h>

#include <memory>
#include <vector>

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtCore/QTranslator>
#include <QtGui/QFont>
#include <QtGui/QIcon>
#include <QtGui/QSurfaceFormat>
#include <QtWidgets/QApplication>

#include <tolvkit/log/logger.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/utility/user_log_folder.h>
#include <korvi-ui/controller/client_manager.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/startup/app_folders.h>
#include <korvi-ui/startup/app_language.h>
#include <korvi-ui/startup/bundle_resources.h>
#include <korvi-ui/startup/file_open_event_filter.h>
#include <korvi-ui/startup/instance_wait.h>
#include <korvi-ui/startup/launch_arguments.h>
#include <korvi-ui/startup/single_instance.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/tolv_locale.h>

namespace {

// A running app about to quit still answers for a moment; this pause lets it finish before the
// request goes to whichever app then runs.
constexpr int kHandOverPauseMs = 100;
constexpr int kHandOverTimeoutMs = 5000;
constexpr int kLogRotations = 50;
constexpr int kLogOpenTries = 60;
constexpr int kLogOpenPauseMs = 1000;

// The log's state lives until every path out of main has passed, the early hand-over's included.
class LogSession {
 public:
  LogSession() = default;
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
  ~LogSession() { Logger::Destroy(); }
};

}  // namespace

int main(int argc, char** argv) {
  QSurfaceFormat format;
  format.setAlphaBufferSize(8);
  QSurfaceFormat::setDefaultFormat(format);
  QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);

  auto app = std::make_unique<QApplication>(argc, argv);
  auto instance = std::make_unique<korvi::ui::SingleInstance>(korvi::ui::SingleInstance::defaultServerName());
  QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));
  korvi::ui::initializeAppPaths();
  app->setStyleSheet(QStringLiteral("QLabel { color: #505A64; }"));
  // Qt 6 always draws high-resolution pictures: nothing to switch on here.

  const QString resources = QString::fromStdString(korvi::ui::resourcePath());
  const LogSession logSession;
  const auto openLog = [] {
    // Only where the working space is the app's own user's (root's app) can it make the log folders; another
    // user's is the daemon's to make.
    QDir().mkpath(QString::fromStdString(korvi::ui::logPath()));
    korvi::user_log::prepare(korvi::ui::logPath(), ::geteuid());
    return Logger::Initialize(Logger::TYPE_FILE, korvi::ui::logFilePath(), korvi::ui::resourcePath() + "/agent.debug",
                              "", kLogRotations, Logger::THREAD_SAFE, Logger::DEFAULT_NAME) == 0;
  };
  // The log's folder is the daemon's to make, within a turn of its loop once the user is at the console: the app
  // tries again meanwhile and runs on without its log when the folder never comes.
  if (!openLog()) {
    auto* retry = new QTimer(app.get());
    QObject::connect(retry, &QTimer::timeout, retry, [retry, openLog, tries = 0]() mutable {
      if (openLog() || ++tries >= kLogOpenTries) retry->stop();
    });
    retry->start(kLogOpenPauseMs);
  }

  ImageManager::getInstance().initialize(ImageManager::Eager);
  const std::vector<QString> styleSheets = {resources + QStringLiteral("/agent.stylesheet"),
                                            resources + QStringLiteral("/component.business.stylesheet")};
  StyleManager::getInstance().initialize(styleSheets);
  // The services skip what the bundle lacks on a category switched off above: each such file is named here, once.
  for (const QString& line : korvi::ui::unreadableBundleResources(resources, styleSheets)) qWarning().noquote() << line;
  korvi::ui::installAppLanguageMap(TolvLocale::getInstance());
  auto translator = std::make_unique<QTranslator>();
  if (korvi::ui::loadAppTranslation(*translator, TolvLocale::getInstance().getDefaultLanguage())) {
    QCoreApplication::installTranslator(translator.get());
  }
  korvi::ui::StrTable::InitStrTable();
  QApplication::setFont(QFont(QStringLiteral("verdana"), 12));

  const QStringList arguments = QCoreApplication::arguments();
  if (korvi::ui::otherInstanceKeepsRunning([&instance] { return instance->isRunning(); })) {
    tolvkit::msleep(kHandOverPauseMs);
    instance->sendMessage(korvi::ui::handOverMessage(arguments), kHandOverTimeoutMs);
    return 0;
  }

  korvi::ui::GlobalConnecter* hub = korvi::ui::GlobalConnecter::getInstance();
  auto* filter = new korvi::ui::FileOpenEventFilter();
  app->installEventFilter(filter);
  QObject::connect(filter, &korvi::ui::FileOpenEventFilter::urlOpened, hub,
                   &korvi::ui::GlobalConnecter::sigMessageReceived);
  QObject::connect(app.get(), &QGuiApplication::applicationStateChanged, hub,
                   &korvi::ui::GlobalConnecter::sigApplicationStateChanged);
  QObject::connect(instance.get(), &korvi::ui::SingleInstance::messageReceived, hub,
                   &korvi::ui::GlobalConnecter::sigMessageReceived);

  ComponentStrings::getInstance().installStrings(
      {{QStringLiteral("ok"), korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::btn_ok)},
       {QStringLiteral("cancel"), korvi::ui::StrTable::LoadStr(korvi::ui::StrTable::btn_cancel)}});
  QApplication::setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::Normal)));

  auto manager = std::make_unique<korvi::ui::ClientManager>();
  manager->startApplication(korvi::ui::showLogRequested(arguments));
  const int result = QApplication::exec();
  manager.reset();
  instance.reset();
  translator.reset();
  app.reset();
  return result;
}
