/*
 * Checks formatLogString, which turns a record's type and JSON body into the text of one log line.
 * The tests build records, format them whole (false) and elided (true), and compare the result
 * with English wording, either rebuilt from a table of types or written out by hand. The fixture
 * prepares the string table and sends the logger to a file in a temporary directory, so that tests
 * can also count the warnings that unknown types leave. Elided mode sets values in bold, which is
 * why the two modes need separate expectations even where nothing is cut.
 */
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_display.h>

#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <json/value.h>

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QApplication>

#include <fstream>
#include <set>

namespace {

using korvi::ui::formatLogString;
using korvi::ui::LogData;
namespace St = korvi::ui::StrTable;

// Wide enough that elided mode cuts nothing, so its bold markup can be compared in full.
constexpr int kWide = 100000;
// The one-character ellipsis that QFontMetrics::elidedText puts at a cut, not three dots.
const QString kCutMark(QChar(0x2026));

class ActivityLogTest : public tolvmira::testing::GuiTest {
 protected:
  // The base class is set up first, then the string table that the expectations and the formatter
  // read.
  void SetUp() override {
    GuiTest::SetUp();
    St::InitStrTable();
    // The default logger into a file of the test, every component at debug level.
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    // The temporary stream above closes at the end of its statement, so the levels file is
    // complete before its path is handed over here. A failed assertion in SetUp keeps the test
    // body from running.
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("log"), dir_.file("levels"), "", 2, Logger::THREAD_SAFE,
                                 Logger::DEFAULT_NAME),
              0);
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  // Reads the file from its start on each call, so the text holds everything logged since the test
  // began.
  std::string logText() const { return tolvkit::testing::readFile(dir_.file("log")); }
  // Measures with the application font, the same one the elision test uses for its expected text.
  static int advance(QString const& text) { return QFontMetrics(QApplication::font()).horizontalAdvance(text); }

  // GoogleTest builds a new fixture for each test, so each one starts with a log of its own and
  // warnings of another test cannot upset the counts. Members are destroyed after TearDown, so the
  // directory outlives the logger that writes into it.
  tolvkit::testing::TempDir dir_;
};

// Sets type and body only; the other fields stay as the default construction of LogData leaves
// them. The body is taken by value, so one Json::Value can serve several records.
LogData record(int type, Json::Value body) {
  LogData log;
  log.type = type;
  log.body = std::move(body);
  return log;
}

// One row of the type table. `fill` tells expected() how the placeholders of the English row named
// by `key` are to be filled: "plain", "arg", "named" and the "percent:" forms are treated
// specially, and other words mean ordinary brace placeholders.
struct KnownType {
  int type;
  QString key;
  QString fill;
};

