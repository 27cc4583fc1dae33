// The driver that tests use to work the app as a user: a program of the app's windows runs as a child on the
// test display, and everything reaches it from outside only (its accessibility tree on the private bus, real
// X clicks, grabs of the screen).
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>
#include <QtWidgets/QWidget>

#include <korvi-ui/dialogs/about_window.h>
#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/app_process.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/screen_grab.h>
#include <korvi-ui/testing/x_keyboard.h>
#include <korvi-ui/testing/x_pointer.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace {

using korvi::ui::testing::AccessibilityBus;
using korvi::ui::testing::AppProcess;
namespace StrTable = korvi::ui::StrTable;
using korvi::ui::testing::Accessible;
using StrTable::LoadStr;

class UiDriverTest : public tolvmira::testing::GuiTest {
 protected:
  static void SetUpTestSuite() {
    tolvmira::testing::GuiEnvironment::get();
    bus_ = new AccessibilityBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    TOLVKIT_SKIP_UNLESS(Need::kAtSpi);
    ASSERT_TRUE(bus_->ready()) << bus_->problem();
    // The texts the box shows, in this process too, to compare.
    ASSERT_TRUE(userData_.isValid());
    ASSERT_TRUE(korvi::ui::testing::useAppResources(userData_.path()));
  }
  // Starts one of the app's windows ("about", "settings") as a program of its own and returns its push
  // button named `button`, found in its tree.
  std::optional<Accessible> startWindow(const char* window, const QString& button) {
    box_.emplace(std::vector<std::string>{KORVI_UI_SHOW_WINDOW_PROGRAM, window}, *bus_);
    app_ = box_->tree();
    if (!app_) return std::nullopt;
    return app_->waitFor(QStringLiteral("push button"), button);
  }

  static AccessibilityBus* bus_;
  QTemporaryDir userData_;
  std::optional<AppProcess> box_;
  std::optional<Accessible> app_;
};

AccessibilityBus* UiDriverTest::bus_ = nullptr;

TEST_F(UiDriverTest, ReadsARunningProgramsWindowThroughItsTree) {
  const std::optional<Accessible> close = startWindow("about", LoadStr(StrTable::btn_close));
  ASSERT_TRUE(app_.has_value()) << "the program never announced itself to the registry";
  ASSERT_TRUE(close.has_value()) << app_->dump().toStdString();

  // The labels hold what the box was built with, read from the other process.
  QStringList labels;
  for (const Accessible& label : app_->findAll(QStringLiteral("label"))) labels << label.text();
  EXPECT_TRUE(labels.contains(korvi::ui::AboutWindow::versionText())) << labels.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(labels.contains(LoadStr(StrTable::app_name))) << labels.join(QLatin1Char('|')).toStdString();

  // The box is where the program put it, and its close button inside it.
  const std::vector<Accessible> windows = app_->children();
  ASSERT_FALSE(windows.empty());
  const QRect box = windows.front().extents();
  EXPECT_EQ(box.topLeft(), QPoint(100, 100));
  EXPECT_TRUE(box.contains(close->extents()))
      << "box " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();

  // The grab of the screen there is the box as drawn, not the empty root window: its rounded frame alone, the
  // corners outside it transparent.
  const QImage picture = korvi::ui::testing::grabToArtifact(windows.front(), QStringLiteral("UiDriverTest.about-box"));
  ASSERT_FALSE(picture.isNull());
  EXPECT_LE(picture.width(), box.width());
  EXPECT_LE(picture.height(), box.height());
  EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
  const QRgb corner = picture.pixel(0, 0);
  bool drawn = false;
  for (int y = 0; y < picture.height() && !drawn; y += 4) {
    for (int x = 0; x < picture.width() && !drawn; x += 4) drawn = picture.pixel(x, y) != corner;
  }
  EXPECT_TRUE(drawn);

  // An action the button does not have presses nothing: the program still runs.
  EXPECT_FALSE(close->doAction(QStringLiteral("No such action")));
  EXPECT_TRUE(box_->running());
}

// Keys reach the field that took the focus with a click, and the field treats them as typed: its validator
// drops what it refuses.
TEST_F(UiDriverTest, TypedKeysReachTheFieldAClickFocused) {
  const std::optional<Accessible> cancel = startWindow("settings", LoadStr(StrTable::btn_cancel));
  ASSERT_TRUE(app_.has_value()) << "the program never announced itself to the registry";
  ASSERT_TRUE(cancel.has_value()) << app_->dump().toStdString();
  const QString limit = LoadStr(StrTable::bandwidth_enable_speed_limit);
  const std::optional<Accessible> choice = app_->waitFor(QStringLiteral("radio button"), limit);
  ASSERT_TRUE(choice.has_value()) << app_->dump().toStdString();
  ASSERT_EQ(korvi::ui::testing::click(*choice), "");
  const std::optional<Accessible> field = app_->waitFor(QStringLiteral("text"), limit);
  ASSERT_TRUE(field.has_value()) << app_->dump().toStdString();
  ASSERT_EQ(korvi::ui::testing::click(*field), "");
  ASSERT_EQ(korvi::ui::testing::typeText("12a3"), "");
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return field->text() == QStringLiteral("123"); }))
      << field->text().toStdString();
}

