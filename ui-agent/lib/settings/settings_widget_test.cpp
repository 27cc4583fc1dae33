/*
 * Drives the settings window and the expandable header as a person would, with clicks, keys and
 * focus changes, and checks what they show and which requests reach the GlobalConnecter hub.
 * Controls finds the window's child widgets by object name, and WarningAnswer presses OK on a
 * message sheet from a timer. A test loads a configuration first, then works the controls, and
 * reads either the widgets or the hub's signals. Replies come from the test itself, which emits
 * the hub's done signal by hand, or from a ServiceCommunicator living in its own thread. The
 * daemon fixture uses that second way to follow a setting from Save to the daemon and back into a
 * new window.
 */
#include <korvi-ui/settings/expanded_header.h>
#include <korvi-ui/settings/settings_widget.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QFontMetrics>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_communicator.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/texts/str_table.h>
#include <korvi-ui/texts/string_helper.h>
#include <tolvmira-qt/controls/tolv_check_box.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/controls/tolv_time_combo_box.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>

namespace {

using korvi::ui::GlobalConnecter;
using korvi::ui::SettingsWidget;
using korvi::ui::StrTable::LoadStr;
using tolvkit::testing::eventually;

// Parse errors are not reported: the result of parse is dropped and no error string is asked for,
// so a typing mistake in a test's JSON shows up later as a failed comparison.
Json::Value parseJson(const std::string& text) {
  Json::Value value;
  // newCharReader hands its reader to the caller. The temporary unique_ptr frees it at the end of
  // this statement, after parse has filled the value.
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// The label the end box gives a time past midnight: the time, one space, then the table's next_day
// text.
QString nextDay(const QString& time) { return time + QLatin1Char(' ') + LoadStr(korvi::ui::StrTable::next_day); }
QString nextDay(const char* time) { return nextDay(QString::fromLatin1(time)); }

// The window's controls by their names.
struct Controls {
  // findChild gives null for a name it doesn't find, so complete() has to be checked before a
  // pointer is used. The pointers are borrowed from the window and must not outlive it.
  explicit Controls(SettingsWidget& w)
      : maximum(w.findChild<QRadioButton*>(QStringLiteral("maximumButton"))),
        limit(w.findChild<QRadioButton*>(QStringLiteral("limitButton"))),
        field(w.findChild<QLineEdit*>(QStringLiteral("limitField"))),
        unit(w.findChild<QLabel*>(QStringLiteral("unitLabel"))),
        estimate(w.findChild<QLabel*>(QStringLiteral("estimateIcon"))),
        range(w.findChild<TolvCheckBox*>(QStringLiteral("rangeCheckBox"))),
        rangeWidget(w.findChild<QWidget*>(QStringLiteral("rangeWidget"))),
        start(w.findChild<TolvTimeComboBox*>(QStringLiteral("startTimeBox"))),
        end(w.findChild<TolvTimeComboBox*>(QStringLiteral("endTimeBox"))),
        note(w.findChild<QLabel*>(QStringLiteral("policyNote"))),
        save(w.findChild<QPushButton*>(QStringLiteral("saveButton"))),
        cancel(w.findChild<QPushButton*>(QStringLiteral("cancelButton"))) {}

  bool complete() const {
    return maximum && limit && field && unit && estimate && range && rangeWidget && start && end && note && save &&
           cancel;
  }
  // The end box's labels in list order, so that a whole list can be compared in one expectation.
  QStringList endItems() const {
    QStringList items;
    for (int i = 0; i < end->count(); ++i) items.append(end->itemText(i));
    return items;
  }

  QRadioButton* maximum;
  QRadioButton* limit;
  QLineEdit* field;
  QLabel* unit;
  QLabel* estimate;
  TolvCheckBox* range;
  QWidget* rangeWidget;
  TolvTimeComboBox* start;
  TolvTimeComboBox* end;
  QLabel* note;
  QPushButton* save;
  QPushButton* cancel;
};

// Answers the next warning sheet over `window` with OK, keeping its texts.
class WarningAnswer {
 public:
  // Construct this before the action that brings up the sheet. The tests read answered() directly
  // after emitting a reply, so the timer has to fire while the sheet is being shown inside that
  // call.
  explicit WarningAnswer(QWidget& window) : window_(window) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { look(); });
    timer_.start(10);
  }
  bool answered() const { return answered_; }
  const QStringList& texts() const { return texts_; }

