/*
 * Checks how StyleManager cuts files into sections, fills in image folders, replaces sections and
 * scales them, and that the component style files hold a parseable section for each name in a
 * fixed list. Small cases write their own files and use StyleManager objects of their own; tests
 * of the free getStyleSheet functions load the singleton, the only object those functions read.
 * The fixture initializes the ImageManager singleton beforehand, because StyleManager::initialize
 * ends the process without it.
 */
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/message_capture.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtWidgets/QPushButton>

#include <map>
#include <string>
#include <vector>

namespace {

using tolvmira::testing::MessageCapture;

// The image registry's folders fill the placeholders, so it is set up (on a folder of our own) first.
class StyleManagerTest : public tolvmira::testing::GuiTest {
 protected:
  // ImageManager copies both paths when it is initialized, so they are set before that call.
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(folder_.isValid());
    // The "res" folder is not created, so ImageManager finds no image list; its folder names are
    // enough to fill the placeholders.
    UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder_.path() + QStringLiteral("/res"));
    UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), folder_.path() + QStringLiteral("/data"));
    // Repeated for each test, so the singleton's folders follow the current temporary folder
    // instead of one already removed.
    ImageManager::getInstance().initialize(ImageManager::Lazy);
  }

  // Gives back the path, so a call can stand directly in a list of files. The check is an EXPECT
  // because ASSERT_TRUE does not compile in a function that returns a value.
  QString write(QString const& name, QByteArray const& text) {
    const QString path = folder_.path() + QLatin1Char('/') + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    return path;
  }

  QTemporaryDir folder_;
};

// One style file and what it must become: "sections" are compared exactly, and "absent" holds
// names that must not have become sections.
struct HeaderCase {
  const char* what;
  const char* file;
  std::map<std::string, std::string> sections;  // name -> raw text
  std::vector<std::string> absent;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.what; }

class StyleHeaderTest : public StyleManagerTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(StyleHeaderTest, SplitsTheFileIntoSections) {
  const HeaderCase& c = GetParam();
  // A new object for each case, because sections add up over calls and an earlier case could
  // supply a missing one.
  StyleManager styles;
  // Started before initialize, so it catches warnings from reading the file as well as from the
  // lookups.
  MessageCapture log;
  // initialize adds a line feed after the file, which ends its last line without adding an empty
  // one to the section.
  styles.initialize({write(QStringLiteral("a.stylesheet"), QByteArray(c.file))});
  for (const auto& [name, text] : c.sections) {
    EXPECT_EQ(styles.getStyleSheet(QString::fromStdString(name), true).toStdString(), text) << c.what << ": " << name;
  }
  // Has to come before the next loop, where each absent name logs a warning.
  EXPECT_TRUE(log.messages().isEmpty()) << c.what;
  for (const std::string& name : c.absent) {
    EXPECT_EQ(styles.getStyleSheet(QString::fromStdString(name), true), QString()) << c.what << ": " << name;
  }
}

// In the // case the comment goes together with its line feed, so "x " and "== b ==" become one
// line that no longer starts with == and is plain text. In the case of only = and blanks, section
// a is stored at that header, and y waits under no name until b takes it.
INSTANTIATE_TEST_SUITE_P(
    Rules, StyleHeaderTest,
    ::testing::Values(
        HeaderCase{"two lines", "== a ==\nx\ny", {{"a", "\nx\ny"}}, {}},
        HeaderCase{"names lose every = and space", "==  component . label ==\nx", {{"component.label", "\nx"}}, {}},
        HeaderCase{"a trailing space makes text", "== a ==\nx\n== b == \ny", {{"a", "\nx\n== b == \ny"}}, {"b"}},
        HeaderCase{"a // comment swallows the next header",
                   "== a ==\nx // note\n== b ==\ny",
                   {{"a", "\nx == b ==\ny"}},
                   {"b"}},
        HeaderCase{"a repeated section replaces the earlier", "== a ==\nx\n== a ==\ny", {{"a", "\ny"}}, {}},
        HeaderCase{"a header of only = and blanks ends a section",
                   "== a ==\nx\n== = ==\ny\n== b ==\nz",
                   {{"a", "\nx"}, {"b", "\ny\nz"}},
                   {}},
        HeaderCase{"lines before the first header open it", "w\n== a ==\nx", {{"a", "\nw\nx"}}, {}},
        HeaderCase{"a one-line block comment goes", "== a ==\nx /* c */ y", {{"a", "\nx  y"}}, {}},
        HeaderCase{"a multi-line block comment stays", "== a ==\nx /* c\nd */ y", {{"a", "\nx /* c\nd */ y"}}, {}},
        HeaderCase{"a carriage return before a line feed goes", "== a ==\r\nx\r\ny", {{"a", "\nx\ny"}}, {}},
        HeaderCase{"tabs stay in names", "==\ta ==\nx", {{"\ta", "\nx"}}, {"a"}}));

