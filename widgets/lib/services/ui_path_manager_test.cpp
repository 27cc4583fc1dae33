#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/string_concat.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/message_capture.h>

#include <gtest/gtest.h>

#include <QtCore/QLoggingCategory>

namespace {

using tolvmira::testing::MessageCapture;

TEST(UIPathManagerTest, AnUnsetKeyGivesNothingAndOneWarning) {
  MessageCapture log;
  UIPathManager paths;
  EXPECT_EQ(paths.getPath(QStringLiteral("resource_path")), QString());
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Cannot find path by key \"resource_path\"")});
}

TEST(UIPathManagerTest, ASecondValueReplacesTheFirstAndIsWarnedAboutByItsNewPath) {
  MessageCapture log;
  UIPathManager paths;
  paths.setPath(QStringLiteral("k"), QStringLiteral("/first"));
  EXPECT_TRUE(log.messages().isEmpty());
  paths.setPath(QStringLiteral("k"), QStringLiteral("/second"));
  EXPECT_EQ(paths.getPath(QStringLiteral("k")), QStringLiteral("/second"));
  EXPECT_EQ(paths.getPath(QStringLiteral("K")), QString());  // keys keep their case
  EXPECT_EQ(log.messages(),
            (QStringList{QStringLiteral("Existing path is \"/second\" with key \"k\" but overwrite it now"),
                         QStringLiteral("Cannot find path by key \"K\"")}));
}

TEST(UIPathManagerTest, TheRuleDebugMessageFalseSilencesTheLibrary) {
  MessageCapture log;
  QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));
  UIPathManager paths;
  paths.getPath(QStringLiteral("resource_path"));
  ComponentStrings().getString(QStringLiteral("month_jan"));
  QLoggingCategory::setFilterRules(QString());
  EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join(QLatin1Char('\n')).toStdString();
  // And only that rule: with it gone the warnings come back.
  paths.getPath(QStringLiteral("resource_path"));
  EXPECT_EQ(log.messages().size(), 1);
}

TEST(ComponentStringsTest, AKeyWithoutTextIsShownAsItselfWithAWarning) {
  MessageCapture log;
  ComponentStrings strings;
  strings.installStrings(
      {{QStringLiteral("ok"), QStringLiteral("OK")}, {QStringLiteral("cancel"), QStringLiteral("Avbryt")}});
  EXPECT_EQ(strings.getString(QStringLiteral("cancel")), QStringLiteral("Avbryt"));
  EXPECT_TRUE(log.messages().isEmpty());
  EXPECT_EQ(strings.getString(QStringLiteral("month_jan")), QStringLiteral("month_jan"));
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Cannot find key in ComponentStrings \"month_jan\"")});
}

TEST(ComponentStringsTest, InstallingATableReplacesTheWholeOldOne) {
  MessageCapture log;
  ComponentStrings strings;
  strings.installStrings(
      {{QStringLiteral("ok"), QStringLiteral("OK")}, {QStringLiteral("cancel"), QStringLiteral("Cancel")}});
  strings.installStrings({{QStringLiteral("today"), QStringLiteral("I dag")}});
  EXPECT_EQ(strings.getString(QStringLiteral("today")), QStringLiteral("I dag"));
  EXPECT_EQ(strings.getString(QStringLiteral("ok")), QStringLiteral("ok"));
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Cannot find key in ComponentStrings \"ok\"")});
}

TEST(StringConcatTest, AppendsACStringReadAsUtf8AndNothingForNull) {
  const QString text = QStringLiteral("mappe");
  EXPECT_EQ(text + static_cast<const char*>(nullptr), text);
  EXPECT_EQ(text + "/bl\xc3\xa5", QString::fromUtf8("mappe/bl\xc3\xa5"));
  EXPECT_EQ(QString() + "", QString());
}

}  // namespace
