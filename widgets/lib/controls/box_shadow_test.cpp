/*
 * Checks the shadow effect at three levels: the geometry a BoxShadow computes without a window,
 * the way BoxShadowWrapper turns that into margins and handles the effect's lifetime, and the
 * pixels that reach the screen. The rendering fixture builds on the wrapper fixture; its render()
 * hosts a wrapper in a temporary window and returns a grab from which the tests read single
 * pixels. Panel and window are both white there, so a darker pixel comes from the shadow.
 */
#include <tolvmira-qt/controls/box_shadow.h>
#include <tolvmira-qt/controls/box_shadow_wrapper.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPalette>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolvmira::testing::GuiEnvironment;

TEST(BoxShadow, TheIndentationComesFromTheOuterLayersOnly) {
  struct Case {
    std::vector<ShadowData> outside;
    int x;
    int y;
  };
  // The expected figures equal twice a layer's first number plus the size of its offset, without
  // the fraction, and the largest layer counts on each axis. In the second row x is 2 * 2.7 + 3 =
  // 8.4, so 8, from the first layer, while y is 2 * 1 + 5 = 7 from the second, since the first
  // gives only 6.
  const Case cases[] = {
      {{}, 0, 0},
      {{{2.7, -3, 1, "#8C000000"}, {1, 0, 5, "#8C000000"}}, 8, 7},
      {{{0.4, -5, -2, "#FF000000"}}, 5, 2},
      {{{3, 0, 0, "#8C000000"}, {100, 0, 36, "#66000000"}}, 200, 236},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    BoxShadow shadow(0, false);
    // An inside layer with large values is set first and must leave the indentation at zero.
    shadow.setInsideShadowList({{40, 30, 30, "#FF000000"}});
    EXPECT_EQ(shadow.necessary_indentation(), std::make_pair(0, 0));
    // The setter takes an rvalue and the case is const, so a copy is made to move from.
    std::vector<ShadowData> outside = c.outside;
    shadow.setOutsideShadowList(std::move(outside));
    EXPECT_EQ(shadow.necessary_indentation(), std::make_pair(c.x, c.y));
    // The rectangle grows by the indentation on both sides: with 8 and 7 it becomes (2, 13, 116,
    // 64).
    EXPECT_EQ(shadow.boundingRectFor(QRectF(10, 20, 100, 50)), QRectF(10 - c.x, 20 - c.y, 100 + 2 * c.x, 50 + 2 * c.y));
  }
}

TEST(BoxShadow, ANegativeBorderIsSetAsZero) {
  BoxShadow shadow(-4, true);
  // The constructor keeps the value it is given; setBorder is what raises a negative one to zero.
  EXPECT_EQ(shadow.border(), -4);
  shadow.setBorder(-4);
  EXPECT_EQ(shadow.border(), 0);
  shadow.setBorder(3);
  EXPECT_EQ(shadow.border(), 3);
}

TEST(BoxShadow, TheTargetIsTakenToWholePixels) {
  EXPECT_EQ(BoxShadow::targetRect(QRectF(10, 20, 100, 50)), QRect(10, 20, 100, 50));
  // x 10.5 rounds to 11 and the width loses a quarter pixel; y 20.4 rounds to 20 and the height gains 0.2.
  EXPECT_EQ(BoxShadow::targetRect(QRectF(10.5, 20.4, 100, 50)), QRect(11, 20, 100, 50));
  // Half of the origin's shift is subtracted from the size before that is rounded. Here x moves by
  // -0.5, so the width 9.4 + 0.25 = 9.65 becomes 10; y moves by 0.4, so the height 3.5 - 0.2 = 3.3
  // becomes 3. Rounding the size alone would give 9 and 4.
  EXPECT_EQ(BoxShadow::targetRect(QRectF(-2.5, 0.6, 9.4, 3.5)), QRect(-3, 1, 10, 3));
}

