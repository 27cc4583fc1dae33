// The GUI test harness of the widget library and of the desktop programs built on it. Once per test program:
// a free Xvfb display (-displayfd, 1920 x 1080, ended with the program), private configuration and runtime
// folders, the pinned font (fontconfig sees only DejaVu; a family it lacks is drawn in DejaVu Sans), the run's font DPI
// and scale factor, the C.UTF-8 locale and one QApplication that lives until exit. A run is pinned to one font DPI and
// scale factor (72 and 1 unless TOLVMIRA_TEST_FONT_DPI / TOLVMIRA_TEST_SCALE_FACTOR say otherwise): 72 gives the DPI
// factor 1.0, 108 gives 1.5, scale 2 the device pixel ratio 2. A test needing another setting re-runs itself in a child
// under it (TOLVMIRA_RUN_AT), which shares the parent's display. Everything runs on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <QtCore/QString>

class QImage;
class QWidget;

namespace tolvmira::testing {

struct GuiSettings {
  int fontDpi = 72;
  int scaleFactor = 1;

  double dpiFactor() const { return fontDpi / 72.0; }
};

class GuiEnvironment {
 public:
  // Sets everything up on the first call; raises std::runtime_error saying what failed (Xvfb missing or
  // refusing, the font not found, DPIinfo not reporting the pinned values).
  static GuiEnvironment& get();

  GuiSettings const& settings() const { return settings_; }
  // <build tree>/test-artifacts/<test program>, made on first use.
  QString artifactFolder() const;
  // Grabs `widget` with Qt's own grab into the artifact folder as <name>.png and returns the image.
  QImage grabToArtifact(QWidget& widget, QString const& name) const;

 private:
  explicit GuiEnvironment(GuiSettings settings);
  GuiSettings settings_;
};

// The settings this process runs at (from the environment; no display needed).
GuiSettings currentGuiSettings();
// Runs the current test again in a child process of this program at `settings`, sharing this display, and
// fails the current test unless the child ran it and it passed (its output then goes to the log).
void runCurrentTestAt(GuiSettings const& settings);

// Base of GUI tests: the environment is up before each test, or the test fails saying why.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace tolvmira::testing

// At the start of a test body: unless this process runs at (dpi, scale), run this test in a child at them
// and end here.
#define TOLVMIRA_RUN_AT(dpi, scale)                                                                         \
  do {                                                                                                      \
    const ::tolvmira::testing::GuiSettings wanted_settings{(dpi), (scale)};                                 \
    const ::tolvmira::testing::GuiSettings running = ::tolvmira::testing::currentGuiSettings();             \
    if (running.fontDpi != wanted_settings.fontDpi || running.scaleFactor != wanted_settings.scaleFactor) { \
      ::tolvmira::testing::runCurrentTestAt(wanted_settings);                                               \
      return;                                                                                               \
    }                                                                                                       \
  } while (false)