 private:
  void look() {
    TolvMessageSheet* sheet = window_.findChild<TolvMessageSheet*>();
    // No sheet yet, a hidden one or one without an OK button just means waiting for the next tick,
    // 10 ms later.
    if (sheet == nullptr || !sheet->isVisible() || sheet->button(QMessageBox::Ok) == nullptr) return;
    for (QLabel* label : sheet->findChildren<QLabel*>()) texts_.append(label->text());
    // The texts are copied while the sheet is still up. The timer stops before the click, so
    // events handled during the click cannot bring another tick that answers twice.
    answered_ = true;
    timer_.stop();
    QTest::mouseClick(sheet->button(QMessageBox::Ok), Qt::LeftButton);
  }

  QWidget& window_;
  QTimer timer_;
  bool answered_ = false;
  QStringList texts_;
};

// Gives each test a new window with the controls already looked up. No configuration is loaded, so
// a test that needs one calls loadLimited or hands the window its own.
class SettingsWindowTest : public korvi::ui::testing::AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    // A fatal failure in the base SetUp ends that function alone, so it has to be asked for here
    // before a window is built on a half-made environment.
    if (HasFatalFailure()) return;
    window = std::make_unique<SettingsWidget>();
    controls = std::make_unique<Controls>(*window);
    ASSERT_TRUE(controls->complete());
  }

  // A client setting capped at `rate` from 22:00 to 06:00.
  void loadLimited(int rate) {
    Json::Value config = parseJson(R"({"bandwidth_type": 1, "bandwidth_limit_range": true,
        "bandwidth_start_time": "22:00", "bandwidth_end_time": "06:00"})");
    // The rate is added after parsing because the raw string is fixed text. Loading goes through
    // the same method that takes the daemon's client configuration.
    config["bandwidth_rate"] = rate;
    window->handleClientBandwidthControl(config);
  }

  // The requests the window put on the hub during `action`.
  std::vector<Json::Value> requestsDuring(const std::function<void()>& action) {
    // The spy lives just for this call, so requests from earlier steps of a test are not counted.
    QSignalSpy sent(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryService);
    action();
    std::vector<Json::Value> requests;
    for (const QList<QVariant>& args : sent) {
      // Each request carries its sender, and the window must name itself there: it later tells its
      // own answers from those of others by that pointer.
      EXPECT_EQ(args[0].value<const QObject*>(), window.get());
      requests.push_back(args[1].value<Json::Value>());
    }
    return requests;
  }

  std::unique_ptr<SettingsWidget> window;
  std::unique_ptr<Controls> controls;
};

// Length and range both count. "7:00" fails with four bytes and "07:000" with six, while " 7:00"
// passes because a space may stand in for the leading zero. "-1:00" has the right length and is
// still refused.
TEST_F(SettingsWindowTest, TimesAreExactlyFiveBytesOfHoursAndMinutes) {
  const std::pair<const char*, bool> cases[] = {
      {"07:00", true},  {"23:59", true},  {"00:00", true},   {" 7:00", true},  {"7:00", false},  {"07:60", false},
      {"24:00", false}, {"07-00", false}, {"07:000", false}, {"-1:00", false}, {"ab:00", false}, {"", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(SettingsWidget::isBandwidthConfigTimeVaild(text), valid) << text;
  }
}

// Type 0 is enough by itself, so the unusable start "x" does no harm there. Type 1 also needs
// bandwidth_limit_range, and when that is true both times must be valid, which "24:00" is not. The
// type has to be a number: the string "1" is refused.
TEST_F(SettingsWindowTest, AConfigurationIsShownOnlyWithAKnownTypeAndAUsableRange) {
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},
      {R"({"bandwidth_type": 0})", true},
      {R"({"bandwidth_type": 0, "bandwidth_limit_range": true, "bandwidth_start_time": "x"})", true},
      {R"({"bandwidth_type": 2, "bandwidth_limit_range": false})", false},
      {R"({"bandwidth_type": "1", "bandwidth_limit_range": false})", false},
      {R"({"bandwidth_type": 1})", false},
      {R"({"bandwidth_type": 1, "bandwidth_limit_range": false})", true},
      {R"({"bandwidth_type": 1, "bandwidth_limit_range": true})", false},
      {R"({"bandwidth_type": 1, "bandwidth_limit_range": true, "bandwidth_start_time": "07:00",
           "bandwidth_end_time": "23:00"})",
       true},
      {R"({"bandwidth_type": 1, "bandwidth_limit_range": true, "bandwidth_start_time": "07:00",
           "bandwidth_end_time": "24:00"})",
       false},
      {R"("not an object")", false},
  };
  for (const auto& [text, valid] : cases) {
    // The last case parses to a JSON string, so the check must also cope with a value that has no
    // members at all.
    EXPECT_EQ(SettingsWidget::checkBandwidthConfigVaild(parseJson(text)), valid) << text;
  }
}

