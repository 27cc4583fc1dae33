/*
 * Checks the display helpers against fixed tables and against widths and factors computed with the
 * same font metrics and DPI service that the helpers use, so that few expectations are tied to one
 * screen or font. Byte counts and line breaks run as parameterized tables, whose PrintTo overloads
 * make a failing row readable. The cases for labels, masks, pixmaps and the default language share
 * a GUI fixture; the link and indentation cases work on strings alone and run without it.
 */
#include <korvi-ui/texts/display_helpers.h>

#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/message_capture.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QFontMetrics>
#include <QtGui/QRegion>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

namespace {

using korvi::ui::bytesToHumanReadable;
using korvi::ui::generateManuallyWrapString;

struct BytesCase {
  unsigned long long bytes;
  bool base1000;
  const char* number;
  const char* unit;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BytesCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.bytes << (c.base1000 ? " base 1000" : " base 1024"); }

class BytesToHumanReadableTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BytesToHumanReadableTest, WritesAtMostThreeDigitsAndTheUnit) {
  const BytesCase& c = GetParam();
  std::pair<QString, QString> pair;
  bytesToHumanReadable(c.bytes, pair, c.base1000);
  EXPECT_EQ(pair.first, QString::fromLatin1(c.number));
  EXPECT_EQ(pair.second, QString::fromLatin1(c.unit));

  // The joined overload must give the same two parts with one blank between them, and the
  // base-1000 shortcut the same text again.
  const QString joined = QString::fromLatin1(c.number) + QLatin1Char(' ') + QString::fromLatin1(c.unit);
  QString text;
  bytesToHumanReadable(c.bytes, text, c.base1000);
  EXPECT_EQ(text, joined);
  if (c.base1000) {
    QString thousand;
    korvi::ui::bytesToHumanReadable1000(c.bytes, thousand);
    EXPECT_EQ(thousand, joined);
  }
}

// The ULL suffix makes the product 64 bits wide; 2^40 would overflow a 32-bit int.
constexpr unsigned long long kTiB = 1024ULL * 1024 * 1024 * 1024;

// Several rows sit on the two sides of a unit change. With base 1024, 999 stays in Bytes and 1000
// becomes 0.977 KB; 1023999 is still KB and 1024000 is MB. The base shows in 1048576, which reads
// 1 MB or 1.05 MB.
INSTANTIATE_TEST_SUITE_P(
    Table, BytesToHumanReadableTest,
    ::testing::Values(BytesCase{0, false, "0", "Bytes"}, BytesCase{999, false, "999", "Bytes"},
                      BytesCase{1000, false, "0.977", "KB"},
                      // 999.5 and 999.999 KB round up to a fourth digit: written in full, not "1e+03".
                      BytesCase{1023488, false, "1000", "KB"}, BytesCase{1023999, false, "1000", "KB"},
                      BytesCase{1024000, false, "0.977", "MB"}, BytesCase{1048576, false, "1", "MB"},
                      BytesCase{1500000000, false, "1.4", "GB"}, BytesCase{kTiB, false, "1", "TB"},
                      BytesCase{kTiB * 1024, false, "1024", "TB"}, BytesCase{0, true, "0", "Bytes"},
                      BytesCase{999, true, "999", "Bytes"}, BytesCase{1000, true, "1", "KB"},
                      BytesCase{999999, true, "1000", "KB"}, BytesCase{1023999, true, "1.02", "MB"},
                      BytesCase{1024000, true, "1.02", "MB"}, BytesCase{1048576, true, "1.05", "MB"},
                      BytesCase{1000000, true, "1", "MB"}, BytesCase{1500000000, true, "1.5", "GB"},
                      BytesCase{kTiB, true, "1.1", "TB"}));

TEST(I2sTest, FourBlanksPerLevel) {
  EXPECT_EQ(korvi::ui::i2s(0), "");
  EXPECT_EQ(korvi::ui::i2s(1), "    ");
  EXPECT_EQ(korvi::ui::i2s(3), std::string(12, ' '));
}

class DisplayWidgetTest : public tolvmira::testing::GuiTest {};