// A widget that paints itself in one colour.
class Panel : public QWidget {
 public:
  Panel(QColor colour, QSize size) : colour_(colour) { setFixedSize(size); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

 private:
  QColor colour_;
};

class BoxShadowWrapperTest : public tolvmira::testing::GuiTest {
 protected:
  // The margins a vertical layout gets from the style.
  static QMargins styleMargins() {
    QWidget plain;
    // The layout belongs to plain, and its margins are copied out before plain destroys it.
    return (new QVBoxLayout(&plain))->contentsMargins();
  }
};

TEST_F(BoxShadowWrapperTest, TheMarginsFollowTheShadowUnlessGiven) {
  const QMargins style = styleMargins();
  // If the style's margins equalled the shadow's, the rows that expect no change could not fail.
  ASSERT_NE(style, QMargins(8, 7, 8, 7));
  struct Case {
    const char* name;
    bool keepMargins;
    std::vector<int> margins;
    QMargins before;
    QMargins after;
  };
  // Three numbers set no margins, yet they count as given, so the style's margins stay and the
  // shadow does not replace them.
  const Case cases[] = {
      {"none", false, {}, QMargins(0, 0, 0, 0), QMargins(8, 7, 8, 7)},
      {"two", false, {300, 120}, QMargins(300, 120, 300, 120), QMargins(300, 120, 300, 120)},
      {"four", false, {1, 2, 3, 4}, QMargins(1, 2, 3, 4), QMargins(1, 2, 3, 4)},
      {"three", false, {5, 6, 7}, style, style},
      {"kept", true, {}, style, style},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxShadowWrapper wrapper(nullptr, 0, c.keepMargins, c.margins);
    EXPECT_EQ(wrapper.layout()->contentsMargins(), c.before);
    EXPECT_EQ(wrapper.layout()->alignment(), Qt::AlignCenter);
    wrapper.setWidget(new Panel(Qt::white, QSize(20, 20)));
    wrapper.setOutsideShadowList({{2.7, -3, 1, "#8C000000"}, {1, 0, 5, "#8C000000"}});
    EXPECT_EQ(wrapper.layout()->contentsMargins(), c.after);
    // Without fixed margins, an empty list takes the margins back to zero.
    wrapper.setOutsideShadowList({});
    EXPECT_EQ(wrapper.layout()->contentsMargins(), c.name == std::string("none") ? QMargins() : c.after);
  }
}

TEST_F(BoxShadowWrapperTest, TheEffectBelongsToTheWrapperUntilAWidgetIsSet) {
  QPointer<BoxShadow> unused;
  {
    BoxShadowWrapper wrapper;
    // A QPointer turns null when its object is destroyed, which shows whether the effect went with
    // the wrapper.
    unused = wrapper.effect();
    ASSERT_FALSE(unused.isNull());
  }
  EXPECT_TRUE(unused.isNull());

  auto wrapper = std::make_unique<BoxShadowWrapper>();
  QPointer<BoxShadow> used = wrapper->effect();
  auto* panel = new Panel(Qt::white, QSize(20, 20));
  wrapper->setWidget(panel);
  EXPECT_EQ(panel->graphicsEffect(), used.data());
  EXPECT_EQ(panel->parentWidget(), wrapper.get());
  // A wrapper takes one widget; a second call leaves the first in place.
  wrapper->setWidget(new Panel(Qt::white, QSize(20, 20)));
  EXPECT_EQ(wrapper->widget(), panel);
  // The widget, and with it the effect, may go first; the wrapper then changes nothing.
  delete panel;
  EXPECT_TRUE(used.isNull());
  wrapper->setOutsideShadowList({{1, 0, 0, "#FF000000"}});
  wrapper->setBorder(2);
  // The effect is already gone here, so the destructor must not delete it again.
  wrapper.reset();
}

// A white window holding a white 100 x 60 panel in a wrapper at (40, 40); the panel's outside is probed
// along the row through its middle, its inside along the column through its middle.
class BoxShadowRenderingTest : public BoxShadowWrapperTest {
 protected:
  static constexpr int kLeft = 40;
  static constexpr int kTop = 40;

  // Lends the wrapper to a local window for the grab. It must be detached before returning,
  // because the window would otherwise delete its child, which the tests keep on the stack. A
  // window that is not exposed in time is recorded as a failure without leaving early, so the
  // detaching still happens.
  QImage render(BoxShadowWrapper& wrapper, const QString& name) {
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::white);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.resize(260, 200);
    wrapper.setParent(&window);
    wrapper.adjustSize();
    wrapper.move(kLeft, kTop);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QImage grab = GuiEnvironment::get().grabToArtifact(window, name);
    wrapper.setParent(nullptr);
    return grab;
  }
};

