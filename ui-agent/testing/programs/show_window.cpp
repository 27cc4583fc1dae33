// korvi-ui-show-window: one of the app's windows in a program of its own, for tests that drive a running
// program from outside (its accessibility tree, real clicks). `korvi-ui-show-window about|settings` shows the
// about box or the settings window at (100, 100) on $DISPLAY with the app's resources; when the window hides
// (its close button, Cancel) the program ends with status 0. Status 2: an unknown window or resources that
// cannot be put in place.
#include <cstdio>
#include <cstring>
#include <memory>

#include <QtCore/QEvent>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>

#include <korvi-ui/dialogs/about_window.h>
#include <korvi-ui/settings/settings_widget.h>
#include <korvi-ui/testing/app_resources.h>

namespace {

// Quits the program when the window it watches hides.
class QuitOnHide : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) QCoreApplication::quit();
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const bool about = argc == 2 && std::strcmp(argv[1], "about") == 0;
  const bool settings = argc == 2 && std::strcmp(argv[1], "settings") == 0;
  if (!about && !settings) {
    std::fprintf(stderr, "usage: korvi-ui-show-window about|settings\n");
    return 2;
  }
  const QTemporaryDir userData;
  if (!userData.isValid() || !korvi::ui::testing::useAppResources(userData.path())) {
    std::fprintf(stderr, "korvi-ui-show-window: the app's resources cannot be put in place\n");
    return 2;
  }
  std::unique_ptr<QWidget> window;
  if (about) {
    window = std::make_unique<korvi::ui::AboutWindowContainer>();
  } else {
    window = std::make_unique<korvi::ui::SettingsWidget>();
  }
  window->move(100, 100);
  window->show();
  QuitOnHide quitOnHide;
  window->installEventFilter(&quitOnHide);
  return QApplication::exec();
}