TEST_F(StyleManagerTest, TheTemporaryImagePlaceholderIsFilledBeforeTheImageOne) {
  StyleManager styles;
  // Both placeholders stand on one line, so a wrong order of the two replacements would show in
  // the first url.
  styles.initialize({write(QStringLiteral("a.stylesheet"), "== a ==\nurl(TMPIMG_LOC/t.png) url(IMG_LOC/i.png)")});
  const ImageManager& images = ImageManager::getInstance();
  // Read raw because scaling also rewrites px numbers inside paths, and the name of the temporary
  // folder is partly random.
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("a"), true), QStringLiteral("\nurl(") + images.getTempImageFolder() +
                                                                 QStringLiteral("/t.png) url(") +
                                                                 images.getImageFolder() + QStringLiteral("/i.png)"));
}

TEST_F(StyleManagerTest, AMissingFileIsWarnedAboutAndTheNextStillRead) {
  StyleManager styles;
  MessageCapture log;
  const QString missing = folder_.path() + QStringLiteral("/missing.stylesheet");
  // The missing path comes first, so finding section b proves that the loop went on after the
  // warning.
  styles.initialize({missing, write(QStringLiteral("b.stylesheet"), "== b ==\nx")});
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("b"), true), QStringLiteral("\nx"));
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("file \"%1\" not exist").arg(missing)});
}

TEST_F(StyleManagerTest, ALaterFileOrCallReplacesASectionAndKeepsTheOthers) {
  StyleManager styles;
  // Each file ends with a line feed of its own, so a section never runs into the next file's first line.
  styles.initialize({write(QStringLiteral("a.stylesheet"), "== a ==\nx\n== b ==\nkept"),
                     write(QStringLiteral("b.stylesheet"), "y\n== a ==\nz")});
  // The second file's section replaces the x of the first and is not added to it.
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("a"), true), QStringLiteral("\nz"));
  // The second file opens with y before any header, so y still belongs to b, the last section of
  // the first file.
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("b"), true), QStringLiteral("\nkept\ny"));
  // A second call starts without a current section but keeps the stored ones, so only b changes.
  styles.initialize({write(QStringLiteral("c.stylesheet"), "== b ==\nnew")});
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("a"), true), QStringLiteral("\nz"));
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("b"), true), QStringLiteral("\nnew"));
}

TEST_F(StyleManagerTest, AMissingSectionIsEmptyWithAWarning) {
  StyleManager styles;
  styles.initialize({write(QStringLiteral("a.stylesheet"), "== a ==\nx")});
  // Started after initialize, so only the lookup can have logged.
  MessageCapture log;
  // Scaling is asked for here, yet the result is empty because the lookup returns before that
  // step.
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("x"), false), QString());
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Cannot find stylesheet \"x\"")});
}

TEST_F(StyleManagerTest, ASectionIsHandedOutScaledUnlessRawIsAsked) {
  // Font DPI 108 gives the factor 108 / 72 = 1.5, so 13px becomes 19.5 and is cut to 19, while 9pt
  // is no px length and stays.
  TOLVMIRA_RUN_AT(108, 1);
  StyleManager styles;
  styles.initialize({write(QStringLiteral("a.stylesheet"), "== a ==\nQLabel { margin: 13px; font: 9pt; }")});
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("a"), false), QStringLiteral("\nQLabel { margin: 19px; font: 9pt; }"));
  // Asked for after the scaled text, which shows that scaling leaves the stored section as it was.
  EXPECT_EQ(styles.getStyleSheet(QStringLiteral("a"), true), QStringLiteral("\nQLabel { margin: 13px; font: 9pt; }"));
}

// Every section the library's widgets ask for.
constexpr const char* kComponentSections[] = {"component.default_button",
                                              "component.apply_button",
                                              "component.cancel_button",
                                              "component.red_button",
                                              "component.select_paging_button",
                                              "component.nonselect_paging_button",
                                              "component.icon_button",
                                              "component.checkbox",
                                              "component.radio_button",
                                              "component.menu",
                                              "component.label",
                                              "component.lineedit",
                                              "component.lineedit_label",
                                              "component.button_path",
                                              "component.button_path_change_folder_btn",
                                              "component.button_path_arrow",
                                              "component.button_path_name_button",
                                              "component.info_message_box",
                                              "component.warning_message_box",
                                              "component.confirm_message_box",
                                              "component.upgrading_message_box",
                                              "component.message_sheet_text",
                                              "component.message_sheet_informative_text",
                                              "component.message_sheet_processing",
                                              "component.message_sheet_other",
                                              "component.reset_button",
                                              "component.checkbox_warning",
                                              "component.label_checkbox_warning",
                                              "component.scrollarea",
                                              "component.scrollbar",
                                              "component.combobox",
                                              "component.table",
                                              "component.table_header",
                                              "component.tree_item",
                                              "component.paging_bar_border",
                                              "component.paging_bar_label",
                                              "component.paging_bar_rightmost_label",
                                              "component.date_selector",
                                              "component.filter_search_button",
                                              "component.filter_bar_padding"};

