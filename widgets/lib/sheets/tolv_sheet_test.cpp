#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/sheets/tolv_input_sheet.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>
#include <tolvmira-qt/sheets/tolv_sheet.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>

#include <functional>
#include <string>

namespace {

using tolvmira::testing::GuiEnvironment;
using tolvmira::testing::imageColour;

// The smallest sheet there is: showing is all it does.
class PlainSheet : public TolvSheet {
 public:
  PlainSheet() : TolvSheet(nullptr) {}
  void showSheet() override { show(); }
};

QRgb shadowColour(const char* image) { return imageColour(QString::fromLatin1(image), ImageManager::Normal).rgb(); }

class SheetTest : public tolvmira::testing::StyledGuiTest {
 protected:
  // The shown sheet grabbed at its pixel ratio, read in logical pixels.
  static QRgb at(const QImage& grab, QPoint point) { return grab.pixelColor(point * grab.devicePixelRatio()).rgb(); }

  QImage show(PlainSheet& sheet, QSize size, const char* name) {
    sheet.setFixedSize(size);
    sheet.showSheet();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    return GuiEnvironment::get().grabToArtifact(sheet, QString::fromLatin1(name));
  }
};

struct BandCase {
  int fontDpi;
  int band;
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << "font DPI " << c.fontDpi; }

class SheetBandTest : public SheetTest, public ::testing::WithParamInterface<BandCase> {};

// A white body inside a band of shadow images: corners where the band's strips meet, edges between them.
TEST_P(SheetBandTest, TheBodyIsWhiteInsideABandOfShadow) {
  const BandCase& c = GetParam();
  TOLVMIRA_RUN_AT(c.fontDpi, 1);
  PlainSheet sheet;
  const int m = c.band;
  EXPECT_EQ(sheet.shadowWidth(), m);
  EXPECT_EQ(sheet.contentsMargins(), QMargins(m, m, m, m));
  const QImage grab = show(sheet, QSize(400 + 2 * m, 200 + 2 * m), "sheet");
  const int w = 400 + 2 * m;
  const int h = 200 + 2 * m;
  const struct {
    QPoint point;
    const char* image;
  } probes[] = {
      {{0, 0}, "bg_tutorial_lt"},
      {{m - 1, m - 1}, "bg_tutorial_lt"},
      {{w - 1, 0}, "bg_tutorial_rt"},
      {{w - m, m - 1}, "bg_tutorial_rt"},
      {{0, h - 1}, "bg_tutorial_lb"},
      {{w - 1, h - 1}, "bg_tutorial_rb"},
      {{w - m, h - m}, "bg_tutorial_rb"},
      {{0, m}, "bg_tutorial_l"},
      {{m - 1, h - m - 1}, "bg_tutorial_l"},
      {{w - 1, h / 2}, "bg_tutorial_r"},
      {{w - m, m}, "bg_tutorial_r"},
      {{m, 0}, "bg_tutorial_t"},
      {{w - m - 1, m - 1}, "bg_tutorial_t"},
      {{w / 2, h - 1}, "bg_tutorial_b"},
      {{m, h - m}, "bg_tutorial_b"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(testing::Message() << probe.image << " at " << probe.point.x() << "," << probe.point.y());
    EXPECT_EQ(at(grab, probe.point), shadowColour(probe.image));
  }
  for (const QPoint body : {QPoint(m, m), QPoint(w - m - 1, h - m - 1), QPoint(w / 2, h / 2), QPoint(m, h - m - 1)}) {
    SCOPED_TRACE(testing::Message() << "body at " << body.x() << "," << body.y());
    EXPECT_EQ(at(grab, body), QColor(Qt::white).rgb());
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, SheetBandTest,
                         ::testing::Values(BandCase{72, 22}, BandCase{96, 29}, BandCase{108, 33}));

// Narrower and lower than two bands: no edges and no body, the four corners overlapping in drawing order.
TEST_F(SheetTest, ASmallSheetDrawsOnlyItsCorners) {
  PlainSheet sheet;
  const QImage grab = show(sheet, QSize(30, 30), "sheet-small");
  EXPECT_EQ(at(grab, QPoint(3, 3)), shadowColour("bg_tutorial_lt"));
  EXPECT_EQ(at(grab, QPoint(26, 3)), shadowColour("bg_tutorial_rt"));
  EXPECT_EQ(at(grab, QPoint(3, 26)), shadowColour("bg_tutorial_lb"));
  EXPECT_EQ(at(grab, QPoint(26, 26)), shadowColour("bg_tutorial_rb"));
  EXPECT_EQ(at(grab, QPoint(15, 15)), shadowColour("bg_tutorial_rb"));
}

TEST_F(SheetTest, MarginsChangedWhileHiddenComeBackAtTheNextShow) {
  PlainSheet sheet;
  auto* content = new QWidget;
  content->setFixedSize(100, 50);
  sheet.setWidget(content);
  sheet.layout()->setContentsMargins(5, 6, 7, 8);
  sheet.setContentsMargins(1, 2, 3, 4);
  sheet.showSheet();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_EQ(sheet.contentsMargins(), QMargins(22, 22, 22, 22));
  EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(5, 6, 7, 8));
  sheet.hide();
  sheet.setContentsMargins(0, 0, 0, 0);
  sheet.show();
  EXPECT_EQ(sheet.contentsMargins(), QMargins(22, 22, 22, 22));
}

TEST_F(SheetTest, AWidgetIsHeldCentredAndTheSheetFitsIt) {
  PlainSheet sheet;
  auto* first = new QWidget;
  first->setFixedSize(100, 50);
  sheet.setWidget(first);
  QPointer<QLayout> firstLayout = sheet.layout();
  ASSERT_FALSE(firstLayout.isNull());
  ASSERT_EQ(firstLayout->count(), 1);
  EXPECT_EQ(firstLayout->itemAt(0)->alignment(), Qt::AlignCenter);
  const QMargins inner = firstLayout->contentsMargins();
  EXPECT_EQ(sheet.size(), QSize(100 + 44 + inner.left() + inner.right(), 50 + 44 + inner.top() + inner.bottom()));

  auto* second = new QWidget;
  second->setFixedSize(200, 120);
  sheet.setWidget(second);
  EXPECT_TRUE(firstLayout.isNull());
  ASSERT_EQ(sheet.layout()->count(), 1);
  EXPECT_EQ(sheet.layout()->itemAt(0)->widget(), second);
  EXPECT_EQ(first->parentWidget(), &sheet);
  EXPECT_GE(sheet.width(), 200 + 44);
  EXPECT_GE(sheet.height(), 120 + 44);
  sheet.resize(500, 400);
  sheet.showSheet();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_EQ(second->geometry().center(), QRect(0, 0, 500, 400).center());
}

}  // namespace

namespace {

// A running sheet whose window goes, deleted at once or later: exec() returns 0 with nothing of the sheet
// left, for both kinds of sheet. A sheet that runs again after an earlier run still ends this way.
TEST_F(SheetTest, ARunningSheetWhoseWindowGoesEndsWithZero) {
  const struct {
    const char* name;
    std::function<TolvSheet*(QWidget*)> make;
  } kinds[] = {
      {"message", [](QWidget* w) { return new TolvMessageSheet(TolvMessageSheet::Question, QStringLiteral("?"), w); }},
      {"input", [](QWidget* w) { return new TolvInputSheet(QStringLiteral("Name:"), w); }},
  };
  for (const auto& kind : kinds) {
    for (const bool later : {false, true}) {
      for (const bool ranBefore : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + (later ? ", deleted later" : ", deleted") +
                     (ranBefore ? ", second run" : ""));
        auto* window = new QWidget;
        ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(600, 400)));
        TolvSheet* sheet = kind.make(window);
        TolvMask::createMask(sheet, window, QColor(0, 0, 0, 20));
        const QPointer<TolvSheet> guard(sheet);
        const QPointer<QWidget> mask(sheet->parentWidget());
        if (ranBefore) {
          QTimer::singleShot(0, sheet, [sheet] { sheet->done(5); });
          ASSERT_EQ(sheet->exec(), 5);
        }
        QSignalSpy finished(sheet, &TolvSheet::finished);
        QTimer::singleShot(0, window, [window, later] {
          QApplication::processEvents();
          if (later) {
            window->deleteLater();
          } else {
            delete window;
          }
        });
        EXPECT_EQ(sheet->exec(), 0);
        EXPECT_TRUE(guard.isNull());
        EXPECT_TRUE(mask.isNull());
      }
    }
  }
}

// Runs nested in one another all end when the sheet goes, the inner first.
TEST_F(SheetTest, NestedRunsAllEndWhenTheSheetGoes) {
  auto* window = new QWidget;
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, QSize(600, 400)));
  auto* sheet = new TolvInputSheet(QStringLiteral("Name:"), window);
  TolvMask::createMask(sheet, window, QColor(0, 0, 0, 20));
  int inner = -1;
  QTimer::singleShot(0, sheet, [&] {
    QTimer::singleShot(0, window, [window] { delete window; });
    inner = sheet->exec();
  });
  EXPECT_EQ(sheet->exec(), 0);
  EXPECT_EQ(inner, 0);
}

}  // namespace