TEST_F(SettingsWindowTest, LaterHoursPastMidnightSayNextDay) {
  struct Case {
    const char* base;
    int hours;
    QString later;
  };
  // The hour wraps at 24 and the minutes stay. 07:00 plus 17 makes hour 24, shown as 00:00 of the
  // next day, and 23:15 plus 2 makes 25, shown as 01:15. 07:30 plus 16 stays at 23:30 on the same
  // day. An hour that can't be read counts as 0, so "xx:45" plus 3 is 03:45.
  const Case cases[] = {
      {"07:00", 1, QStringLiteral("08:00")},  {"07:00", 17, nextDay("00:00")},
      {"07:30", 16, QStringLiteral("23:30")}, {"23:15", 2, nextDay("01:15")},
      {"xx:45", 3, QStringLiteral("03:45")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsWidget::getAfterHour(QString::fromLatin1(c.base), c.hours), c.later) << c.base << " " << c.hours;
  }
}

TEST_F(SettingsWindowTest, TheEndBoxListsTheNext23HoursAndKeepsTheRememberedEnd) {
  // Empty until the first setting is loaded.
  EXPECT_EQ(controls->end->count(), 0);
  loadLimited(50);
  // From 22:00 one hour is left in the day, 23:00. The loop adds the 22 hours from 00:00 to 21:00
  // of the next day, which makes 23 items; the start time itself is not offered as an end.
  QStringList expected = {QStringLiteral("23:00")};
  for (int hour = 0; hour <= 21; ++hour)
    expected.append(nextDay(QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'))));
  EXPECT_EQ(controls->endItems(), expected);
  EXPECT_EQ(controls->end->currentText(), nextDay("06:00"));
  EXPECT_EQ(controls->start->currentText(), QStringLiteral("22:00"));

  // Another start keeps 06:00 as the end.
  controls->start->setCurrentIndex(controls->start->findText(QStringLiteral("03:00")));
  // The remembered end is matched by its time and not by its label: 06:00 lies on the same day as
  // 03:00, so the next-day text is gone.
  EXPECT_EQ(controls->end->currentText(), QStringLiteral("06:00"));
  EXPECT_EQ(controls->end->count(), 23);
  EXPECT_EQ(controls->end->itemText(0), QStringLiteral("04:00"));
}

TEST_F(SettingsWindowTest, TheRateShowsAsMegabytesAndAsTheTimeFor100GB) {
  using namespace korvi::ui::StrTable;
  struct Case {
    const char* field;
    const char* megabytes;
    StringID tip;
    const char* amount;
  };
  // Megabytes are the rate divided by 8 to one decimal: 5 gives 0.625, shown as 0.6. The time
  // counts 100 GB as 100 * 1024 * 8 = 819200 megabits: at 5 that is 163840 s or 45.5 hours, at
  // 2048 it is 400 s or 6.7 minutes. Below one hour the tip changes to minutes. 220 gives 1.03
  // hours, which rounds to 1 and takes the singular text.
  const Case cases[] = {
      {"5", "0.6", tip_estimate_hours, "45.5"},   {"8", "1", tip_estimate_hours, "28.4"},
      {"100", "12.5", tip_estimate_hours, "2.3"}, {"9999", "1249.9", tip_estimate_minutes, "1.4"},
      {"", "--", tip_estimate_hours, "--"},       {"2048", "256", tip_estimate_minutes, "6.7"},
      {"220", "27.5", tip_estimate_hour, "1"},
  };
  loadLimited(50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    controls->field->setText(QString::fromLatin1(c.field));
    EXPECT_EQ(controls->unit->text(), LoadStr(estimate_mbps).arg(QString::fromLatin1(c.megabytes)));
    const QString tip = LoadStr(c.tip).arg(QString::fromLatin1(c.amount));
    EXPECT_EQ(controls->estimate->toolTip(), tip);
    // The icon is a picture without text, so a screen reader gets the same words as the tool tip.
    EXPECT_EQ(controls->estimate->accessibleName(), tip);
  }
}

// What a person sees of the limit row and the help link: the estimate icon apart from the widest unit text, and the
// link in the app's teal, with no pixel of the platform's link blue.
TEST_F(SettingsWindowTest, TheEstimateIconStandsApartAndTheHelpLinkIsTeal) {
  loadLimited(50);
  window->show();
  // Positions mean something once the window has been laid out and exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  for (const char* rate : {"5", "9999"}) {
    SCOPED_TRACE(rate);
    controls->field->setText(QString::fromLatin1(rate));
    // A new unit text changes the layout through posted events, so they have to run before the
    // positions are read.
    QCoreApplication::processEvents();
    // The end of the drawn text is measured with the font, since the label itself may be wider
    // than its text. Both positions are mapped to the window so that they share one origin.
    const int textEnd = controls->unit->mapTo(window.get(), QPoint(0, 0)).x() +
                        QFontMetrics(controls->unit->font()).horizontalAdvance(controls->unit->text());
    EXPECT_GE(controls->estimate->mapTo(window.get(), QPoint(0, 0)).x() - textEnd, 4);
  }
  auto* description = window->findChild<QLabel*>(QStringLiteral("description"));
  ASSERT_NE(description, nullptr);
  const QImage picture = description->grab().toImage();
  int teal = 0, blue = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      // Ranges instead of exact colours, because the smoothed edges of letters blend with the
      // background.
      if (c.green() > 120 && c.red() < 60 && c.blue() < 160 && c.green() > c.blue()) ++teal;
      if (c.blue() > 180 && c.red() < 80 && c.green() < 80) ++blue;
    }
  }
  // Requiring more than 20 teal pixels proves that the link was drawn. Without it, an empty
  // picture would pass the check for no blue.
  EXPECT_GT(teal, 20);
  EXPECT_EQ(blue, 0);
}

