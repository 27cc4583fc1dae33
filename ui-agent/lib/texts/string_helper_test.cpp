/*
 * Checks the wording that StringHelper picks for error codes, backup states and notifications,
 * including replies and data that are absent or of the wrong type. Most tests walk a table of
 * cases and tag each failure with the case's code, type or label. Expected texts are mostly
 * English literals, so a changed row shows up here as well as a changed choice of row. The last
 * test repeats a few calls under installed translations.
 */
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>

#include <tolvmira-qt/services/tolv_locale.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/installed_translation.h>
#include <tolvmira-qt/testing/qt_print.h>

#include <gtest/gtest.h>

#include <json/value.h>

namespace {

namespace Sh = korvi::ui::StringHelper;
namespace St = korvi::ui::StrTable;

class StringHelperTest : public tolvmira::testing::GuiTest {
 protected:
  // Runs before each test, the base class first, because nearly all the expectations depend on
  // rows of the string table.
  void SetUp() override {
    GuiTest::SetUp();
    St::InitStrTable();
  }
};

// Codes 17 and 18 are left out because their text depends on the reply; they have a test of their
// own. The second group samples the gaps between the listed codes, the number after the last one,
// zero and a negative number.
TEST_F(StringHelperTest, EveryErrorCodeHasItsWarning) {
  const struct {
    int code;
    int row;
  } cases[] = {{4, St::err_general_server_error},
               {5, St::err_connection},
               {6, St::err_version_too_low},
               {7, St::err_http_forbidden},
               {8, St::err_certificate_verified_failed},
               {9, St::err_device_removed},
               {10, St::err_device_conflict},
               {13, St::err_quota},
               {15, St::err_auth_failed},
               {16, St::err_time_skew},
               {25, St::err_backup_role_invalid},
               // Codes without a text of their own.
               {3, St::err_operation_timedout},
               {12, St::err_operation_timedout},
               {19, St::err_operation_timedout},
               {26, St::err_operation_timedout},
               {-1, St::err_operation_timedout},
               {0, St::err_operation_timedout}};
  for (const auto& c : cases) {
    EXPECT_EQ(Sh::fromProtocolError(c.code, Json::Value()), St::LoadStr(c.row)) << c.code;
  }
  // The loop loads both sides from the table and would pass even if the rows were empty or swapped
  // there. These two literals tie the codes to real sentences.
  EXPECT_EQ(Sh::fromProtocolError(4, Json::Value()), QStringLiteral("Server connection error. Try again later."));
  EXPECT_EQ(Sh::fromProtocolError(-1, Json::Value()),
            QStringLiteral("Internet connection error. Check your Internet connection and try again."));
}

// Builds the nested object that the console address is read from. A null `address` leaves base_url
// present but null, which differs from a reply without an error object. The code member stays 17
// even when the test asks for 18, since the code is passed to fromProtocolError as an argument.
Json::Value replyWithConsole(Json::Value address) {
  Json::Value reply;
  reply["error"]["code"] = 17;
  reply["error"]["base_url"] = std::move(address);
  return reply;
}

// Both sentences must survive an unusable address: the link stays, with an empty href.
TEST_F(StringHelperTest, KeyNotSetWarningsLinkToTheConsoleOfTheReply) {
  // The %1 stands where the href value goes, so the comparison covers the surrounding markup along
  // with the address.
  const QString master = QStringLiteral(
      "You haven't set up the Korvi Encryption Key. You must set it up on the <a style=\"color:#00A282; "
      "text-decoration:none; \" href=\"%1\">console</a> before starting to back up devices.");
  const QString dedup = QStringLiteral(
      "You haven't finish setting the Korvi Encryption Key. Go to <a style=\"color:#00A282; text-decoration:none; "
      "\" href=\"%1\">Korvi Backup console</a> to complete the setup.");
  // The ampersand of the address must arrive as &amp; because it sits inside an HTML attribute.
  const QString escaped = QStringLiteral("https://backup.eu.korvi.example/console?site=a&amp;b=1");
  const struct {
    const char* what;
    Json::Value reply;
    QString target;
  } cases[] = {
      {"address", replyWithConsole("https://backup.eu.korvi.example/console?site=a&b=1"), escaped},
      {"no reply", Json::Value(), QString()},
      {"no address", replyWithConsole(Json::Value()), QString()},
      {"a number", replyWithConsole(5), QString()},
      {"not an object", Json::Value("error"), QString()},
      {"a quote ends no attribute", replyWithConsole("x\" onclick=\"y"), QStringLiteral("x&quot; onclick=&quot;y")},
  };
  for (const auto& c : cases) {
    // The same replies serve both codes, which differ only in the sentence around the link.
    EXPECT_EQ(Sh::fromProtocolError(17, c.reply), master.arg(c.target)) << c.what;
    EXPECT_EQ(Sh::fromProtocolError(18, c.reply), dedup.arg(c.target)) << c.what;
  }
}

// The numbers just outside 2 to 5, along with 0 and -1, must give an empty text rather than a
// neighbour's word.
TEST_F(StringHelperTest, StatusWords) {
  const struct {
    int status;
    const char* word;
  } cases[] = {
      {2, "Successful"}, {3, "Partially Successful"}, {4, "Failed"}, {5, "Canceled"}, {1, ""}, {6, ""}, {0, ""},
      {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(Sh::getBackupFinishedStatusString(c.status), QString::fromUtf8(c.word));
}

// Makes an object with a single member, so a case can give one field a good, odd or mistyped value
// while everything else is absent.
Json::Value dataOf(const char* key, Json::Value value) {
  Json::Value data(Json::objectValue);
  if (key != nullptr) data[key] = std::move(value);
  return data;
}

// `type` is a plain int so that the table can also hold numbers that belong to no notification
// type.
struct NotificationCase {
  int type;
  Json::Value data;
  const char* title;
  const char* body;
  const char* button;
};

// Each case checks three texts. Type 7 is tried with four valid states, an unknown one, none at
// all and the string "3"; the last three all give a title that ends after "Korvi Backup ".
TEST_F(StringHelperTest, EveryNotificationTypeHasItsTitleBodyAndButton) {
  // 1024 to the fourth power, 1099511627776 bytes, which must read "1 TB": sizes are counted in
  // steps of 1024. In the same way 1536 times 1024 times 1024 bytes is 1.5 of the next smaller
  // unit.
  constexpr unsigned long long kTiB = 1024ULL * 1024 * 1024 * 1024;
  const char* open = "Open Korvi Backup";
  const char* activity = "Check the activity logs in the agent for more information.";
  const NotificationCase cases[] = {
      {6, Json::Value(), "Backup successful", "Your device was backed up.", open},
      {7, dataOf("status", 2), "Korvi Backup Successful", activity, open},
      {7, dataOf("status", 3), "Korvi Backup Partially Successful", activity, open},
      {7, dataOf("status", 4), "Korvi Backup Failed", activity, open},
      {7, dataOf("status", 5), "Korvi Backup Canceled", activity, open},
      {7, dataOf("status", 9), "Korvi Backup ", activity, open},
      {7, Json::Value(), "Korvi Backup ", activity, open},
      {7, dataOf("status", "3"), "Korvi Backup ", activity, open},
      {8, dataOf("total_size", Json::UInt64(kTiB)), "Storage is almost full",
       "You have used 85% of your total storage (1 TB).", open},
      {8, Json::Value(), "Storage is almost full", "You have used 85% of your total storage (0 Bytes).", open},
      {9, dataOf("total_size", Json::UInt64(1536ULL * 1024 * 1024)), "Storage is full",
       "You have used 95% of your total storage (1.5 GB).", open},
      {9, dataOf("total_size", -5), "Storage is full", "You have used 95% of your total storage (0 Bytes).", open},
      {10, Json::Value(), "Device removed",
       "This device has been removed from the account. Go to the Korvi Backup console for more information.", open},
      {11, Json::Value(), "Full Disk Access required", "Enable Full Disk Access in Privacy & Security.", "Settings"},
      {12, Json::Value(), "System extension required",
       "Go to Security & Privacy and enable system extensions for Korvi Backup.", open},
      {0, Json::Value(), "", "", open},
      {13, Json::Value(), "", "", open},
      {-1, Json::Value(), "", "", open},
  };
  for (const auto& c : cases) {
    // For 0, 13 and -1 the title and body are expected to be empty, while the button keeps the
    // common text.
    const auto type = static_cast<NotificationType>(c.type);
    EXPECT_EQ(Sh::getNotificationString(type, c.data, true), QString::fromUtf8(c.title)) << c.type;
    EXPECT_EQ(Sh::getNotificationString(type, c.data, false), QString::fromUtf8(c.body)) << c.type;
    EXPECT_EQ(Sh::getNotificationBtnString(type), QString::fromUtf8(c.button)) << c.type;
  }
}

// German stands for a language with its own wording, Finnish for one that falls back to English.
TEST_F(StringHelperTest, UnderAGermanSystemTheWordingIsGermanAndUnderFinnishEnglish) {
  TolvLocale locale;
  // The file name below is built from the mapped language, so "ger" leads to ":/ger.qm".
  locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
  const struct {
    const char* locale;
    const char* title;
    const char* body;
    const char* button;
    const char* error;
  } cases[] = {
      {"de_de", "Korvi Backup Teilweise erfolgreich",
       "Weitere Informationen finden Sie in den Aktivitätsprotokollen des Agenten.", "Einstellungen",
       "Dieses Gerät wurde aus dem Konto entfernt."},
      {"fi", "Korvi Backup Partially Successful", "Check the activity logs in the agent for more information.",
       "Settings", "This device was removed from the account."},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the German translation object is destroyed before the
    // Finnish pass begins.
    const tolvmira::testing::InstalledTranslation translation(
        QStringLiteral(":/") + locale.getLanguageByLocale(QString::fromLatin1(c.locale)) + QStringLiteral(".qm"));
    // Status 3 tests two lookups at once: the sentence and the status word put into it must both
    // be translated.
    EXPECT_EQ(Sh::getNotificationString(kNotiBackupFinished, dataOf("status", 3), true), QString::fromUtf8(c.title))
        << c.locale;
    EXPECT_EQ(Sh::getNotificationString(kNotiBackupFinished, dataOf("status", 3), false), QString::fromUtf8(c.body))
        << c.locale;
    // Uses the type with its own button text, so a second button row is covered besides the common
    // one.
    EXPECT_EQ(Sh::getNotificationBtnString(kNotiNeedFullDiskAccess), QString::fromUtf8(c.button)) << c.locale;
    EXPECT_EQ(Sh::fromProtocolError(9, Json::Value()), QString::fromUtf8(c.error)) << c.locale;
  }
  // Runs after the last translation object is gone and expects the English text.
  EXPECT_EQ(Sh::fromProtocolError(9, Json::Value()), QStringLiteral("This device was removed from the account."));
}

}  // namespace
