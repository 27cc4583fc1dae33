#include <tolvmira-qt/controls/clickable_label.h>
#include <tolvmira-qt/controls/link_label.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtGui/QCursor>
#include <QtGui/QEnterEvent>
#include <QtGui/QFont>
#include <QtGui/QFontInfo>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QWidget>

#include <memory>
#include <vector>

namespace {

constexpr char kLongText[] =
    "A label with enough words in it to need several lines when it is narrow and fewer when it is wide enough";

// One shown window the labels of a test sit in, on the component style file.
class LabelsTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(folder_.isValid());
    UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder_.path() + QStringLiteral("/res"));
    UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), folder_.path() + QStringLiteral("/data"));
    ImageManager::getInstance().initialize(ImageManager::Lazy);
    StyleManager::getInstance().initialize({tolvmira::testing::componentStyleFile()});
    window = std::make_unique<QWidget>();
    window->resize(600, 400);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  void TearDown() override {
    window.reset();
    // A test that failed half-way must not hand its cursor to the next one.
    while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
  }

  static void enter(QWidget* widget) {
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(widget, &event);
  }
  static void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
  }
  static Qt::CursorShape cursorShape() {
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor == nullptr ? Qt::BitmapCursor : cursor->shape();  // BitmapCursor: none pushed
  }

  QTemporaryDir folder_;
  std::unique_ptr<QWidget> window;
};

struct HeightCase {
  bool wordWrap;
  QSizePolicy::Policy vertical;
  bool grows;
};

TEST_F(LabelsTest, OnlyAWrappedLabelWithMinimumPolicyGrowsWhenNarrowed) {
  const HeightCase cases[] = {
      {true, QSizePolicy::Minimum, true},
      {true, QSizePolicy::Preferred, false},
      {false, QSizePolicy::Minimum, false},
  };
  // What the text needs at each width, from a plain label of the same style that nothing else constrains.
  QLabel reference(QString::fromLatin1(kLongText), window.get());
  reference.setStyleSheet(getStyleSheet("component.label", false));
  reference.setWordWrap(true);
  reference.show();
  const int needed400 = reference.heightForWidth(400);
  const int needed200 = reference.heightForWidth(200);
  ASSERT_GT(needed200, needed400);
  for (const HeightCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "wrap " << c.wordWrap << " policy " << c.vertical);
    auto* label = new TolvLabel(QString::fromLatin1(kLongText), window.get());
    label->setWordWrap(c.wordWrap);
    label->setSizePolicy(QSizePolicy::Preferred, c.vertical);
    label->show();
    const int before = label->minimumHeight();
    label->resize(400, 40);
    const int wide = label->minimumHeight();
    label->resize(200, 40);
    const int narrow = label->minimumHeight();
    if (c.grows) {
      EXPECT_EQ(wide, needed400);
      EXPECT_EQ(narrow, needed200);
      // Widening again gives the smaller height back: the old minimum is not kept.
      label->resize(400, 40);
      EXPECT_EQ(label->minimumHeight(), wide);
    } else {
      EXPECT_EQ(wide, before);
      EXPECT_EQ(narrow, before);
    }
    delete label;
  }
}

TEST_F(LabelsTest, EveryPressEmitsClickedOnceAndADoubleClickTwice) {
  auto* label = new ClickableLabel(QStringLiteral("click me"), window.get());
  label->resize(100, 30);
  label->show();
  QSignalSpy clicked(label, &ClickableLabel::clicked);
  QTest::mousePress(label, Qt::RightButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicked.count(), 1);
  QTest::mouseRelease(label, Qt::RightButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicked.count(), 1);
  QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicked.count(), 2);
  // A double click reaches a widget as a press, a release, the double-click event and a release.
  QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicked.count(), 3);
  QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPointF(10, 10), label->mapToGlobal(QPointF(10, 10)),
                          Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(label, &doubleClick);
  QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicked.count(), 4);
}

struct HoverCase {
  bool enabled;
  bool underline;
  Qt::CursorShape cursorOver;
  bool underlinedOver;
};

