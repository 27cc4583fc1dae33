#include <tolvmira-qt/services/tolv_locale.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <gtest/gtest.h>

#include <QtCore/QSettings>

namespace {

struct LocaleCase {
  const char* locale;
  const char* code;
  bool desktopMap;  // after the desktop app's four setLanguageMap calls
};

void PrintTo(const LocaleCase& c, std::ostream* out) {
  *out << '"' << c.locale << "\" (desktop map " << c.desktopMap << ")";
}

class TolvLocaleTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(TolvLocaleTest, GivesTheLanguageCode) {
  const LocaleCase& c = GetParam();
  TolvLocale locale;
  if (c.desktopMap) {
    locale.setLanguageMap(QStringLiteral("de"), QStringLiteral("ger"));
    locale.setLanguageMap(QStringLiteral("fr"), QStringLiteral("fre"));
    locale.setLanguageMap(QStringLiteral("es"), QStringLiteral("spn"));
    locale.setLanguageMap(QStringLiteral("th"), QStringLiteral("tha"));
  }
  EXPECT_EQ(locale.getLanguageByLocale(QString::fromLatin1(c.locale)), QString::fromLatin1(c.code));
}

INSTANTIATE_TEST_SUITE_P(Table, TolvLocaleTest,
                         ::testing::Values(LocaleCase{"de_de", "deu", false}, LocaleCase{"de_de", "ger", true},
                                           LocaleCase{"nb_no", "nor", false}, LocaleCase{"nn_no", "nor", false},
                                           LocaleCase{"th_th", "enu", false}, LocaleCase{"th_th", "tha", true},
                                           LocaleCase{"fi", "enu", false}, LocaleCase{"ja_jp", "jpn", false},
                                           LocaleCase{"cs_cz", "csy", false}, LocaleCase{"pt", "ptg", false},
                                           LocaleCase{"pt_pt", "ptg", false}, LocaleCase{"pt_br", "ptb", false},
                                           LocaleCase{"pt_ao", "ptb", false}, LocaleCase{"PT_PT", "enu", false},
                                           LocaleCase{"DE_DE", "enu", false}, LocaleCase{"", "enu", false}));

// The preferred languages come from the application's settings (a private folder of the harness), so these
// need the application.
class ChineseLocaleTest : public tolvmira::testing::GuiTest {
 protected:
  void TearDown() override { QSettings().remove(QStringLiteral("AppleLanguages")); }
};

TEST_F(ChineseLocaleTest, TheFirstPreferredLanguageChoosesSimplifiedOrTraditional) {
  TolvLocale locale;
  QSettings settings;
  settings.setValue(QStringLiteral("AppleLanguages"), QStringList{QStringLiteral("zh-Hans-TW"), QStringLiteral("en")});
  EXPECT_EQ(locale.getLanguageByLocale(QStringLiteral("zh_tw")), QStringLiteral("chs"));
  settings.setValue(QStringLiteral("AppleLanguages"),
                    QStringList{QStringLiteral("zh-Hant-TW"), QStringLiteral("zh-Hans")});
  EXPECT_EQ(locale.getLanguageByLocale(QStringLiteral("zh_tw")), QStringLiteral("cht"));
  settings.setValue(QStringLiteral("AppleLanguages"), QStringList{});
  EXPECT_EQ(locale.getLanguageByLocale(QStringLiteral("zh_cn")), QStringLiteral("cht"));
}

TEST_F(ChineseLocaleTest, WithoutTheSettingTheSystemLanguagesDecide) {
  // The harness runs in the C.UTF-8 locale, whose languages name no Chinese script.
  TolvLocale locale;
  ASSERT_FALSE(QSettings().contains(QStringLiteral("AppleLanguages")));
  EXPECT_EQ(locale.getLanguageByLocale(QStringLiteral("zh_tw")), QStringLiteral("cht"));
  EXPECT_EQ(locale.getDefaultLanguage(), QStringLiteral("enu"));
}

}  // namespace