TEST_F(SettingsWindowTest, TheLimitFieldTakesOnly5To9999) {
  loadLimited(50);
  // Keyboard focus needs an active window, and the field corrects itself when it loses focus.
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, window->size()));
  struct Case {
    const char* typed;
    Qt::Key leave;  // Key_unknown: focus moves to the range box
    const char* kept;
  };
  // Values below 5 are raised to 5 and an empty field becomes 5. "07" loses its zero. "12345" ends
  // as "1234" because the fifth digit is not accepted while typing, so it is not cut down to 9999.
  // Return and Enter leave the field just as a focus change does.
  const Case cases[] = {
      {"0", Qt::Key_unknown, "5"}, {"3", Qt::Key_unknown, "5"},       {"3", Qt::Key_Return, "5"},
      {"07", Qt::Key_Enter, "7"},  {"12345", Qt::Key_Return, "1234"}, {"9999", Qt::Key_unknown, "9999"},
      {"", Qt::Key_unknown, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    controls->field->setFocus();
    // Focus may arrive through later events, so the loop lets them run until the field really has
    // it.
    ASSERT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      return controls->field->hasFocus();
    }));
    controls->field->clear();
    // Typed key by key, since setText does not pass through a line edit's validator.
    QTest::keyClicks(controls->field, QString::fromLatin1(c.typed));
    if (c.leave == Qt::Key_unknown) {
      controls->range->setFocus();
    } else {
      QTest::keyClick(controls->field, c.leave);
    }
    // The text is compared after the field has lost focus; before that it may still hold what was
    // typed.
    ASSERT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      return !controls->field->hasFocus();
    }));
    EXPECT_EQ(controls->field->text(), QString::fromLatin1(c.kept));
  }
  // Out of range only by the program's own hand (a stored rate): corrected on save.
  controls->field->setText(QStringLiteral("2"));
  window->correctInputBandWidth();
  EXPECT_EQ(controls->field->text(), QStringLiteral("5"));
}

TEST_F(SettingsWindowTest, MaximumDisablesTheLimitAndSaveSendsItsCorrectedRate) {
  loadLimited(50);
  EXPECT_TRUE(controls->field->isEnabled());
  EXPECT_TRUE(controls->range->isEnabled());
  EXPECT_TRUE(controls->rangeWidget->isEnabled());
  // Maximum turns off the field, the range box and the time boxes together, but their values stay
  // and are still sent.
  controls->maximum->click();
  EXPECT_FALSE(controls->limit->isChecked());
  EXPECT_FALSE(controls->field->isEnabled());
  EXPECT_FALSE(controls->range->isEnabled());
  EXPECT_FALSE(controls->rangeWidget->isEnabled());
  controls->field->setText(QString());
  const auto requests = requestsDuring([&] { controls->save->click(); });
  ASSERT_EQ(requests.size(), 1u);
  // The emptied field goes out as 5, the lowest rate, even though type 0 does not use it. The end
  // time is sent as plain "06:00", without the next-day text its item shows.
  EXPECT_EQ(requests[0], parseJson(R"({"action": "set_bandwidth_control", "bandwidth": {
      "bandwidth_end_time": "06:00", "bandwidth_limit_range": true, "bandwidth_rate": 5,
      "bandwidth_start_time": "22:00", "bandwidth_type": 0}})"));

  // Back to a cap: the range follows its check box, which Maximum left checked.
  controls->limit->click();
  EXPECT_TRUE(controls->field->isEnabled());
  EXPECT_TRUE(controls->rangeWidget->isEnabled());
}