// The tests' file and the one programs ship.
class ComponentFileTest : public StyleManagerTest, public ::testing::WithParamInterface<QString (*)()> {};

TEST_P(ComponentFileTest, HoldsEverySectionTheWidgetsAskFor) {
  // The singleton is loaded and not a local object, because the free getStyleSheet functions below
  // read from it.
  StyleManager& styles = StyleManager::getInstance();
  styles.initialize({GetParam()()});
  MessageCapture log;
  for (const char* name : kComponentSections) {
    // A missing section comes back empty and one without a rule has no brace, so this one check
    // finds both.
    EXPECT_TRUE(getStyleSheet(name, false).contains(QLatin1Char('{'))) << name;
  }
  EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join(QLatin1Char('\n')).toStdString();
  // Shows that the placeholder in a real component file was replaced by the folder the fixture set
  // up.
  EXPECT_TRUE(
      getStyleSheet("component.button_path_arrow", true).contains(ImageManager::getInstance().getImageFolder()));
}

// Qt reads a widget's sheet when it polishes the widget and only warns about one it cannot parse; the combo box's
// section is filled as the combo box fills it.
TEST_P(ComponentFileTest, EverySectionParsesWithoutAQtWarning) {
  StyleManager& styles = StyleManager::getInstance();
  styles.initialize({GetParam()()});
  for (const char* name : kComponentSections) {
    QString sheet = getStyleSheet(name, false);
    // A sheet with a %2 marker gets an empty text for %1 and a border rule for %2; left unfilled,
    // the markers would reach Qt's parser. The other sheets skip arg(), which warns when it finds
    // no markers.
    if (sheet.contains(QStringLiteral("%2"))) sheet = sheet.arg(QString(), QStringLiteral("border: none;"));
    // Created inside the loop and after the lookup, so a message belongs to the parsing of this
    // one section.
    MessageCapture log;
    QWidget widget;
    widget.setStyleSheet(sheet);
    // The widget is never shown, so polishing has to be asked for.
    widget.ensurePolished();
    // Qt messages without a category of their own are logged under "default", so this looks at
    // those alone.
    EXPECT_TRUE(log.messages(QStringLiteral("default")).isEmpty())
        << name << ": " << log.messages(QStringLiteral("default")).join(QLatin1Char('\n')).toStdString();
  }
}

// The parameters are function pointers and not paths, so a file is located when its test runs and
// not while the tests are being registered.
INSTANTIATE_TEST_SUITE_P(Files, ComponentFileTest,
                         ::testing::Values(&tolvmira::testing::componentStyleFile,
                                           &tolvmira::testing::shippedStyleFile),
                         [](const ::testing::TestParamInfo<QString (*)()>& info) {
                           // Test names must be unique within a suite, so a third file would need
                           // a name of its own here.
                           return info.param == &tolvmira::testing::componentStyleFile ? "Tests" : "Shipped";
                         });

// A section reaches a widget scaled: the button's minimum height of 24px is 36 pixels at a factor of 1.5,
// and its corner (away from the text) has the section's background.
TEST_F(StyleManagerTest, AButtonStyledFromTheComponentFileIsScaledAndColoured) {
  // Has to come before getStyleSheet, which scales by the factor DPIinfo read from the screen.
  TOLVMIRA_RUN_AT(108, 1);
  StyleManager& styles = StyleManager::getInstance();
  styles.initialize({tolvmira::testing::componentStyleFile()});
  QPushButton button(QStringLiteral("OK"));
  button.setStyleSheet(getStyleSheet("component.default_button", false));
  // No layout sizes the button, so it must take its own size hint, which includes the minimum size
  // from the style sheet.
  button.adjustSize();
  const QImage grab = tolvmira::testing::GuiEnvironment::get().grabToArtifact(button, QStringLiteral("default_button"));
  // A lower bound and not an exact height, since the text and padding may need more room than the
  // minimum.
  EXPECT_GE(grab.height(), 36);
  EXPECT_GE(grab.width(), 120);
  EXPECT_EQ(grab.pixelColor(2, 2), tolvmira::testing::sectionBackground(QStringLiteral("component.default_button")));
}

// Leaves out the fixture, which would initialize the image registry and remove the condition under
// test.
TEST(StyleManagerDeathTest, ReadingFilesBeforeTheImageRegistryEndsTheProcess) {
  // The child is a new run of the test program for this test alone, so the ImageManager singleton
  // is uninitialized there even if earlier tests in this process have set it up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty list of files is enough, because the folders are asked for after the file loop,
  // whatever was read.
  EXPECT_DEATH(StyleManager().initialize({}), "ImageManager is not initialized");
}

}  // namespace