// Reads the table as three words a line, for instance "7004 some_key named". A function that
// returns a value cannot use ASSERT, so a file that does not open only records a failure here and
// yields an empty list, which the size check in the caller then catches.
std::vector<KnownType> knownTypes() {
  QFile file(QStringLiteral(KORVI_UI_SOURCE_DIR "/lib/texts/testdata/activity_log_types.txt"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  std::vector<KnownType> types;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // simplified() trims the line and folds runs of blanks into one space, so aligned columns
    // still split into three fields.
    const QList<QByteArray> fields = line.simplified().split(' ');
    // Blank lines fail the field count. The test for '#' is still needed, because a comment such
    // as "# two words" has three fields as well.
    if (fields.size() != 3 || fields[0].startsWith('#')) continue;
    types.push_back({fields[0].toInt(), QString::fromLatin1(fields[1]), QString::fromLatin1(fields[2])});
  }
  return types;
}

// The text a reader expects: the English row with each placeholder replaced by its value, in bold when
// `bold`.
QString expected(KnownType const& t, bool bold) {
  // Keys are placeholder names, not body members: {task} is filled from "task_name" in fullBody(),
  // and {trigger_event} shows the wording for the number 1. The values contain no braces, so the
  // order of the replacements does not matter.
  const QMap<QString, QString> values = {
      {QStringLiteral("volume_name"), QStringLiteral("VOL")},
      {QStringLiteral("task"), QStringLiteral("TASK")},
      {QStringLiteral("path"), QStringLiteral("PATH")},
      {QStringLiteral("parent_path"), QStringLiteral("PARENT")},
      {QStringLiteral("error_code"), QStringLiteral("E42")},
      {QStringLiteral("exit_code"), QStringLiteral("X7")},
      {QStringLiteral("interval_start"), QStringLiteral("IS")},
      {QStringLiteral("interval_end"), QStringLiteral("IE")},
      {QStringLiteral("inode_number"), QStringLiteral("INO")},
      {QStringLiteral("trigger_event"), QStringLiteral("Screen lock")},
      // The timed-out script rows never name the script.
      {QStringLiteral("script_result_path"), t.fill == QLatin1String("named") ? QStringLiteral("SCRIPT") : QString()},
  };
  // Copies `bold` as it is now; clearing the parameter further down does not change what this
  // lambda does.
  const auto shown = [bold](QString const& value) {
    return bold ? QStringLiteral("<b>") + value + QStringLiteral("</b>") : value;
  };
  QString text = QString::fromUtf8(St::englishText(St::LookupStrID(t.key)));
  // These rows use %1 instead of a named placeholder. A fill ending in "email" expects the body's
  // email, the others its plan name.
  if (t.fill.startsWith(QLatin1String("percent:"))) {
    const QString value = t.fill.endsWith(QLatin1String("email")) ? QStringLiteral("a@b") : QStringLiteral("PLAN");
    return text.replace(QLatin1String("%1"), shown(value));
  }
  if (t.fill == QLatin1String("plain")) return text;
  // Rows of this kind show their value without bold in elided mode too. The lambda still holds the
  // old flag, so the loop has to test `bold` itself before calling it.
  if (t.fill == QLatin1String("arg")) bold = false;
  for (auto it = values.begin(); it != values.end(); ++it) {
    // An empty value still gets its tags when bold: a script row that is not "named" reads
    // "<b></b>" at that spot.
    text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), bold ? shown(it.value()) : it.value());
  }
  return text;
}

// Holds a value for each placeholder that expected() knows, so one body serves all types. There is
// no "cbt" member, so no row should gain the "[CBT]" suffix, which expected() does not add.
Json::Value fullBody() {
  Json::Value body(Json::objectValue);
  body["volume_name"] = "VOL";
  body["task_name"] = "TASK";
  body["path"] = "PATH";
  body["parent_path"] = "PARENT";
  body["error_code"] = "E42";
  body["exit_code"] = "X7";
  body["script_result_path"] = "SCRIPT";
  body["trigger_event"] = 1;
  body["interval_start"] = "IS";
  body["interval_end"] = "IE";
  body["inode_number"] = "INO";
  body["email"] = "a@b";
  body["plan_name"] = "PLAN";
  return body;
}