TEST_F(BoxShadowRenderingTest, AnOuterShadowDarkensOnlyTheRoomAroundThePanel) {
  for (const bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "smooth" : "masks");
    BoxShadowWrapper wrapper(nullptr, 0, false, {}, smooth);
    wrapper.setWidget(new Panel(Qt::white, QSize(100, 60)));
    wrapper.setOutsideShadowList({{3, 0, 0, "#FF000000"}});
    // With 6 pixels on each side the panel covers columns 46 to 145 and rows 46 to 105, and the
    // wrapper columns 40 to 151 and rows 40 to 111.
    ASSERT_EQ(wrapper.effect()->necessary_indentation(), std::make_pair(6, 6));
    const QImage grab =
        render(wrapper, smooth ? QStringLiteral("box-shadow-outer-smooth") : QStringLiteral("box-shadow-outer"));
    ASSERT_EQ(grab.devicePixelRatio(), 1);
    const int right = kLeft + 6 + 100;  // the first column right of the panel
    const int middle = kTop + 6 + 30;
    auto grey = [&](int x, int y) { return grab.pixelColor(x, y).red(); };
    EXPECT_LT(grey(right, middle), 200);
    EXPECT_LT(grey(right, middle), grey(right + 2, middle));
    EXPECT_LT(grey(right + 2, middle), 255);
    // Equality is allowed here, as the shadow may already have faded out.
    EXPECT_LE(grey(right + 2, middle), grey(right + 4, middle));
    EXPECT_LT(grey(kLeft + 5, middle), 255);
    EXPECT_LT(grey(kLeft + 40, kTop + 5), 255);
    // Beyond the indentation and under the panel nothing changes.
    for (const QPoint probe : {QPoint(right + 6, middle), QPoint(kLeft - 1, middle), QPoint(kLeft + 40, kTop - 1),
                               QPoint(kLeft + 50, kTop + 6 + 60 + 6), QPoint(kLeft + 6, kTop + 6),
                               QPoint(kLeft + 56, middle), QPoint(right - 1, kTop + 6 + 59)}) {
      SCOPED_TRACE(testing::Message() << probe.x() << "," << probe.y());
      EXPECT_EQ(grab.pixelColor(probe), QColor(Qt::white));
    }
  }
}

// The inner layer, shifted down, leaves a band along the panel's top edge: as deep as the shift with the
// masks, half of it smoothly. A black layer needs a white copy to cut it; any other colour is cut with black.
TEST_F(BoxShadowRenderingTest, AnInnerShadowShowsWhereItsShiftedCopyLeavesTheShape) {
  struct Case {
    const char* colour;
    bool smooth;
    int band;
    int shown;
  };
  const Case cases[] = {
      {"#FF000000", false, 8, 0},
      {"#FF808080", false, 8, 0x80},
      {"#FF000000", true, 4, 0},
      {"#FF808080", true, 4, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colour << (c.smooth ? " smooth" : " masks"));
    // The margins of 10 leave a white rim around the panel, where the inner shadow must not show.
    BoxShadowWrapper wrapper(nullptr, 0, true, {10, 10}, c.smooth);
    wrapper.setWidget(new Panel(Qt::white, QSize(100, 60)));
    wrapper.setInsideShadowList({{0, 0, 8, c.colour}});
    const QImage grab = render(wrapper, QStringLiteral("box-shadow-inner"));
    const int column = kLeft + 10 + 50;
    const int top = kTop + 10;
    auto grey = [&](int y) { return grab.pixelColor(column, y).red(); };
    EXPECT_NEAR(grey(top), c.shown, 2);
    EXPECT_NEAR(grey(top + c.band - 1), c.shown, 2);
    // The panel's top is row 50, so a band of 8 fills rows 50 to 57. Row 58, right after it, is
    // left unchecked, and row 59 must be white again.
    EXPECT_EQ(grey(top + c.band + 1), 255);
    EXPECT_EQ(grey(top + 40), 255);
    EXPECT_EQ(grey(top - 1), 255);
    EXPECT_EQ(grey(top + 60), 255);
  }
}

}  // namespace
