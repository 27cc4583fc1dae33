#include <korvi-ui/testing/screen_grab.h>

#include <QtGui/qguiapplication_platform.h>
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QRegion>
#include <QtGui/QScreen>

#include <korvi-ui/testing/accessible.h>
#include <tolvmira-qt/testing/gui_environment.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace korvi::ui::testing {

namespace {

// A window may go between the listing and a question about it: such an error is no reason to end the program.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// The shape of the top-most shown top-level window that stands exactly at `place`, in its own coordinates; empty
// when none does or the display is not an X one.
QRegion windowShapeAt(const QRect& place) {
  const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 != nullptr ? x11->display() : nullptr;
  if (display == nullptr) return {};
  XSync(display, False);
  const XErrorHandler previous = XSetErrorHandler(ignoreError);
  QRegion shape;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    // Bottom to top: the first match from the end is the one seen.
    for (unsigned i = count; i-- > 0 && shape.isEmpty();) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
          QRect(attributes.x, attributes.y, attributes.width, attributes.height) != place) {
        continue;
      }
      int rectangles = 0;
      int ordering = 0;
      XRectangle* parts = XShapeGetRectangles(display, children[i], ShapeBounding, &rectangles, &ordering);
      for (int r = 0; r < rectangles; ++r) shape += QRect(parts[r].x, parts[r].y, parts[r].width, parts[r].height);
      if (parts != nullptr) XFree(parts);
      // The shape of a window that has none is its whole rectangle.
      if (shape.isEmpty()) shape = QRect(QPoint(0, 0), place.size());
    }
    if (children != nullptr) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return shape & QRect(QPoint(0, 0), place.size());
}

}  // namespace

QImage grabScreenAt(const QRect& place) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (place.isEmpty() || screen == nullptr) return {};
  // Window 0 is the root window: everything every program shows there.
  const QImage screenPart = screen->grabWindow(0, place.x(), place.y(), place.width(), place.height()).toImage();
  const QRegion shape = windowShapeAt(place);
  // An unshaped window is its whole rectangle.
  if (screenPart.isNull() || shape.isEmpty() || shape == QRegion(QRect(QPoint(0, 0), place.size()))) return screenPart;
  const QRect bounds = shape.boundingRect();
  QImage window(bounds.size(), QImage::Format_ARGB32);
  window.fill(Qt::transparent);
  QPainter painter(&window);
  painter.setClipRegion(shape.translated(-bounds.topLeft()));
  painter.drawImage(QPoint(0, 0), screenPart, bounds);
  painter.end();
  return window;
}

QImage grabToArtifact(const Accessible& node, const QString& name) {
  const QImage image = grabScreenAt(node.extents());
  const QString folder = tolvmira::testing::GuiEnvironment::get().artifactFolder();
  if (image.isNull() || !image.save(QDir(folder).filePath(name + QStringLiteral(".png")))) return {};
  return image;
}

}  // namespace korvi::ui::testing