enum class Press { byAction, byClick };

struct PressCase {
  const char* label;
  const char* window;
  StrTable::StringID button;
  Press way;
};

class UiDriverPressTest : public UiDriverTest, public ::testing::WithParamInterface<PressCase> {};

// The about box's close button is an icon-only tool button, which Qt gives no action: it is clicked only.
const PressCase kPressCases[] = {
    {"SettingsCancelByItsAction", "settings", StrTable::btn_cancel, Press::byAction},
    {"SettingsCancelByAClick", "settings", StrTable::btn_cancel, Press::byClick},
    {"AboutBoxCloseByAClick", "about", StrTable::btn_close, Press::byClick},
};

TEST_P(UiDriverPressTest, PressingTheButtonThatHidesTheWindowEndsTheProgram) {
  const PressCase& pressCase = GetParam();
  const std::optional<Accessible> button = startWindow(pressCase.window, LoadStr(pressCase.button));
  ASSERT_TRUE(app_.has_value()) << "the program never announced itself to the registry";
  ASSERT_TRUE(button.has_value()) << app_->dump().toStdString();
  ASSERT_TRUE(box_->running()) << "the window ended before it was pressed";

  if (pressCase.way == Press::byAction) {
    ASSERT_TRUE(button->doAction(QStringLiteral("Press"))) << button->actions().join(QLatin1Char(',')).toStdString();
  } else {
    ASSERT_EQ(korvi::ui::testing::click(*button), "");
  }
  const int status = box_->exitStatus();
  ASSERT_NE(status, -1) << "the window is still open";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Ways, UiDriverPressTest, ::testing::ValuesIn(kPressCases),
                         [](const ::testing::TestParamInfo<PressCase>& info) { return info.param.label; });

struct GrabCase {
  const char* label;
  // The margin around the window's rounded frame that its shape leaves out; none: an unshaped window.
  int margin;
};

class ScreenGrabTest : public tolvmira::testing::GuiTest, public ::testing::WithParamInterface<GrabCase> {};

// A window shown where another one already is (the tray's panel under its popup): the grab is the top window alone,
// cut to its shape, and shows nothing of the one beneath.
TEST_P(ScreenGrabTest, AWindowsPictureIsItsOwnShape) {
  const GrabCase& grabCase = GetParam();
  const QRect place(600, 400, 200, 150);
  auto paint = [&](QWidget& window, Qt::GlobalColor color) {
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, color);
    window.setPalette(palette);
    window.setGeometry(place);
  };
  QWidget beneath;
  paint(beneath, Qt::red);
  beneath.show();
  QWidget window;
  paint(window, Qt::white);
  const QRect frame =
      place.translated(-place.topLeft()).adjusted(grabCase.margin, grabCase.margin, -grabCase.margin, -grabCase.margin);
  if (grabCase.margin > 0) {
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(frame), 10, 10);
    window.setMask(QRegion(rounded.toFillPolygon().toPolygon()));
  }
  window.show();
  QImage picture;
  ASSERT_TRUE(tolvkit::testing::eventually([&] {
    QCoreApplication::processEvents();
    picture = korvi::ui::testing::grabScreenAt(place);
    return !picture.isNull() && picture.pixel(picture.width() / 2, picture.height() / 2) == qRgb(255, 255, 255);
  })) << "the window never showed at its place";

  EXPECT_EQ(picture.size(), frame.size());
  int beneathShown = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb pixel = picture.pixel(x, y);
      if (qAlpha(pixel) != 0 && qRed(pixel) > 200 && qGreen(pixel) < 100) ++beneathShown;
    }
  }
  EXPECT_EQ(beneathShown, 0) << "pixels of the window beneath";
  // A rounded frame's corner is outside its shape.
  EXPECT_EQ(qAlpha(picture.pixel(0, 0)), grabCase.margin > 0 ? 0 : 255);
}

const GrabCase kGrabCases[] = {{"ARoundedFrameInAMargin", 12}, {"AnUnshapedWindow", 0}};

INSTANTIATE_TEST_SUITE_P(Shapes, ScreenGrabTest, ::testing::ValuesIn(kGrabCases),
                         [](const ::testing::TestParamInfo<GrabCase>& info) { return info.param.label; });

}  // namespace
