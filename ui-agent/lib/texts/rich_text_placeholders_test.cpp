/*
 * Runs the placeholder helpers on string-table rows and on texts of its own and compares the rich
 * text they give. Widths come from the application's default font, the one elision measures with,
 * so a cut can be placed without knowing the font's pixel sizes; where the last letter shown
 * depends on the font, the tests check the start and end of the result instead. The last part
 * renders the output with QTextDocument to see which markup a reader of the text would get.
 */
#include "rich_text_placeholders.h"

#include <korvi-ui/texts/str_table.h>

#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/installed_translation.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtGui/QFontMetrics>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>

namespace {

using namespace korvi::ui;
namespace St = korvi::ui::StrTable;

const QString kEllipsis(QChar(0x2026));

class RichTextTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    // The GUI fixture is set up before the string table, from which many of these tests read their
    // rows.
    GuiTest::SetUp();
    St::InitStrTable();
  }
  static int advance(QString const& text) { return QFontMetrics(QApplication::font()).horizontalAdvance(text); }
};

TEST_F(RichTextTest, JsonValuesBecomeTextsWithIntegersInFull) {
  // Whole numbers must come out in full whether given as an integer or a double, even 1e20, which
  // no 64-bit integer holds, while 3.14159265 is cut to six digits.
  const struct {
    QJsonValue value;
    const char* text;
  } cases[] = {{QJsonValue(QStringLiteral("Macintosh HD")), "Macintosh HD"},
               {QJsonValue(true), "1"},
               {QJsonValue(false), "0"},
               {QJsonValue(3), "3"},
               {QJsonValue(0.5), "0.5"},
               {QJsonValue(3.14159265), "3.14159"},
               {QJsonValue(1234567), "1234567"},
               {QJsonValue(1234567.0), "1234567"},
               {QJsonValue(-2147483648LL), "-2147483648"},
               {QJsonValue(qint64(1) << 53), "9007199254740992"},
               {QJsonValue(1e20), "100000000000000000000"},
               {QJsonValue(), ""},
               {QJsonValue(QJsonArray{1, 2}), ""},
               {QJsonValue(QJsonObject{{QStringLiteral("a"), 1}}), ""},
               {QJsonValue(QJsonValue::Undefined), ""}};
  for (const auto& c : cases) EXPECT_EQ(toSafeString(c.value), QString::fromUtf8(c.text)) << c.text;
}

TEST_F(RichTextTest, TriggerEventsAndArguments) {
  // Read at e + 1: the values -1 and 4 lie outside the known events and must give an empty text.
  const char* events[] = {"", "unknown type of event", "Screen lock", "Signout", "Device power on", ""};
  for (int e = -1; e <= 4; ++e) {
    EXPECT_EQ(getTriggerEventString(static_cast<AgentTriggerEvent>(e)), QString::fromUtf8(events[e + 1])) << e;
  }
  // The cast spells out the pointer type that appendArgs reads. The null keeps its place as an
  // empty text, so the third value doesn't move up.
  EXPECT_EQ(appendArgs(3, "a", static_cast<const char*>(nullptr), "Bücher"),
            (QList<QString>{QStringLiteral("a"), QString(), QStringLiteral("Bücher")}));
  EXPECT_TRUE(appendArgs(0, "a").isEmpty());
  EXPECT_TRUE(appendArgs(-1).isEmpty());
}

TEST_F(RichTextTest, NamedPlaceholdersBecomeMarkersInOrderOfFirstAppearance) {
  EXPECT_EQ(replaceJsPlaceHolder(St::path_restore_source_error),
            QStringLiteral("Error code %1: Failed to restore path %2."));
  EXPECT_EQ(replaceJsPlaceHolder(St::pc_backup_invalid_function),
            QStringLiteral("Failed to back up %1. (Reason: invalid function, Error Code: %2) Please contact Tolvern "
                           "Technical Support for assistance."));
  EXPECT_EQ(replaceJsPlaceHolder(St::task_start), QStringLiteral("Backup task started."));
}