TEST_F(SettingsWindowTest, WithoutTheRangeBothTimeBoxesAreOffAndSaveSaysSo) {
  loadLimited(100);
  // The loaded setting has the range on, so this click turns it off.
  controls->range->click();
  EXPECT_FALSE(controls->rangeWidget->isEnabled());
  EXPECT_FALSE(controls->start->isEnabled());
  EXPECT_FALSE(controls->end->isEnabled());
  const auto requests = requestsDuring([&] { controls->save->click(); });
  ASSERT_EQ(requests.size(), 1u);
  // The times are sent although the range is off, so the daemon keeps them for when it is turned
  // on again.
  EXPECT_EQ(requests[0], parseJson(R"({"action": "set_bandwidth_control", "bandwidth": {
      "bandwidth_end_time": "06:00", "bandwidth_limit_range": false, "bandwidth_rate": 100,
      "bandwidth_start_time": "22:00", "bandwidth_type": 1}})"));
}

TEST_F(SettingsWindowTest, AStoredStartThatIsNoItemBecomesTheCustomEntry) {
  Json::Value config = parseJson(R"({"bandwidth_type": 0, "bandwidth_rate": 0, "bandwidth_limit_range": true,
      "bandwidth_start_time": "07:30", "bandwidth_end_time": "09:30"})");
  // Set before loading, so that the last expectation can tell a field left alone from one that was
  // filled.
  controls->field->setText(QStringLiteral("77"));
  window->handleClientBandwidthControl(config);
  EXPECT_TRUE(controls->maximum->isChecked());
  EXPECT_EQ(controls->start->currentText(), QStringLiteral("07:30 ") + LoadStr(korvi::ui::StrTable::bandwidth_custom));
  // The end items count whole hours from the start and keep its minutes, so 07:30 makes 09:30 an
  // ordinary item, two hours later.
  EXPECT_EQ(controls->end->currentText(), QStringLiteral("09:30"));
  // A rate of 0 leaves the field as it was.
  EXPECT_EQ(controls->field->text(), QStringLiteral("77"));
}

TEST_F(SettingsWindowTest, ThePolicyNoteNamesTheCapItsRangeAndWhoSetIt) {
  using namespace korvi::ui::StrTable;
  struct Case {
    const char* plan;
    const char* config;
    QString note;  // empty: hidden
    const char* step;
  };
  const char* range = R"({"bandwidth_type": 1, "bandwidth_rate": 50, "bandwidth_limit_range": true,
      "bandwidth_start_time": "22:00", "bandwidth_end_time": "06:00"})";
  const char* daytime = R"({"bandwidth_type": 1, "bandwidth_rate": 30, "bandwidth_limit_range": true,
      "bandwidth_start_time": "08:00", "bandwidth_end_time": "18:00"})";
  const char* allDay = R"({"bandwidth_type": 1, "bandwidth_rate": 70, "bandwidth_limit_range": false})";
  // 22:00 to 06:00 crosses midnight, so the note's end time carries the next-day text, while 08:00
  // to 18:00 does not. The plan name is matched by case: "personal lower case" gets the business
  // wording. The case without a cap comes last because it must hide the note that the one before
  // it left showing.
  const Case cases[] = {
      {"BUSINESS", range,
       LoadStr(bandwidth_note_business_with_range).arg(QStringLiteral("50"), QStringLiteral("22:00"), nextDay("06:00")),
       "business-range"},
      {"KORVI_PERSONAL_1TB", daytime,
       LoadStr(bandwidth_note_personal_with_range)
           .arg(QStringLiteral("30"), QStringLiteral("08:00"), QStringLiteral("18:00")),
       "personal-range"},
      {"KORVI_PERSONAL_1TB", allDay, LoadStr(bandwidth_note_personal_without_range).arg(QStringLiteral("70")),
       "personal"},
      {"personal lower case", allDay, LoadStr(bandwidth_note_business_without_range).arg(QStringLiteral("70")),
       "business"},
      {"BUSINESS", R"({"bandwidth_type": 0})", QString(), "none"},
  };
  // The notes are worded with what the window fills, and nothing is left unfilled.
  EXPECT_FALSE(LoadStr(bandwidth_note_business_without_range).contains(QStringLiteral("%2")));
  EXPECT_FALSE(LoadStr(bandwidth_note_personal_without_range).contains(QStringLiteral("%2")));
  // A child widget counts as visible only inside a shown window, so isVisible on the note would be
  // false without this.
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, window->size()));
  loadLimited(50);
  // The user's own cap brings up no note; that takes a configuration from the server.
  EXPECT_FALSE(controls->note->isVisible());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The plan is set before the configuration, because the note's wording depends on both.
    window->updatePlan(QString::fromLatin1(c.plan));
    window->handleServerBandwidthControl(parseJson(c.config));
    EXPECT_EQ(controls->note->isVisible(), !c.note.isEmpty());
    if (c.note.isEmpty()) continue;
    EXPECT_EQ(controls->note->text(), c.note);
    EXPECT_FALSE(controls->note->text().contains(QLatin1Char('%')));
    tolvmira::testing::GuiEnvironment::get().grabToArtifact(
        *window, QStringLiteral("SettingsWindowTest.note-") + QString::fromLatin1(c.step));
  }
}

