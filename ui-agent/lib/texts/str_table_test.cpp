#include <korvi-ui/texts/str_table.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvmira-qt/services/tolv_locale.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/installed_translation.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QXmlStreamReader>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>

#include <set>
#include <string>

namespace {

namespace St = korvi::ui::StrTable;

const QChar kNoBreakSpace(0x00A0);

QString english(int id) { return QString::fromUtf8(St::englishText(id)); }

using tolvmira::testing::InstalledTranslation;

class StrTableTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    St::InitStrTable();
  }
};

TEST_F(StrTableTest, EveryEnumeratorHasOneRowWithAKeyUniqueWithoutRegardToCase) {
  EXPECT_EQ(St::kStringCount, St::region_us + 1);
  EXPECT_EQ(St::kStringCount, 435);
  std::set<std::string> folded;
  for (int id = 0; id < St::kStringCount; ++id) {
    ASSERT_NE(St::key(id), nullptr) << id;
    const QString key = QString::fromLatin1(St::key(id));
    EXPECT_TRUE(folded.insert(key.toLower().toStdString()).second) << "key again: " << key.toStdString();
    EXPECT_EQ(St::LookupStrID(key), id) << key.toStdString();
    EXPECT_FALSE(english(id).trimmed().isEmpty()) << key.toStdString();
  }
  EXPECT_EQ(St::key(St::kStringCount), nullptr);
  EXPECT_EQ(St::LoadStr(St::kStringCount), QString());
  EXPECT_EQ(St::LoadStr(-1), QString());
  // Rows others pick by offset from the first of a pair.
  EXPECT_EQ(St::wizard_fda_click_allow_before_macos13, St::wizard_fda_click_allow_after_macos13 + 1);
  EXPECT_EQ(St::wizard_fda_desc_before_macos13, St::wizard_fda_desc_after_macos13 + 1);
}

TEST_F(StrTableTest, LookupIgnoresCaseAndAnswersMinusOneForNoRow) {
  const struct {
    const char* key;
    int id;
  } cases[] = {{"BTN_OK", St::btn_ok},
               {"btn_ok", St::btn_ok},
               {"pc_trigger_backup_failed", St::PC_TRIGGER_BACKUP_FAILED},
               {"btn_cancel", 0},
               {"region_us", St::kStringCount - 1},
               {"", -1},
               {"btn_ok ", -1},
               {"no_such_row", -1}};
  for (const auto& c : cases) EXPECT_EQ(St::LookupStrID(QString::fromLatin1(c.key)), c.id) << '"' << c.key << '"';
}

TEST_F(StrTableTest, SixRowsEndInANoBreakSpaceAndFrankfurtInABlank) {
  const std::set<int> expected = {St::desc_wizard_connecting,   St::desc_status_error,       St::desc_exit_app,
                                  St::err_query_service_failed, St::desc_permissioned_group, St::err_auth};
  std::set<int> ending;
  for (int id = 0; id < St::kStringCount; ++id) {
    if (St::LoadStr(id).endsWith(kNoBreakSpace)) ending.insert(id);
  }
  EXPECT_EQ(ending, expected);
  EXPECT_EQ(St::LoadStr(St::desc_status_error), QStringLiteral("Error") + kNoBreakSpace);
  EXPECT_EQ(St::LoadStr(St::desc_wizard_connecting), QStringLiteral("Connecting to server...") + kNoBreakSpace);
  EXPECT_EQ(St::LoadStr(St::desc_city_frankfur), QStringLiteral("Frankfurt "));
}

TEST_F(StrTableTest, PositionalMarkersRunFromOneWithoutGaps) {
  static const QRegularExpression marker(QStringLiteral("%(\\d+)"));
  for (int id = 0; id < St::kStringCount; ++id) {
    std::set<int> numbers;
    for (auto it = marker.globalMatch(english(id)); it.hasNext();) numbers.insert(it.next().captured(1).toInt());
    int expected = 1;
    for (int n : numbers) EXPECT_EQ(n, expected++) << St::key(id) << ": " << St::englishText(id);
  }
  EXPECT_TRUE(english(St::weekly_backup).contains(QLatin1String("%2 every %1")));
}