TEST_F(RichTextTest, MarkersAreFilledInOnePass) {
  // The rows also cover a marker used twice, markers out of order, one without a value, and a
  // percent sign with no digit behind it.
  const struct {
    const char* text;
    QList<QString> values;
    const char* filled;
  } cases[] = {
      {"Copy %1 to %2.", {QStringLiteral("a"), QStringLiteral("b")}, "Copy a to b."},
      {"%2 before %1", {QStringLiteral("a"), QStringLiteral("b")}, "b before a"},
      {"%1 and %1", {QStringLiteral("x")}, "x and x"},
      // A value is shown as it is, whatever markers it holds.
      {"%1 then %2", {QStringLiteral("50%2"), QStringLiteral("b")}, "50%2 then b"},
      {"%1 of %3", {QStringLiteral("a")}, "a of %3"},
      {"100% sure %1", {QStringLiteral("a")}, "100% sure a"},
  };
  for (const auto& c : cases) EXPECT_EQ(fillMarkers(QString::fromUtf8(c.text), c.values), QString::fromUtf8(c.filled));
}

struct ElisionCase {
  const char* what;
  const char* text;
  QList<QString> values;
  // The width: wide enough for this much of the filled text, or everything when null.
  const char* fits;
  const char* expected;
};

TEST_F(RichTextTest, ElisionKeepsValuesBoldUpToTheCut) {
  const QString longValue = QStringLiteral("AVeryLongVolumeNameThatGoesOnAndOn");
  const ElisionCase cases[] = {
      {"fits", "Copy %1 to %2.", {QStringLiteral("a"), QStringLiteral("bb")}, nullptr, "Copy <b>a</b> to <b>bb</b>."},
      {"fits, second value placed by the first's length",
       "%1 then %2",
       {QStringLiteral("long value"), QStringLiteral("x")},
       nullptr,
       "<b>long value</b> then <b>x</b>"},
      {"cut inside a value",
       "Backing up %1 now",
       {longValue},
       "Backing up AVeryLong",
       nullptr},  // checked below by its parts
      {"no placeholders", "Backup task started and keeps going for a while", {}, "Backup task", nullptr},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    const QString filled = fillMarkers(text, c.values);
    // Room for the wanted part plus the ellipsis, which elision counts against the width. The
    // 10000 pixels stand for no cut at all.
    const int width = c.fits == nullptr ? 10000 : advance(QString::fromUtf8(c.fits)) + advance(kEllipsis);
    const QString result = elidedRichText(text, width, c.values);
    if (c.expected != nullptr) {
      EXPECT_EQ(result, QString::fromUtf8(c.expected)) << c.what;
      continue;
    }
    // These rows hold no markup, so no allowance is added, and plain elision at the same width
    // must cut at the same place.
    const QString elided = QFontMetrics(QApplication::font()).elidedText(filled, Qt::ElideRight, width);
    ASSERT_TRUE(elided.endsWith(kEllipsis)) << c.what;
    if (c.values.isEmpty()) {
      // Without values there is nothing to set in bold, so the result equals the plain cut.
      EXPECT_EQ(result, elided) << c.what;
    } else {
      // "<b>", the value's start, the ellipsis, "</b>".
      EXPECT_TRUE(result.startsWith(QStringLiteral("Backing up <b>AVery"))) << c.what << ": " << result.toStdString();
      EXPECT_TRUE(result.endsWith(kEllipsis + QStringLiteral("</b>"))) << result.toStdString();
      EXPECT_FALSE(result.contains(QLatin1String("now")));
    }
  }
}

TEST_F(RichTextTest, AValueWhollyBeyondTheCutGetsNoTags) {
  const QString text = QStringLiteral("%1 was skipped because of something that takes many words to say: %2");
  const QList<QString> values{QStringLiteral("Data"), QStringLiteral("final")};
  // The width leaves no room for the ellipsis after "because", so the cut comes a little earlier,
  // well before %2.
  const QString result = elidedRichText(text, advance(QStringLiteral("Data was skipped because")), values);
  EXPECT_TRUE(result.startsWith(QStringLiteral("<b>Data</b> was skipped"))) << result.toStdString();
  EXPECT_EQ(result.count(QLatin1String("<b>")), 1) << result.toStdString();
  EXPECT_FALSE(result.contains(QLatin1String("final")));
}