TEST_F(SettingsWindowTest, SaveWaitsForTheDaemonAndARefusalIsShownWithTheWindowKept) {
  loadLimited(50);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, window->size()));
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  // Plays the daemon's part. The window reacts during the emit, so its state can be checked as
  // soon as this returns.
  const auto reply = [&](const QObject* sender, const char* text) {
    emit hub->sigQueryServiceDone(sender, parseJson(text));
  };

  controls->save->click();
  EXPECT_TRUE(window->isVisible()) << "hidden before the daemon answered";
  EXPECT_TRUE(window->savePending());
  // Another sender's reply, or another action's, is not the answer.
  QObject other;
  // An answer has to match in both sender and action. Each of these replies gets one of the two
  // wrong, and the save must stay pending.
  reply(&other, R"({"action": "set_bandwidth_control", "error": {"code": 3}})");
  reply(window.get(), R"({"action": "get_bandwidth_control"})");
  // Nor is another sender's failure.
  emit hub->sigQueryServiceFailed(&other, parseJson(R"({"action": "get_status"})"));
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->savePending());

  {
    // Set up before the reply, since the warning appears while the reply is being handled. The
    // block ends this helper before the next one looks for a sheet of its own.
    WarningAnswer answer(*window);
    reply(window.get(), R"({"action": "set_bandwidth_control", "error": {"code": 3}})");
    EXPECT_TRUE(answer.answered());
    EXPECT_TRUE(answer.texts().contains(korvi::ui::StringHelper::fromProtocolError(3, Json::Value())))
        << answer.texts().join(QStringLiteral(" | ")).toStdString();
  }
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->savePending());
  // A refused setting stays in the field, so the user can change it and save again.
  EXPECT_EQ(controls->field->text(), QStringLiteral("50"));

  // Closed before the refusal came: the window comes back to say so.
  controls->save->click();
  // Cancel hides the window but does not withdraw the request already sent, so its answer still
  // counts.
  controls->cancel->click();
  EXPECT_FALSE(window->isVisible());
  {
    WarningAnswer answer(*window);
    reply(window.get(), R"({"action": "set_bandwidth_control", "error": {"code": 5}})");
    EXPECT_TRUE(answer.answered());
    EXPECT_TRUE(answer.texts().contains(korvi::ui::StringHelper::fromProtocolError(5, Json::Value())));
  }
  EXPECT_TRUE(window->isVisible());

  // A reply without an error member is the success case: it closes the window and ends the wait.
  controls->save->click();
  reply(window.get(), R"({"action": "set_bandwidth_control"})");
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->savePending());
}

TEST_F(SettingsWindowTest, ALinkThatCannotReachTheDaemonIsShownAsAWarning) {
  // Points the link at a socket path where nothing listens. The variable is set before the link is
  // created and stays set until the test ends.
  tolvkit::testing::ScopedEnv nowhere("KORVI_DAEMON_SOCKET",
                                      userData_.filePath(QStringLiteral("nowhere.sock")).toStdString());
  QThread thread;
  auto* link = new korvi::ui::ServiceCommunicator();
  link->moveToThread(&thread);
  // The link has no parent, as an object that changes threads may not have one, so it is deleted
  // through its own thread when that finishes.
  QObject::connect(&thread, &QThread::finished, link, &QObject::deleteLater);
  thread.start();

  loadLimited(50);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, window->size()));
  WarningAnswer answer(*window);
  controls->save->click();
  // The failure comes from the link's thread, so this thread must keep handling events for it to
  // arrive. Both conditions are waited for, because answering the sheet and ending the pending
  // save are separate steps.
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return answer.answered() && !window->savePending();
  }));
  // A QThread must not be destroyed while running, so it is stopped and waited for before the
  // local object goes out of scope.
  thread.quit();
  thread.wait();
  // -1 is the code whose text is shown when the link itself fails, where a refusal carries the
  // daemon's own code.
  EXPECT_TRUE(answer.texts().contains(korvi::ui::StringHelper::fromProtocolError(-1, Json::Value())))
      << answer.texts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(window->isVisible());
}

