#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

namespace {

struct ScalingCase {
  double factor;
  const char* sheet;
  const char* scaled;
};

void PrintTo(const ScalingCase& c, std::ostream* out) { *out << c.factor << " \"" << c.sheet << '"'; }

class StyleLengthScalingTest : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(StyleLengthScalingTest, MultipliesEveryPixelLengthAndDropsTheFraction) {
  const ScalingCase& c = GetParam();
  EXPECT_EQ(scaleStyleSheetLengths(QString::fromLatin1(c.sheet), c.factor), QString::fromLatin1(c.scaled));
}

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

class DPIinfoTest : public tolvmira::testing::GuiTest {};

TEST_F(DPIinfoTest, AtFontDpi72TheFactorIsOneAndOnlyFractionsChange) {
  TOLVMIRA_RUN_AT(72, 1);
  const DPIinfo& dpi = DPIinfo::getInstance();
  EXPECT_DOUBLE_EQ(dpi.getDPI(), 1.0);
  EXPECT_DOUBLE_EQ(dpi.getDPR(), 1.0);
  EXPECT_EQ(dpi.getScaledStyleSheet(QStringLiteral("0.5px 12.25px 1000px")), QStringLiteral("0px 12px 1000px"));
}

TEST_F(DPIinfoTest, AtFontDpi108TheFactorIsOneAndAHalf) {
  TOLVMIRA_RUN_AT(108, 1);
  const DPIinfo& dpi = DPIinfo::getInstance();
  EXPECT_DOUBLE_EQ(dpi.getDPI(), 1.5);
  EXPECT_DOUBLE_EQ(dpi.getDPR(), 1.0);
  EXPECT_EQ(dpi.getScaledStyleSheet(QStringLiteral("1px 12px 13px")), QStringLiteral("1px 18px 19px"));
}

TEST_F(DPIinfoTest, AScaleFactorOfTwoIsThePixelRatioAndLeavesTheFactor) {
  TOLVMIRA_RUN_AT(72, 2);
  const DPIinfo& dpi = DPIinfo::getInstance();
  EXPECT_DOUBLE_EQ(dpi.getDPI(), 1.0);
  EXPECT_DOUBLE_EQ(dpi.getDPR(), 2.0);
  EXPECT_EQ(dpi.getScaledStyleSheet(QStringLiteral("13px")), QStringLiteral("13px"));
}

}  // namespace