TEST_F(StrTableTest, NamedPlaceholdersAreOnlyTheWordingsOwn) {
  const QSet<QString> known = {
      QStringLiteral("volume_name"),        QStringLiteral("task"),          QStringLiteral("path"),
      QStringLiteral("parent_path"),        QStringLiteral("error_code"),    QStringLiteral("exit_code"),
      QStringLiteral("script_result_path"), QStringLiteral("trigger_event"), QStringLiteral("interval_start"),
      QStringLiteral("interval_end"),       QStringLiteral("inode_number")};
  static const QRegularExpression braces(QStringLiteral("\\{([^{}]*)\\}"));
  QSet<QString> used;
  for (int id = 0; id < St::kStringCount; ++id) {
    const QString text = english(id);
    for (auto it = braces.globalMatch(text); it.hasNext();) {
      const QString name = it.next().captured(1);
      EXPECT_TRUE(known.contains(name)) << St::key(id) << ": {" << name.toStdString() << "}";
      used.insert(name);
    }
    // Every brace belongs to a placeholder.
    QString rest = text;
    rest.remove(braces);
    EXPECT_FALSE(rest.contains(QLatin1Char('{')) || rest.contains(QLatin1Char('}'))) << St::key(id);
  }
  EXPECT_EQ(used, known);
}

QSet<QString> helpAddresses() {
  QFile file(QStringLiteral(KORVI_UI_SOURCE_DIR "/help-addresses.txt"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  QSet<QString> addresses;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QString address = QString::fromUtf8(line).trimmed();
    if (!address.isEmpty() && !address.startsWith(QLatin1Char('#'))) addresses.insert(address);
  }
  return addresses;
}

// The link targets of `html` as the rich-text reader sees them.
QSet<QString> parsedLinks(QString const& html, QString* plain) {
  QTextDocument document;
  document.setHtml(html);
  *plain = document.toPlainText();
  QSet<QString> links;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isAnchor()) links.insert(it.fragment().charFormat().anchorHref());
    }
  }
  return links;
}

TEST_F(StrTableTest, RichTextsParseAndLinkOnlyToHelpArticlesSettingsPanesOrTheCallersAddress) {
  QSet<QString> allowed = helpAddresses();
  ASSERT_FALSE(allowed.isEmpty());
  for (const QString& address : allowed)
    EXPECT_TRUE(address.startsWith(QLatin1String("https://"))) << address.toStdString();
  allowed.insert(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
  allowed.insert(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?General"));
  allowed.insert(QStringLiteral("%1"));

  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  static const QRegularExpression href(QStringLiteral("href=[\"']([^\"']*)[\"']"));
  QSet<QString> linked;
  int richRows = 0;
  for (int id = 0; id < St::kStringCount; ++id) {
    const QString text = english(id);
    if (!text.contains(tag)) continue;
    ++richRows;
    QSet<QString> written;
    for (auto it = href.globalMatch(text); it.hasNext();) written.insert(it.next().captured(1));
    QString plain;
    const QSet<QString> parsed = parsedLinks(text, &plain);
    // Whatever is written as a link is read as one, and no tag is left over as text (a lone ">" is text).
    EXPECT_EQ(parsed, written) << St::key(id);
    EXPECT_FALSE(plain.contains(QLatin1Char('<'))) << St::key(id);
    for (const QString& target : parsed) {
      EXPECT_TRUE(allowed.contains(target)) << St::key(id) << " links to " << target.toStdString();
      linked.insert(target);
    }
  }
  EXPECT_GT(richRows, 0);
  // Every listed article is linked from some row, so the list holds no forgotten address.
  EXPECT_EQ(linked.size(), allowed.size());
}

TEST_F(StrTableTest, LupdateFindsEveryRowInTheGlobalContext) {
  tolvkit::testing::TempDir dir;
  const std::string ts = dir.file("all.ts");
  tolvkit::process::SubProcess lupdate(
      std::vector<std::string>{KORVI_UI_LUPDATE, "-silent", "-locations", "none", "-extensions", "h,cpp,inc",
                               KORVI_UI_SOURCE_DIR "/include", KORVI_UI_SOURCE_DIR "/lib", "-ts", ts});
  ASSERT_EQ(lupdate.call(), 0);

  QFile file(QString::fromStdString(ts));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  QSet<QString> found;
  QString context;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("name")) context = xml.readElementText();
    if (xml.name() == QLatin1String("source")) {
      EXPECT_EQ(context, QStringLiteral("global"));
      found.insert(xml.readElementText());
    }
  }
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  QSet<QString> rows;
  for (int id = 0; id < St::kStringCount; ++id) rows.insert(english(id));
  EXPECT_EQ(found, rows);
}