TEST_F(SettingsWindowTest, CancelHidesWithoutSending) {
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, window->size()));
  // No save is pending here, so hiding the window is all that Cancel has to do.
  const auto requests = requestsDuring([&] { controls->cancel->click(); });
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(window->isVisible());
}

TEST_F(SettingsWindowTest, EveryControlIsReachedByTabAndNamedFromTheStringTable) {
  using namespace korvi::ui::StrTable;
  loadLimited(50);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(*window, window->size()));
  // The icon's expected name is read from its tool tip, which depends on the loaded rate, so the
  // list is built after loadLimited.
  const std::vector<std::pair<QWidget*, QString>> named = {
      {controls->limit, LoadStr(bandwidth_enable_speed_limit)},
      {controls->field, LoadStr(bandwidth_enable_speed_limit)},
      {controls->estimate, controls->estimate->toolTip()},
      {controls->range, LoadStr(retention_bandwidth_enable_range)},
      {controls->start, LoadStr(bandwidth_start_time)},
      {controls->end, LoadStr(bandwidth_end_time)},
      {controls->cancel, LoadStr(btn_cancel)},
      {controls->save, LoadStr(btn_save)},
  };
  // Maximum is checked by name alone: Tab enters a group of radio buttons at the checked one,
  // which is the limit button here.
  EXPECT_EQ(controls->maximum->accessibleName(), LoadStr(bandwidth_no_limit));
  controls->limit->setFocus();
  QList<QWidget*> reached;
  // Twenty steps are more than the eight widgets expected, so Tab may pass others or wrap round.
  // The contains check keeps repeats out of the list.
  for (int i = 0; i < 20; ++i) {
    QWidget* focused = QApplication::focusWidget();
    // An editable combo box's field stands for the box.
    if (focused != nullptr && qobject_cast<TolvTimeComboBox*>(focused->parentWidget()) != nullptr) {
      focused = focused->parentWidget();
    }
    if (focused != nullptr && !reached.contains(focused)) reached.append(focused);
    // The key goes to the widget that really has the focus, since focused may by now point to the
    // combo box around it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  for (const auto& [widget, name] : named) {
    EXPECT_TRUE(reached.contains(widget)) << widget->objectName().toStdString();
    EXPECT_EQ(widget->accessibleName(), name) << widget->objectName().toStdString();
  }
}

// The window against the daemon program: what Save sends is what the daemon keeps and the next opening shows.
class SettingsWithDaemonTest : public korvi::ui::testing::DesktopTest {
 protected:
  // Each step depends on the one before, so an early return leaves link_ null and the thread
  // unstarted. TearDown copes with that, because quit and wait return at once on a thread that
  // isn't running.
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(korvi::ui::testing::useAppResources(QString::fromStdString(dir_.path())));
    link_ = new korvi::ui::ServiceCommunicator();
    link_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, link_, &QObject::deleteLater);
    thread_.start();
  }
  void TearDown() override {
    // The link's thread is finished before the base class takes down the rest, so the link is gone
    // by then.
    thread_.quit();
    thread_.wait();
    DesktopTest::TearDown();
  }

  // One exchange through the link, as the tray menu makes it.
  Json::Value ask(const Json::Value& request) {
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // The spy is in place before the request goes out, so a quick answer isn't missed. It takes
    // the first answer of any sender, which is why exchanges must run one at a time.
    QSignalSpy done(hub, &GlobalConnecter::sigQueryServiceDone);
    // Stands for the asking window. It lives until the answer has come, because its pointer
    // travels with the request.
    QObject sender;
    emit hub->sigQueryService(&sender, request);
    EXPECT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      return !done.isEmpty();
    }));
    // A timeout has already failed the expectation above; the null value lets the caller go on
    // without reading an empty spy.
    return done.isEmpty() ? Json::Value() : done[0][1].value<Json::Value>();
  }
  // The tray menu's opening: the daemon's configurations into a window.
  static void open(SettingsWidget& window, const Json::Value& reply) {
    // The server's configuration is optional: a missing member reads as null, fails the check and
    // is skipped. The client's must be valid.
    if (SettingsWidget::checkBandwidthConfigVaild(reply["server_config"])) {
      window.handleServerBandwidthControl(reply["server_config"]);
    }
    ASSERT_TRUE(SettingsWidget::checkBandwidthConfigVaild(reply["client_config"])) << reply.toStyledString();
    window.handleClientBandwidthControl(reply["client_config"]);
  }

  QThread thread_;
  korvi::ui::ServiceCommunicator* link_ = nullptr;
};