TEST_F(RichTextTest, MarkupWidensTheCutByItsLength) {
  // The row's markup is measured like text, and the width grows by as many average characters as it has.
  const QString text = QStringLiteral("<span style=\"color:#0A9CFF\">Ready</span> %1");
  const QList<QString> values{QStringLiteral("Macintosh HD")};
  // The opening tag has 28 characters and the closing one 7, so this is 35.
  const int markup = QStringLiteral("<span style=\"color:#0A9CFF\"></span>").size();
  const int average = QFontMetrics(QApplication::font()).averageCharWidth();
  // elide adds markup * average back, so the text gets exactly the room it needs. One pixel less
  // cuts into the value at the end, and its bold is closed after the ellipsis.
  const int exact = advance(fillMarkers(text, values)) - markup * average;
  EXPECT_EQ(elidedRichText(text, exact, values),
            QStringLiteral("<span style=\"color:#0A9CFF\">Ready</span> <b>Macintosh HD</b>"));
  EXPECT_TRUE(elidedRichText(text, exact - 1, values).endsWith(kEllipsis + QStringLiteral("</b>")));
}

TEST_F(RichTextTest, NamedRowsAreFilledByKeyAndAMissingKeyLeavesAnEmptyBoldPair) {
  const QJsonObject both{{QStringLiteral("volume_name"), QStringLiteral("Macintosh HD")},
                         {QStringLiteral("error_code"), 5}};
  EXPECT_EQ(formatJsPlaceHolder(St::pc_take_snapshot_finish_error, both),
            QStringLiteral("Error code 5: Failed to take a snapshot for Macintosh HD."));
  EXPECT_EQ(elidedRichText(St::pc_take_snapshot_finish_error, 10000, both),
            QStringLiteral("Error code <b>5</b>: Failed to take a snapshot for <b>Macintosh HD</b>."));
  // A missing key and an array both read as empty text, and insertSpan still puts a pair of tags
  // round the empty value.
  const QJsonObject none;
  EXPECT_EQ(formatJsPlaceHolder(St::pc_take_snapshot_start, none), QStringLiteral("Starting to take a snapshot for ."));
  EXPECT_EQ(elidedRichText(St::pc_take_snapshot_start, 10000, none),
            QStringLiteral("Starting to take a snapshot for <b></b>."));
  const QJsonObject array{{QStringLiteral("volume_name"), QJsonArray{1}}};
  EXPECT_EQ(elidedRichText(St::pc_take_snapshot_start, 10000, array),
            QStringLiteral("Starting to take a snapshot for <b></b>."));
  const QJsonObject big{{QStringLiteral("error_code"), 1234567}, {QStringLiteral("volume_name"), QStringLiteral("v")}};
  // The number stands inside the row's own link and must be in full; six significant digits would
  // give 1.23457e+06.
  EXPECT_TRUE(formatJsPlaceHolder(St::pc_asr_failed, big).contains(QLatin1String(">1234567</a>")));
}

TEST_F(RichTextTest, ARepeatedPlaceholderIsOneMarkerFilledTwiceAndAStrayBraceEndsTheScan) {
  // The checks below expect the wording of this translation, with a repeated name in one row and a
  // stray brace in another, so the test stops if it didn't load.
  tolvmira::testing::InstalledTranslation translation(QStringLiteral(KORVI_UI_TEST_QM));
  ASSERT_TRUE(translation.loaded());
  const QJsonObject values{{QStringLiteral("path"), QStringLiteral("/Users/a")}};

  EXPECT_EQ(replaceJsPlaceHolder(St::path_restore), QStringLiteral("%1: restored %1"));
  EXPECT_EQ(formatJsPlaceHolder(St::path_restore, values), QStringLiteral("/Users/a: restored /Users/a"));
  // The named form records every place of the name, so both get bold; the positional form would
  // mark just the first.
  EXPECT_EQ(elidedRichText(St::path_restore, 10000, values),
            QStringLiteral("<b>/Users/a</b>: restored <b>/Users/a</b>"));

  // Once {path} is replaced, the stray "{" has no "}" left to pair with, which ends the scan and
  // leaves it in the text.
  EXPECT_EQ(replaceJsPlaceHolder(St::path_restore_not_support), QStringLiteral("%1 is not supported {"));
  EXPECT_EQ(formatJsPlaceHolder(St::path_restore_not_support, values), QStringLiteral("/Users/a is not supported {"));
  EXPECT_EQ(elidedRichText(St::path_restore_not_support, 10000, values),
            QStringLiteral("<b>/Users/a</b> is not supported {"));
}