TEST_F(DisplayWidgetTest, ElideLabelCutsOnlyTextsWiderThanTheLimit) {
  QWidget window;
  QLabel label(&window);
  const QString full = QStringLiteral("Backup of the system volume finished with warnings");
  label.setText(full);
  label.setToolTip(QStringLiteral("before"));
  label.setGeometry(0, 0, 120, 20);
  window.show();
  const QFont font = label.font();
  const int advance = QFontMetrics(font).horizontalAdvance(full);

  // A text exactly as wide as the limit still fits, and the old tooltip has to survive.
  EXPECT_FALSE(korvi::ui::elideLabel(&label, advance, 4, font));
  EXPECT_EQ(label.text(), full);
  EXPECT_EQ(label.toolTip(), QStringLiteral("before"));

  // One pixel less forces the cut. This overload takes the label's own font, the one the limit was
  // measured with.
  EXPECT_TRUE(korvi::ui::elideLabel(&label, advance - 1, 4));
  EXPECT_EQ(label.toolTip(), full);
  // Cut to the label's own width less the margin, not to the limit.
  EXPECT_EQ(label.text(), QFontMetrics(font).elidedText(full, Qt::ElideRight, 116));
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
  // Dropping the last character, the ellipsis, must leave a plain prefix of the full text.
  EXPECT_TRUE(full.startsWith(label.text().chopped(1))) << label.text().toStdString();
}

TEST_F(DisplayWidgetTest, RoundWidgetClipsTheCornersOnly) {
  QWidget widget;
  widget.resize(100, 50);
  korvi::ui::makeRoundWidget(&widget, 10);
  const QRegion mask = widget.mask();
  // The 100x50 widget covers x 0 to 99 and y 0 to 49. The middle and the points near the edges
  // stay, the two corner points go, and (100, 25) lies just outside.
  EXPECT_TRUE(mask.contains(QPoint(50, 25)));
  EXPECT_TRUE(mask.contains(QPoint(50, 1)));
  EXPECT_TRUE(mask.contains(QPoint(1, 25)));
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  EXPECT_FALSE(mask.contains(QPoint(99, 49)));
  EXPECT_FALSE(mask.contains(QPoint(100, 25)));
}

TEST_F(DisplayWidgetTest, ScaledPixmapKeepsTheAspectAtTheScreensScale) {
  QPixmap picture(64, 32);
  picture.fill(QColor(10, 20, 30));
  const DPIinfo& dpi = DPIinfo::getInstance();
  const double factor = dpi.getDPI() * dpi.getDPR();
  // The 2:1 picture is limited by the width in a 16x16 box, giving 16x8, and by the height in a
  // 40x10 box, giving 20x10, each times the factor.
  const QPixmap square = korvi::ui::scaledPixmap(picture, 16);
  EXPECT_EQ(square.width(), static_cast<int>(16 * factor));
  EXPECT_EQ(square.height(), static_cast<int>(8 * factor));
  const QPixmap wide = korvi::ui::scaledPixmap(picture, 40, 10);
  EXPECT_EQ(wide.width(), static_cast<int>(20 * factor));
  EXPECT_EQ(wide.height(), static_cast<int>(10 * factor));
}

TEST_F(DisplayWidgetTest, AMissingPictureStaysNullWithoutAWarning) {
  tolvmira::testing::MessageCapture log;
  // Both overloads must return a null pixmap, and the empty log shows that no scaling warning was
  // raised on the way.
  EXPECT_TRUE(korvi::ui::scaledPixmap(QPixmap(), 48).isNull());
  EXPECT_TRUE(korvi::ui::scaledPixmap(QPixmap(), 345, 300).isNull());
  EXPECT_EQ(log.messages(QStringLiteral("default")), QStringList());
}

TEST_F(DisplayWidgetTest, ScaledPixmapFollowsTheScreenAtOtherSettings) {
  TOLVMIRA_RUN_AT(108, 2);
  QPixmap picture(64, 64);
  picture.fill(QColor(10, 20, 30));
  // Factor 1.5 times pixel ratio 2.
  EXPECT_EQ(korvi::ui::scaledPixmap(picture, 10).size(), QSize(30, 30));
}

struct WrapCase {
  const char* name;
  const char* text;
  // A count of average characters, which the test multiplies by the font's average width, so the
  // rows don't depend on the font.
  int widthInChars;
  const char* wrapped;
};

void PrintTo(const WrapCase& c, std::ostream* out) { *out << c.name; }

class ManualWrapTest : public tolvmira::testing::GuiTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(ManualWrapTest, BreaksInFrontOfTheWordThatRunsPastTheWidth) {
  const WrapCase& c = GetParam();
  const QFont font(QStringLiteral("DejaVu Sans"), 12);
  const int average = QFontMetrics(font).averageCharWidth();
  // With a zero average every text would count as fitting, and the rows would prove nothing.
  ASSERT_GT(average, 0);
  const QString text = QString::fromUtf8(c.text);
  EXPECT_EQ(generateManuallyWrapString(text, c.widthInChars * average, font, QStringLiteral("rus")),
            QString::fromUtf8(c.wrapped));
  // Other languages let the label wrap, however wide the text.
  EXPECT_EQ(generateManuallyWrapString(text, c.widthInChars * average, font, QStringLiteral("enu")), text);
}

