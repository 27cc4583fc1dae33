/*
 * Checks px scaling in two ways: as a plain function over a table of factors, which needs no
 * screen, and through the DPIinfo singleton at pinned screen settings. Expected texts are compared
 * whole, so they also pin what must stay untouched.
 */
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

namespace {

struct ScalingCase {
  double factor;
  const char* sheet;
  const char* scaled;
};

// GoogleTest finds this through argument-dependent lookup and prints it for a case instead of the
// struct's bytes.
void PrintTo(const ScalingCase& c, std::ostream* out) { *out << c.factor << " \"" << c.sheet << '"'; }

class StyleLengthScalingTest : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(StyleLengthScalingTest, MultipliesEveryPixelLengthAndDropsTheFraction) {
  const ScalingCase& c = GetParam();
  EXPECT_EQ(scaleStyleSheetLengths(QString::fromLatin1(c.sheet), c.factor), QString::fromLatin1(c.scaled));
}

// 13px at 1.5 is 19.5 and must give 19, so rounding to nearest would fail. The px number inside
// the file name arrow_14px is rewritten like a length, and 007px loses its zeros: 7 * 2 = 14.
INSTANTIATE_TEST_SUITE_P(Table, StyleLengthScalingTest,
                         ::testing::Values(ScalingCase{1.5, "margin: 1px 12px 13px;", "margin: 1px 18px 19px;"},
                                           ScalingCase{1.0, "width: 0.5px; height: 1.5px;", "width: 0px; height: 1px;"},
                                           ScalingCase{1.0, "12.25px 1000px", "12px 1000px"},
                                           ScalingCase{1.5, "1000px", "1500px"},
                                           ScalingCase{1.5, "width: 12PX; font: 12pt; height: 2em; left: 50%;",
                                                       "width: 12PX; font: 12pt; height: 2em; left: 50%;"},
                                           ScalingCase{1.5, "image: url(/r/images/arrow_14px.png);",
                                                       "image: url(/r/images/arrow_21px.png);"},
                                           ScalingCase{1.5, "margin-left: -3px;", "margin-left: -4px;"},
                                           ScalingCase{1.5, "", ""}, ScalingCase{1.5, "color: red;", "color: red;"},
                                           ScalingCase{2.0, "1.px 007px", "2px 14px"}));

// The run's pinned font DPI and scale factor, as DPIinfo reads them from the screen.
struct ScreenCase {
  int fontDpi;
  int scaleFactor;
  double dpi;
  double dpr;
  const char* sheet;
  const char* scaled;
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << "font DPI " << c.fontDpi << " scale " << c.scaleFactor; }

class DPIinfoTest : public tolvmira::testing::GuiTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(DPIinfoTest, ReadsTheFactorAndRatioOfThePrimaryScreen) {
  const ScreenCase& c = GetParam();
  // Comes before getInstance(), because the instance keeps what it read when it was built.
  TOLVMIRA_RUN_AT(c.fontDpi, c.scaleFactor);
  const DPIinfo& dpi = DPIinfo::getInstance();
  EXPECT_DOUBLE_EQ(dpi.getDPI(), c.dpi);
  EXPECT_DOUBLE_EQ(dpi.getDPR(), c.dpr);
  EXPECT_EQ(dpi.getScaledStyleSheet(QString::fromLatin1(c.sheet)), QString::fromLatin1(c.scaled));
  // 13 * 1.5 is 19.5, cut to 19; the other cases run at factor 1.0.
  EXPECT_EQ(dpi.scaled(13), c.fontDpi == 108 ? 19 : 13);
  // -4.5 gives -4: the cut goes toward zero, not down to -5.
  EXPECT_EQ(dpi.scaled(-3), c.fontDpi == 108 ? -4 : -3);
}

// The last case doubles only the pixel ratio and expects 13px unchanged, so the ratio must stay
// out of style sheets.
INSTANTIATE_TEST_SUITE_P(Screens, DPIinfoTest,
                         ::testing::Values(ScreenCase{72, 1, 1.0, 1.0, "0.5px 12.25px 1000px", "0px 12px 1000px"},
                                           ScreenCase{108, 1, 1.5, 1.0, "1px 12px 13px", "1px 18px 19px"},
                                           ScreenCase{72, 2, 1.0, 2.0, "13px", "13px"}));

}  // namespace
