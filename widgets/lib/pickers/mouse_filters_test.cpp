/*
 * Sends one event of each of five mouse types to a widget with a filter installed and compares
 * what gets through with a list per filter. The widget records types in order of arrival, so a
 * blocked event shows up as a gap.
 */
#include <tolvmira-qt/pickers/mouse_filters.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace {

using MouseFiltersTest = tolvmira::testing::StyledGuiTest;

// Records the mouse events that reach it.
class Target : public QWidget {
 public:
  std::vector<QEvent::Type> received;

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel: received.push_back(event->type()); return true;
      default: return QWidget::event(event);
    }
  }
};

TEST_F(MouseFiltersTest, KeepClicksAwayAndLetTheRestPass) {
  using T = QEvent::Type;
  const T all[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick, QEvent::MouseMove,
                   QEvent::Wheel};
  struct Case {
    const char* name;
    // A factory, so that each case gets a new filter made inside the loop and owned by it.
    std::function<QObject*()> make;
    std::vector<T> passed;
  };
  const Case cases[] = {
      {"release filter",
       [] { return new MouseReleaseFilter; },
       {QEvent::MouseButtonPress, QEvent::MouseButtonDblClick, QEvent::MouseMove, QEvent::Wheel}},
      {"button filter", [] { return new MouseButtonFilter; }, {QEvent::MouseMove, QEvent::Wheel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    // QApplication drops a move with no button held unless the widget tracks the mouse, and the
    // move would then be missing for a reason other than the filter.
    target.setMouseTracking(true);
    std::unique_ptr<QObject> filter(c.make());
    target.installEventFilter(filter.get());
    const QPointF at(5, 5);
    for (const T type : all) {
      if (type == QEvent::Wheel) {
        QWheelEvent wheel(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&target, &wheel);
      } else {
        // A release names the left button as its cause but no longer lists it as held; a move has
        // neither.
        QMouseEvent mouse(
            type, at, at, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
            type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
            Qt::NoModifier);
        QApplication::sendEvent(&target, &mouse);
      }
    }
    // Compares order as well as content, so each passed list must follow the order of the array of
    // types.
    EXPECT_EQ(target.received, c.passed);
  }
}

}  // namespace