TEST_F(StrTableTest, TranslationsHoldOnlyTextsOfTheTable) {
  QSet<QString> rows;
  for (int id = 0; id < St::kStringCount; ++id) rows.insert(english(id));
  const char* codes[] = {"chs", "cht", "csy", "dan", "enu", "fre", "ger", "hun", "ita", "jpn", "krn",
                         "nld", "nor", "plk", "ptb", "ptg", "rus", "spn", "sve", "tha", "trk"};
  for (const char* code : codes) {
    // Every language is compiled into the program.
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/%1.qm").arg(QLatin1String(code)))) << code;
    QFile file(QStringLiteral(KORVI_UI_SOURCE_DIR "/translations/%1.ts").arg(QLatin1String(code)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << code;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
      xml.readNext();
      if (xml.isStartElement() && xml.name() == QLatin1String("source")) {
        const QString source = xml.readElementText();
        EXPECT_TRUE(rows.contains(source)) << code << ": no row reads " << source.toStdString();
      }
    }
    EXPECT_FALSE(xml.hasError()) << code << ": " << xml.errorString().toStdString();
  }
}

TEST_F(StrTableTest, TheGermanTranslationShowsGermanAndLeavesUntranslatedRowsInEnglish) {
  TolvLocale locale;
  locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
  const struct {
    const char* locale;
    bool german;
  } cases[] = {{"de_de", true}, {"de_ch", true}, {"fi", false}, {"fi_fi", false}};
  for (const auto& c : cases) {
    const QString code = locale.getLanguageByLocale(QString::fromLatin1(c.locale));
    InstalledTranslation translation(QStringLiteral(":/") + code + QStringLiteral(".qm"));
    EXPECT_EQ(translation.loaded(), c.german) << c.locale;
    EXPECT_EQ(St::LoadStr(St::notification_btn),
              c.german ? QStringLiteral("Korvi Backup öffnen") : QStringLiteral("Open Korvi Backup"))
        << c.locale;
    EXPECT_EQ(St::LoadStr(St::desc_status_failed),
              c.german ? QStringLiteral("Fehlgeschlagen") : QStringLiteral("Failed"))
        << c.locale;
    EXPECT_EQ(St::LoadStr(St::desc_status_error),
              (c.german ? QStringLiteral("Fehler") : QStringLiteral("Error")) + kNoBreakSpace)
        << c.locale;
    // A row no translation holds stays English.
    EXPECT_EQ(St::LoadStr(St::desc_welcome), QStringLiteral("Protect your device with Korvi Backup")) << c.locale;
  }
}

TEST_F(StrTableTest, RowsOfOneEnglishTextShareTheirTranslation) {
  ASSERT_EQ(english(St::task_paused_by_backup_window), english(St::task_cancelled_by_backup_window));
  InstalledTranslation german(QStringLiteral(":/ger.qm"));
  ASSERT_TRUE(german.loaded());
  const QString shown = St::LoadStr(St::task_paused_by_backup_window);
  EXPECT_NE(shown, english(St::task_paused_by_backup_window));
  EXPECT_EQ(St::LoadStr(St::task_cancelled_by_backup_window), shown);
}

TEST_F(StrTableTest, EscapesInATranslationBecomeLineBreaksAndTabs) {
  InstalledTranslation escapes(QStringLiteral(KORVI_UI_TEST_QM));
  ASSERT_TRUE(escapes.loaded());
  EXPECT_EQ(St::LoadStr(St::btn_ok), QStringLiteral("first line\nsecond line"));
  EXPECT_EQ(St::LoadStr(St::btn_cancel), QStringLiteral("left\tright"));
  // Untouched without the translation.
  EXPECT_EQ(St::LoadStr(St::act_about), QStringLiteral("About"));
}

}  // namespace