// WideFirstWord: 9 characters with the blank exceed 5 at once, so a break comes even at the start;
// bb then adds 3 to 9 and gets another. BlankInsideATag: the blanks between attributes are
// skipped, go counts 3 and now 4, so the break falls before now. Cyrillic: the words count 10 and
// 12 against 12, in letters and not in UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ManualWrapTest,
    ::testing::Values(
        WrapCase{"Fits", "aaaa bbbb", 9, "aaaa bbbb"},
        WrapCase{"Plain", "aaaa bbbb cccc dddd", 10, "aaaa bbbb <br>cccc dddd"},
        WrapCase{"NeverInFrontOfTheLastWord", "aa bbbbbbbbbbbbbbbbbbbb", 5, "aa bbbbbbbbbbbbbbbbbbbb"},
        WrapCase{"WideFirstWord", "aaaaaaaa bb cc", 5, "<br>aaaaaaaa <br>bb cc"},
        WrapCase{"TwoTagsInOneWord", "<b>a</b><i>b</i> cd efgh ijkl", 7, "<b>a</b><i>b</i> cd <br>efgh ijkl"},
        WrapCase{"BlankInsideATag", "<a class=\"link-font\" href=\"u\">go</a> now later", 5,
                 "<a class=\"link-font\" href=\"u\">go</a> <br>now later"},
        WrapCase{"Cyrillic", "Резервное копирование завершено", 12, "Резервное <br>копирование завершено"}));

TEST_F(DisplayWidgetTest, ManualWrapLeavesTextUnchangedOutsideRussian) {
  // The harness runs in C.UTF-8, whose language is not Russian.
  const QFont font(QStringLiteral("DejaVu Sans"), 12);
  // At width 1 the Russian rule would break this text, so an unchanged result shows that another
  // default language was used. The empty text takes the early return.
  const QString text = QStringLiteral("aaaa bbbb cccc dddd eeee ffff");
  EXPECT_EQ(generateManuallyWrapString(text, 1, font), text);
  EXPECT_EQ(generateManuallyWrapString(QString(), 1, font, QStringLiteral("rus")), QString());
}

TEST(StyleHelpLinksTest, OnlyUnstyledHelpLinksTakeTheAppsLinkLook) {
  // The look goes right after the class attribute and before href, since the replacement covers
  // just the start of the tag.
  const QString look = QStringLiteral(" style=\"color:#00A282; text-decoration:none;\"");
  const struct {
    const char* text;
    QString expected;
  } cases[] = {
      {"See <a class=\"link-font\" href=\"u\">Learn more</a>.",
       QStringLiteral("See <a class=\"link-font\"") + look + QStringLiteral(" href=\"u\">Learn more</a>.")},
      {"<a class=\"link-font\" href=\"a\">1</a> and <a class=\"link-font\" href=\"b\">2</a>",
       QStringLiteral("<a class=\"link-font\"") + look +
           QStringLiteral(" href=\"a\">1</a> and <a class=\"link-font\"") + look + QStringLiteral(" href=\"b\">2</a>")},
      // A link styled by its text, or one of another class, keeps what it says.
      {"<a class=\"link-font\" style=\"color:#008DF2;\" href=\"u\">x</a>",
       QStringLiteral("<a class=\"link-font\" style=\"color:#008DF2;\" href=\"u\">x</a>")},
      {"<a href=\"u\">x</a>", QStringLiteral("<a href=\"u\">x</a>")},
      {"no link", QStringLiteral("no link")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvi::ui::styleHelpLinks(QString::fromUtf8(c.text)), c.expected) << c.text;
  }
}

TEST_F(DisplayWidgetTest, ClipToRoundedRectLeavesOnlyTheInnerFace) {
  QWidget window;
  window.resize(120, 80);
  korvi::ui::clipToRoundedRect(&window, QRect(10, 10, 100, 60), 8);
  const QRegion mask = window.mask();
  // The area covers x 10 to 109 and y 10 to 69. Points along its edges are inside; (10, 10), (11,
  // 69) and (109, 69) fall to the rounding, while (5, 5), (115, 40) and (60, 75) are in the window
  // but outside the area.
  const struct {
    QPoint at;
    bool inside;
  } cases[] = {
      {{60, 40}, true},  {{10, 40}, true},   {{60, 10}, true},   {{109, 40}, true}, {{5, 5}, false},
      {{10, 10}, false}, {{109, 69}, false}, {{115, 40}, false}, {{60, 75}, false}, {{11, 69}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.contains(c.at), c.inside) << c.at.x() << "," << c.at.y();
}

}  // namespace