TEST_F(SettingsWithDaemonTest, WhatSaveSendsTheDaemonKeepsAndTheNextOpeningShows) {
  const Json::Value getRequest = parseJson(R"({"action": "get_bandwidth_control"})");
  // Kept to put the daemon back to this state at the end.
  const Json::Value before = ask(getRequest);
  ASSERT_TRUE(before.isMember("client_config")) << before.toStyledString();

  SettingsWidget window;
  Controls controls(window);
  ASSERT_TRUE(controls.complete());
  // Type, rate and both times differ from what is saved below, so none of those can match just by
  // being left alone.
  window.handleClientBandwidthControl(parseJson(R"({"bandwidth_type": 0, "bandwidth_rate": 20,
      "bandwidth_limit_range": true, "bandwidth_start_time": "07:00", "bandwidth_end_time": "23:00"})"));
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(window, window.size()));
  controls.limit->click();
  controls.field->setText(QStringLiteral("100"));
  controls.start->setCurrentIndex(controls.start->findText(QStringLiteral("22:00")));
  // Looked up after the start has changed, because that refills the end box: 06:00 of the next day
  // is at index 22 when counted from 07:00, but at index 7 from 22:00.
  controls.end->setCurrentIndex(controls.end->findText(nextDay("06:00")));
  screenshot(window, QStringLiteral("before-save"));
  controls.save->click();
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return !window.savePending();
  })) << world().daemonOutput();
  // A refusal also ends the pending state but keeps the window open, so it is the hiding that
  // shows success.
  EXPECT_FALSE(window.isVisible()) << "the daemon took the setting";

  const Json::Value after = ask(getRequest);
  // Asked anew from the daemon and compared as a whole object, so an extra or missing member fails
  // as well.
  EXPECT_EQ(after["client_config"], parseJson(R"({"bandwidth_type": 1, "bandwidth_rate": 100,
      "bandwidth_limit_range": true, "bandwidth_start_time": "22:00", "bandwidth_end_time": "06:00"})"));

  SettingsWidget next;
  Controls shown(next);
  open(next, after);
  EXPECT_TRUE(shown.limit->isChecked());
  EXPECT_EQ(shown.field->text(), QStringLiteral("100"));
  EXPECT_EQ(shown.start->currentText(), QStringLiteral("22:00"));
  EXPECT_EQ(shown.end->currentText(), nextDay("06:00"));
  EXPECT_TRUE(shown.range->isChecked());

  // The daemon as the suite found it.
  Json::Value restore = parseJson(R"({"action": "set_bandwidth_control"})");
  restore["bandwidth"] = before["client_config"];
  EXPECT_FALSE(ask(restore).isMember("error"));
}

}  // namespace

namespace {

using korvi::ui::ExpandedHeader;

// Both pictures are converted to one format because QImage comparison takes the format into
// account as well as the pixels.
QImage shownIcon(TolvIconButton& button) {
  return button.icon().pixmap(button.imageSize()).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage picture(const char* name) {
  const QPixmap pixmap = getGlobalImage(name, ImageManager::Normal);
  return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

class ExpandedHeaderTest : public korvi::ui::testing::AppWindowTest {};

TEST_F(ExpandedHeaderTest, TheArrowFollowsTheStateAndClicksComeByMouseOrSpace) {
  ExpandedHeader header;
  header.setTitle(QStringLiteral("Advanced"));
  TolvIconButton& button = *header.button();
  EXPECT_EQ(button.text(), QStringLiteral("Advanced"));
  EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  // The inner button takes no focus, so keys go to the header itself; the Space below is sent
  // there.
  EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
  // Two null images compare equal, so a missing picture would let the icon checks pass without
  // proving anything.
  ASSERT_FALSE(picture("grid_arrow_on").isNull());
  EXPECT_EQ(shownIcon(button), picture("grid_arrow_on"));
  header.setExpanded(false);
  EXPECT_EQ(shownIcon(button), picture("grid_arrow_down"));
  // If both arrows were the same picture, the checks on the state would mean nothing.
  EXPECT_NE(picture("grid_arrow_down"), picture("grid_arrow_on"));
  header.setExpanded(true);
  EXPECT_EQ(shownIcon(button), picture("grid_arrow_on"));

  ASSERT_TRUE(tolvmira::testing::showActiveWindow(header, QSize(200, 30)));
  QSignalSpy clicked(&header, &ExpandedHeader::clicked);
  QTest::mouseClick(&button, Qt::LeftButton);
  QTest::keyClick(&header, Qt::Key_Space);
  QTest::keyClick(&header, Qt::Key_A);
  // One for the mouse and one for Space; the letter key adds none.
  EXPECT_EQ(clicked.size(), 2);
}

}  // namespace