TEST_F(LabelsTest, HoveringChangesCursorAndFontAsAsked) {
  const HoverCase cases[] = {
      {true, true, Qt::PointingHandCursor, true},
      {true, false, Qt::PointingHandCursor, false},
      {false, true, Qt::BitmapCursor, false},
  };
  for (const HoverCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " underline " << c.underline);
    QLabel owner(window.get());
    auto* label = new LinkLabel(QStringLiteral("a link"), &owner);
    owner.show();
    label->setHoverUnderline(c.underline);
    label->setEnabled(c.enabled);
    enter(label);
    EXPECT_EQ(cursorShape(), c.cursorOver);
    EXPECT_EQ(label->font().underline(), c.underlinedOver);
    leave(label);
    EXPECT_EQ(cursorShape(), Qt::BitmapCursor);
    EXPECT_FALSE(label->font().underline());
  }
}

TEST_F(LabelsTest, ALinkLabelKeepsItsLinkForItsOwner) {
  QLabel owner(window.get());
  LinkLabel label(QStringLiteral("about"), &owner);
  EXPECT_TRUE(label.getHyperLink().isEmpty());
  label.setHyperLink(QStringLiteral("https://example.invalid/terms"));
  EXPECT_EQ(label.getHyperLink(), QStringLiteral("https://example.invalid/terms"));
  QSignalSpy clicked(&label, &ClickableLabel::clicked);
  owner.show();
  label.show();
  QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(clicked.count(), 1);
}

// The override cursor belongs to the whole application: whatever happens while the pointer is over the
// label, the label pops exactly the one cursor it pushed.
TEST_F(LabelsTest, TheCursorPushedIsPoppedExactlyOnce) {
  QLabel owner(window.get());
  owner.show();
  {
    // Disabled while the pointer is over it.
    LinkLabel label(QStringLiteral("a link"), &owner);
    enter(&label);
    label.setEnabled(false);
    leave(&label);
    EXPECT_EQ(cursorShape(), Qt::BitmapCursor);
  }
  {
    // Enabled while the pointer is over it: someone else's cursor stays.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    LinkLabel label(QStringLiteral("a link"), &owner);
    label.setEnabled(false);
    enter(&label);
    label.setEnabled(true);
    leave(&label);
    EXPECT_EQ(cursorShape(), Qt::WaitCursor);
    QGuiApplication::restoreOverrideCursor();
  }
  {
    // Entered twice without a leave between, then destroyed under the pointer.
    auto label = std::make_unique<LinkLabel>(QStringLiteral("a link"), &owner);
    enter(label.get());
    enter(label.get());
    EXPECT_EQ(cursorShape(), Qt::PointingHandCursor);
    label.reset();
    EXPECT_EQ(cursorShape(), Qt::BitmapCursor);
  }
}

// The desktop app asks for Verdana, its pages for Arial or a generic family; none is installed here, and each must be
// drawn in the sans face a person's desktop substitutes, in a label and in the controls that draw their own text.
TEST_F(LabelsTest, FamiliesThisMachineLacksAreDrawnInTheSansFace) {
  const char* const families[] = {"verdana", "Arial", "Helvetica", "sans-serif"};
  for (const char* family : families) {
    SCOPED_TRACE(family);
    EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(family), 12)).family(), QStringLiteral("DejaVu Sans"));
  }
  const QFont before = QApplication::font();
  QApplication::setFont(QFont(QStringLiteral("verdana"), 12));
  std::vector<std::unique_ptr<QWidget>> controls;
  controls.push_back(std::make_unique<QLabel>(QStringLiteral("Label")));
  controls.push_back(std::make_unique<QPushButton>(QStringLiteral("Button")));
  controls.push_back(std::make_unique<QRadioButton>(QStringLiteral("Radio")));
  controls.push_back(std::make_unique<QComboBox>());
  for (const std::unique_ptr<QWidget>& control : controls) {
    SCOPED_TRACE(control->metaObject()->className());
    control->setStyleSheet(QStringLiteral("font-size: 15px;"));
    control->ensurePolished();
    EXPECT_EQ(QFontInfo(control->font()).family(), QStringLiteral("DejaVu Sans"));
  }
  QApplication::setFont(before);
}

}  // namespace
