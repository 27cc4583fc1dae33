#include <korvi-ui/testing/screen_grab.h>

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>

#include <korvi-ui/testing/accessible.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace korvi::ui::testing {

QImage grabToArtifact(const Accessible& node, const QString& name) {
  const QRect place = node.extents();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (place.isNull() || screen == nullptr) return {};
  // Window 0 is the root window: everything every program shows there.
  const QImage image = screen->grabWindow(0, place.x(), place.y(), place.width(), place.height()).toImage();
  const QString folder = tolvmira::testing::GuiEnvironment::get().artifactFolder();
  if (image.isNull() || !image.save(QDir(folder).filePath(name + QStringLiteral(".png")))) return {};
  return image;
}

}  // namespace korvi::ui::testing