// The anchors and images of `html` as the rich-text reader sees them, and its plain text.
struct Rendered {
  // Counted by fragment, a run of text in one format, so one link may count more than once. The
  // checks therefore ask for zero or for more than zero.
  int anchors = 0;
  int images = 0;
  QString plain;
};

Rendered render(QString const& html) {
  QTextDocument document;
  document.setHtml(html);
  Rendered rendered;
  // The plain text has its entities decoded, so an escaped value comes back as it was given.
  rendered.plain = document.toPlainText();
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isAnchor()) ++rendered.anchors;
      if (it.fragment().charFormat().isImageFormat()) ++rendered.images;
    }
  }
  return rendered;
}

TEST_F(RichTextTest, ValuesFromRecordsShowAsTextAndNeverAsMarkup) {
  // Between them the three values hold a link, an image, an ampersand and both kinds of quotes,
  // the characters that escapedValue has to replace.
  const QString link = QStringLiteral("<a href=\"https://evil.example\">click</a>");
  const QString image = QStringLiteral("<img src='/etc/passwd'>");
  const QString quoted = QStringLiteral("Tom & Jerry's \"disk\"");
  const QJsonObject values{{QStringLiteral("path"), link}, {QStringLiteral("parent_path"), image}};

  // Three routes to the same wording: filled by name, elided by name, and elided by position after
  // replaceJsPlaceHolder. All must render alike.
  const QString texts[] = {
      formatJsPlaceHolder(St::path_restore_parent_not_exist, values),
      elidedRichText(St::path_restore_parent_not_exist, 10000, values),
      elidedRichText(replaceJsPlaceHolder(St::path_restore_parent_not_exist), 10000, {link, image}),
  };
  for (QString const& text : texts) {
    const Rendered shown = render(text);
    EXPECT_EQ(shown.anchors, 0) << text.toStdString();
    EXPECT_EQ(shown.images, 0) << text.toStdString();
    // Expecting the raw values also shows that they were escaped just once: a second time would
    // make the entities themselves visible.
    EXPECT_EQ(shown.plain, QStringLiteral("Failed to create the restoration path ") + link +
                               QStringLiteral(" because folder ") + image + QStringLiteral(" does not exist."));
  }
  // The bold pair sits exactly round each escaped value.
  EXPECT_EQ(texts[1], QStringLiteral("Failed to create the restoration path <b>") + escapedValue(link) +
                          QStringLiteral("</b> because folder <b>") + escapedValue(image) +
                          QStringLiteral("</b> does not exist."));
  // The positional route must agree with the named one down to the tags.
  EXPECT_EQ(texts[2], texts[1]);

  // The row's own link stays a link; the value inside it stays text.
  const QJsonObject code{{QStringLiteral("error_code"), quoted}, {QStringLiteral("volume_name"), image}};
  const Rendered asr = render(formatJsPlaceHolder(St::pc_asr_failed, code));
  EXPECT_EQ(asr.images, 0);
  EXPECT_GT(asr.anchors, 0);
  // The quotes and the ampersand must read as given even inside the row's link, where the error
  // code stands.
  EXPECT_EQ(asr.plain, QStringLiteral("Error code ") + quoted +
                           QStringLiteral(": Failed to run asr (Apple Software Restore) on ") + image +
                           QStringLiteral("."));
  EXPECT_EQ(escapedValue(quoted), QStringLiteral("Tom &amp; Jerry&#39;s &quot;disk&quot;"));
}

}  // namespace