TEST_F(ActivityLogTest, EveryKnownTypeInBothModes) {
  const std::vector<KnownType> types = knownTypes();
  // Without this check an unreadable or shortened table would leave the loop below with little or
  // nothing to test and still pass. Adding a known type means changing the table and this number
  // together.
  ASSERT_EQ(types.size(), 116u);
  std::set<int> known;
  for (KnownType const& t : types) {
    // expected() passes this id straight to englishText, so a key that is not found has to stop
    // the test first.
    ASSERT_GE(St::LookupStrID(t.key), 0) << t.type;
    known.insert(t.type);
    // The same record goes through both modes, so a difference between the texts comes from the
    // mode and the width alone.
    const LogData log = record(t.type, fullBody());
    EXPECT_EQ(formatLogString(log, false, 449), expected(t, false)) << t.type;
    EXPECT_EQ(formatLogString(log, true, kWide), expected(t, true)) << t.type;
  }
  // Every other type of the ranges is unknown: no text, one warning each.
  int unknown = 0;
  // The range holds 7303 numbers. If the 116 known types are distinct and all lie in it, 7187
  // remain to be tried as unknown.
  for (int type = 999; type <= 8301; ++type) {
    if (known.count(type) != 0) continue;
    ++unknown;
    EXPECT_EQ(formatLogString(record(type, fullBody()), false, 449), QString()) << type;
  }
  // Read once after both loops, so a warning wrongly logged for a known type would also push the
  // count above `unknown`.
  const std::string log = logText();
  size_t warnings = 0;
  // Each search resumes one character after the start of the last hit, so no message is counted
  // twice.
  for (size_t at = log.find("unknown log type: "); at != std::string::npos;
       at = log.find("unknown log type: ", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, static_cast<size_t>(unknown));
}

// Covers a number inside the range swept above, one beyond it and a negative one, each looked up
// by its own message.
TEST_F(ActivityLogTest, UnknownTypesGiveNothingAndOneWarningEach) {
  for (int type : {8010, 9999, -1}) {
    EXPECT_EQ(formatLogString(record(type, fullBody()), false, 449), QString()) << type;
    const std::string text = logText();
    // The line break ends the number, so a longer one that merely begins with the same digits does
    // not match.
    const std::string wanted = "unknown log type: " + std::to_string(type) + "\n";
    EXPECT_NE(text.find(wanted), std::string::npos) << text;
    // The first and the last hit are at the same position only if the message was logged exactly
    // once.
    EXPECT_EQ(text.find(wanted), text.rfind(wanted)) << text;
    EXPECT_NE(text.find("[WARNIN]"), std::string::npos) << text;
  }
}

// Pins down records whose text depends on more than a plain replacement: a null body, a trigger
// number with and without wording, the CBT flag, missing values, links and numeric members.
TEST_F(ActivityLogTest, ParticularRecords) {
  Json::Value snapshot(Json::objectValue);
  snapshot["volume_name"] = "Macintosh HD";
  snapshot["error_code"] = "5";
  // Trigger 2 has the wording "Signout". Trigger 7 has none, and the sentence is then expected
  // with a gap rather than dropped.
  Json::Value event2(Json::objectValue);
  event2["trigger_event"] = 2;
  Json::Value event7(Json::objectValue);
  event7["trigger_event"] = 7;
  Json::Value cbt(Json::objectValue);
  cbt["volume_name"] = "Data";
  cbt["cbt"] = true;
  // Differs from `cbt` in the flag alone: false must read like an absent flag, with no "[CBT]" at
  // the end.
  Json::Value noCbt = cbt;
  noCbt["cbt"] = false;
  Json::Value script(Json::objectValue);
  script["script_result_path"] = "/tmp/out";
  // The code is a JSON number here and a string in `stringCode`. Both must appear as written, so
  // 1234567 gets no digit grouping.
  Json::Value numeric(Json::objectValue);
  numeric["error_code"] = 1234567;
  numeric["volume_name"] = "Data";
  Json::Value stringCode = numeric;
  stringCode["error_code"] = "0x5";
  Json::Value inode(Json::objectValue);
  inode["inode_number"] = 77;
  inode["volume_name"] = "Data";
  const QString steps =
      QStringLiteral("<a class=\"link-font\" href=\"https://kb.korvi.example/mac/repair-disk\">these steps</a>");
  // Opens the anchor without closing it. The expected texts add the code and "</a>" themselves,
  // since elided mode puts the bold tags inside the link.
  const QString link = QStringLiteral("<a class=\"link-font\" href=\"https://kb.korvi.example/backup/error-codes\">");
  // `normal` is the whole text and `elided` the text at a width where nothing is cut, so the two
  // columns differ only in bold tags.
  const struct {
    int type;
    Json::Value body;
    QString normal;
    QString elided;
  } cases[] = {
      {1000, Json::Value(), St::LoadStr(St::internal_error), St::LoadStr(St::internal_error)},
      {7004, snapshot, QStringLiteral("Error code 5: Failed to take a snapshot for Macintosh HD."),
       QStringLiteral("Error code <b>5</b>: Failed to take a snapshot for <b>Macintosh HD</b>.")},
      {1115, event2, QStringLiteral("Backup task triggered by Signout."),
       QStringLiteral("Backup task triggered by <b>Signout</b>.")},
      {1115, event7, QStringLiteral("Backup task triggered by ."), QStringLiteral("Backup task triggered by <b></b>.")},
      {7012, cbt, QStringLiteral("Reading and uploading the volume content of Data. [CBT]"),
       QStringLiteral("Reading and uploading the volume content of <b>Data</b>. [CBT]")},
      {7012, noCbt, QStringLiteral("Reading and uploading the volume content of Data."),
       QStringLiteral("Reading and uploading the volume content of <b>Data</b>.")},
      {7048, script, QStringLiteral("Terminated the pre-freeze script  because it timed out."),
       QStringLiteral("Terminated the pre-freeze script <b></b> because it timed out.")},
      {7090, numeric,
       QStringLiteral("Error code ") + link +
           QStringLiteral("1234567</a>: Failed to run asr (Apple Software Restore) on Data."),
       QStringLiteral("Error code ") + link +
           QStringLiteral("<b>1234567</b></a>: Failed to run asr (Apple Software Restore) on <b>Data</b>.")},
      // The numeric code shows in both modes, as the text code does.
      {7076, numeric,
       QStringLiteral("Error code ") + link + QStringLiteral("1234567</a>: Failed to take a snapshot for Data."),
       QStringLiteral("Error code ") + link +
           QStringLiteral("<b>1234567</b></a>: Failed to take a snapshot for <b>Data</b>.")},
      {7076, stringCode,
       QStringLiteral("Error code ") + link + QStringLiteral("0x5</a>: Failed to take a snapshot for Data."),
       QStringLiteral("Error code ") + link +
           QStringLiteral("<b>0x5</b></a>: Failed to take a snapshot for <b>Data</b>.")},
      {7020, numeric, QStringLiteral("Error code 1234567: Failed to read the snapshot. Check and fix the disk errors."),
       QStringLiteral("Error code 1234567: Failed to read the snapshot. Check and fix the disk errors.")},
      {7103, inode,
       QStringLiteral("File 77 on disk Data is defective. Follow ") + steps + QStringLiteral(" to solve this issue."),
       QStringLiteral("File <b>77</b> on disk <b>Data</b> is defective. Follow ") + steps +
           QStringLiteral(" to solve this issue.")},
  };
  for (const auto& c : cases) {
    const LogData log = record(c.type, c.body);
    EXPECT_EQ(formatLogString(log, false, 449), c.normal) << c.type;
    // The whole text ignores the width.
    EXPECT_EQ(formatLogString(log, false, 30), c.normal) << c.type;
    // An actual cut is not tested here, only the markup; the next test covers the cut.
    EXPECT_EQ(formatLogString(log, true, kWide), c.elided) << c.type;
  }
}

// Expects a row without values to be shortened as raw text, tags included, to 20 pixels less than
// the width passed in.
TEST_F(ActivityLogTest, PlainRowsWithLinksAreCutByTheirRawLength) {
  const QString row = St::LoadStr(St::pc_need_reset_smc);
  // The width of the first 60 raw characters, tags counted. The ellipsis needs room as well, so
  // fewer than 60 of them survive.
  const int width = advance(row.left(60));
  // The call gets 20 pixels more than the expected text is elided to, so the two agree only while
  // the formatter holds back exactly that margin.
  const QString elided = formatLogString(record(7101, Json::Value()), true, width + 20);
  EXPECT_EQ(elided, QFontMetrics(QApplication::font()).elidedText(row, Qt::ElideRight, width));
  EXPECT_TRUE(elided.endsWith(kCutMark));
  // Markup counted as text: the cut falls inside the first anchor's tag.
  EXPECT_TRUE(elided.contains(QLatin1String("<a class="))) << elided.toStdString();
  EXPECT_FALSE(elided.contains(QLatin1String("NVRAM")));
}

// The texts are displayed as rich text, so markup inside a record's value has to appear as
// characters and not take effect.
TEST_F(ActivityLogTest, ValuesOfRecordsAreEscapedInBothModes) {
  Json::Value body(Json::objectValue);
  // Covers angle brackets and single quotes; the ampersand comes from the parent path, and the
  // bold tags in the volume name imitate the formatter's own markup.
  body["path"] = "<img src='/etc/passwd'>";
  body["parent_path"] = "a&b";
  body["volume_name"] = "<b>x</b>";
  const struct {
    int type;
    const char* normal;
  } cases[] = {
      {6003, "Restore path &lt;img src=&#39;/etc/passwd&#39;&gt; restored."},
      {6015,
       "Failed to create the restoration path &lt;img src=&#39;/etc/passwd&#39;&gt; because folder a&amp;b does "
       "not exist."},
      {7002, "Starting to take a snapshot for &lt;b&gt;x&lt;/b&gt;."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogString(record(c.type, body), false, 449), QString::fromUtf8(c.normal)) << c.type;
    // Elided mode adds real bold tags of its own, so this looks for the one tag that could only
    // come from the record.
    EXPECT_FALSE(formatLogString(record(c.type, body), true, kWide).contains(QLatin1String("<img"))) << c.type;
  }
}

}  // namespace
