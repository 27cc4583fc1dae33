#include <korvi-ui/platform/appearance.h>
#include <korvi-ui/platform/ns_comp_plugin.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <korvi-ui/testing/macos_appearance.h>

namespace {

using korvi::ui::NSCompPlugin;
using tolvkit::testing::eventually;
using tolvkit::testing::MacosStandin;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

// Counts the calls, and apart from them those that arrive on a thread other than the
// application's.
struct CountingObserver : korvi::ui::DarkModeObserver {
  void darkModeChangeCallback() override {
    ++calls;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offThread;
  }
  int calls = 0;
  int offThread = 0;
};

// A Mac of the stand-in world whose user's global defaults live in a home of the test's own.
class AppearanceTest : public tolvmira::testing::GuiTest {
 protected:
  // Also runs when an ASSERT ended the test early, so no detector is carried into the next test.
  void TearDown() override { NSCompPlugin::stopDarkModeDetection(); }

  void setVersion(const std::string& version) { korvi::ui::testing::setMacosVersion(mac_, version); }
  // As a user switching the appearance would.
  static void setStyle(const std::optional<std::string>& style) { korvi::ui::testing::setInterfaceStyle(style); }
  // Runs the event loop while waiting, since a change that is noticed there could not arrive
  // otherwise. It ends at `calls` or more, so a test that needs an exact number compares it
  // afterwards.
  static bool heard(const CountingObserver& observer, int calls) {
    return eventually([&] {
      QCoreApplication::processEvents();
      return observer.calls >= calls;
    });
  }

  MacosStandin mac_;
  // Declared before homeEnv_, which takes its path; on the way out HOME is restored before the
  // folder goes.
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
};

// From 11 on, the menu bar's appearance name decides, so the high contrast name is dark on 15.0.
// Before that the style must be the word "dark" in any case: "DARK" counts on 10.15.7, the high
// contrast name does not. 10.16 still belongs to the older rule. isMacOS14() means 14 or later, as
// 15.0 shows.
TEST_F(AppearanceTest, DarkFollowsTheMenuBarFromMacOS11AndTheExactStyleBefore) {
  struct Case {
    const char* version;
    const char* style;  // nullptr: not set
    bool dark;
    bool macOS14;
  };
  const char* const highContrast = "NSAppearanceNameAccessibilityHighContrastDarkAqua";
  const Case cases[] = {
      {"14.2.1", nullptr, false, true},        {"15.0", highContrast, true, true}, {"11.0", "Light", false, false},
      {"10.16", "dark", true, false},          {"10.15.7", "DARK", true, false},   {"10.15.7", nullptr, false, false},
      {"10.15.7", highContrast, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.style ? c.style : "(none)"));
    setVersion(c.version);
    setStyle(c.style ? std::optional<std::string>(c.style) : std::nullopt);
    EXPECT_EQ(NSCompPlugin::isMacOS14(), c.macOS14);
    // Outside a running detection the answer is false whatever the style is, even in the dark
    // cases.
    EXPECT_FALSE(NSCompPlugin::isDarkMode()) << "before detection starts";
    CountingObserver observer;
    NSCompPlugin::startDarkModeDetection(&observer);
    EXPECT_EQ(NSCompPlugin::isDarkMode(), c.dark);
    NSCompPlugin::stopDarkModeDetection();
    EXPECT_FALSE(NSCompPlugin::isDarkMode()) << "after detection stops";
  }
}

TEST_F(AppearanceTest, EachSwitchCallsTheObserverOnceOnTheGuiThreadUntilDetectionStops) {
  setVersion("14.2.1");
  CountingObserver observer;
  NSCompPlugin::startDarkModeDetection(&observer);
  EXPECT_FALSE(NSCompPlugin::isDarkMode());

  setStyle("Dark");
  ASSERT_TRUE(heard(observer, 1));
  EXPECT_TRUE(NSCompPlugin::isDarkMode());
  // The same style written again is no switch; the next real one is heard alone.
  setStyle("Dark");
  setStyle(std::nullopt);
  ASSERT_TRUE(heard(observer, 2));
  EXPECT_FALSE(NSCompPlugin::isDarkMode());
  EXPECT_EQ(observer.offThread, 0);

  NSCompPlugin::stopDarkModeDetection();
  // A later switch reaches only the detector that runs then.
  CountingObserver later;
  NSCompPlugin::startDarkModeDetection(&later);
  setStyle("Dark");
  ASSERT_TRUE(heard(later, 1));
  // Gives a stray call to the stopped observer the chance to arrive before the counts are
  // compared.
  QCoreApplication::processEvents();
  // Still two: neither the repeated "Dark" nor the switch after the stop added a call.
  EXPECT_EQ(observer.calls, 2);
  EXPECT_EQ(later.calls, 1);
}

// Starting again needs no stop in between; from then on the first observer hears nothing.
TEST_F(AppearanceTest, ADetectorStartedAgainReplacesTheEarlierOne) {
  setVersion("14.2.1");
  CountingObserver first;
  CountingObserver second;
  NSCompPlugin::startDarkModeDetection(&first);
  NSCompPlugin::startDarkModeDetection(&second);
  setStyle("Dark");
  ASSERT_TRUE(heard(second, 1));
  QCoreApplication::processEvents();
  EXPECT_EQ(first.calls, 0);
}

}  // namespace
