/*
 * Wraps a QCalendarWidget and a today button in an item view, the form a combo box needs for its
 * drop-down. The constructor finds the calendar's inner widgets by Qt's object names, then
 * relabels them, adds a weekday row and links the tab order. Day picks and the today button both
 * end in sigDateSelect, while page turns and month menu picks both end in showMonth. The view
 * draws no model rows itself, so its item view overrides give empty answers.
 */
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/pickers/mouse_filters.h>
#include <tolvmira-qt/pickers/tolv_calander_view.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QTextCharFormat>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace {

QString text(char const* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }

}  // namespace

// Searches below calendar_ alone, so the today button can't be found this way. The result is null
// when Qt has no such child, and callers test for that.
template <typename T>
T* TolvCalanderView::part(char const* name) const {
  return calendar_->findChild<T*>(QString::fromLatin1(name));
}

// The today button starts without a parent; adding it to the layout hands it to this view.
TolvCalanderView::TolvCalanderView(QWidget* parent)
    : QAbstractItemView(parent), calendar_(new QCalendarWidget(this)), todayButton_(new TolvButton(text("today"), 1)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  auto* layout = new QVBoxLayout(this);
  todayButton_->setFixedHeight(dpi.scaled(24));
  todayButton_->setObjectName(QStringLiteral("qt_calendar_today_button"));

  calendar_->setFirstDayOfWeek(Qt::Sunday);
  // Qt's own weekday row is turned off because handleWeekdayHeader puts a table in its place.
  calendar_->setHorizontalHeaderFormat(QCalendarWidget::NoHorizontalHeader);
  calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  // Weekends look like weekdays.
  QTextCharFormat weekend;
  // Qt paints Saturday and Sunday red by default.
  weekend.setForeground(QBrush(Qt::black, Qt::SolidPattern));
  calendar_->setWeekdayTextFormat(Qt::Saturday, weekend);
  calendar_->setWeekdayTextFormat(Qt::Sunday, weekend);

  layout->addWidget(calendar_);
  layout->addWidget(todayButton_, 0, Qt::AlignHCenter);
  setSelectionMode(QAbstractItemView::NoSelection);
  setAccessibleName(text("accessible_calendar"));

  // The order matters for the last call: setTabOrder links widgets of one window only, so the
  // today button must already be in the layout.
  handleNavigationBar();
  handleWeekdayHeader();
  handleTabOrder();

  // These four get their Tab and Backtab keys handled by eventFilter. The casts give the braced
  // list a single element type.
  for (QWidget* watched :
       {static_cast<QWidget*>(part<QToolButton>("qt_calendar_yearbutton")),
        static_cast<QWidget*>(part<QSpinBox>("qt_calendar_yearedit")),
        static_cast<QWidget*>(part<QTableView>("qt_calendar_calendarview")), static_cast<QWidget*>(todayButton_)}) {
    if (watched != nullptr) watched->installEventFilter(this);
  }

  // activated covers the Enter key and clicked the mouse; both carry the date straight on to
  // sigDateSelect.
  connect(calendar_, &QCalendarWidget::activated, this, &TolvCalanderView::sigDateSelect);
  connect(calendar_, &QCalendarWidget::clicked, this, &TolvCalanderView::sigDateSelect);
  connect(todayButton_, &QPushButton::clicked, this, &TolvCalanderView::selectToday);
  // Qt writes its own locale's month name on the button when the page turns, and this slot puts
  // the name from the string table back.
  connect(calendar_, &QCalendarWidget::currentPageChanged, this, &TolvCalanderView::pageChanged);
}

// Gives the bar's buttons focus, names and icons, then hands the month button over to
// handleMonthMenu. A part that isn't found is skipped.
void TolvCalanderView::handleNavigationBar() {
  auto* previous = part<QToolButton>("qt_calendar_prevmonth");
  auto* next = part<QToolButton>("qt_calendar_nextmonth");
  for (QToolButton* button :
       {previous, next, part<QToolButton>("qt_calendar_monthbutton"), part<QToolButton>("qt_calendar_yearbutton")}) {
    // StrongFocus accepts focus by Tab as well as by click, which the chain in handleTabOrder
    // relies on.
    if (button != nullptr) button->setFocusPolicy(Qt::StrongFocus);
  }
  const double ratio = DPIinfo::getInstance().getDPR();
  const std::pair<QToolButton*, std::pair<char const*, QPixmap>> arrows[] = {
      {previous, {"accessible_calendar_prev_month", getGlobalImage("bt_pagebar_backend", ImageManager::Normal)}},
      {next, {"accessible_calendar_next_month", getGlobalImage("bt_pagebar_nextend", ImageManager::Normal)}}};
  for (auto const& [button, parts] : arrows) {
    if (button == nullptr) continue;
    button->setAccessibleName(text(parts.first));
    const QPixmap& image = parts.second;
    button->setIcon(QIcon(image));
    button->setIconSize(TolvIconButton::logicalSize(image, ratio));
  }
  // Takes effect on macOS only, where it turns off the native focus ring.
  if (auto* yearEdit = part<QSpinBox>("qt_calendar_yearedit")) yearEdit->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The filter is a child of the bar and goes away with it. It watches the bar alone, so the
  // buttons lying on it still receive their clicks.
  if (auto* bar = part<QWidget>("qt_calendar_navigationbar")) {
    bar->setAutoFillBackground(false);
    // Clicks on the bar's empty parts go nowhere.
    bar->installEventFilter(new MouseButtonFilter(bar));
  }
  handleMonthMenu();
}

// Builds a table of one row and seven columns that acts as the weekday heading and can take
// neither focus, selection nor edits.
void TolvCalanderView::handleWeekdayHeader() {
  const DPIinfo& dpi = DPIinfo::getInstance();
  weekdayHeader_ = new QTableWidget(1, 7);
  weekdayHeader_->setObjectName(QStringLiteral("qt_calendar_weekdayview"));
  weekdayHeader_->setFocusPolicy(Qt::NoFocus);
  weekdayHeader_->horizontalHeader()->setStyleSheet(getStyleSheet("component.table_header", false));
  weekdayHeader_->setStyleSheet(getStyleSheet("component.table", false));
  weekdayHeader_->setFixedHeight(dpi.scaled(30));
  weekdayHeader_->horizontalHeader()->hide();
  weekdayHeader_->verticalHeader()->hide();
  weekdayHeader_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  weekdayHeader_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  weekdayHeader_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  weekdayHeader_->setSelectionMode(QAbstractItemView::NoSelection);
  weekdayHeader_->setFrameShape(QFrame::NoFrame);
  weekdayHeader_->setShowGrid(false);
  // Sunday comes first to match setFirstDayOfWeek in the constructor; with another order the
  // letters would stand over the wrong columns.
  static char const* const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (int day = 0; day < 7; ++day) {
    // Just the first letter is kept, so "Tuesday" and "Thursday" both show T. The table takes
    // ownership of the cell in setItem.
    auto* cell = new QTableWidgetItem(text(kDays[day]).left(1));
    cell->setTextAlignment(Qt::AlignCenter);
    weekdayHeader_->setItem(0, day, cell);
  }
  // The day grid and the heading get the same section width, to keep letters and day columns in
  // line.
  if (auto* days = part<QTableView>("qt_calendar_calendarview")) days->horizontalHeader()->setDefaultSectionSize(30);
  weekdayHeader_->horizontalHeader()->setDefaultSectionSize(30);
  weekdayHeader_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  // Position 1 lies between the navigation bar at 0 and the day grid. Inserting the table also
  // gives it a parent.
  if (auto* column = qobject_cast<QVBoxLayout*>(calendar_->layout())) column->insertWidget(1, weekdayHeader_);
}

// Links neighbours pair by pair. With this view at both ends, the nine entries give eight links
// that close into a ring.
void TolvCalanderView::handleTabOrder() {
  QWidget* const chain[] = {this,
                            part<QToolButton>("qt_calendar_prevmonth"),
                            part<QToolButton>("qt_calendar_nextmonth"),
                            part<QToolButton>("qt_calendar_monthbutton"),
                            part<QToolButton>("qt_calendar_yearbutton"),
                            part<QSpinBox>("qt_calendar_yearedit"),
                            part<QTableView>("qt_calendar_calendarview"),
                            todayButton_,
                            this};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    // A missing widget drops the link on either side of it: without the year edit, neither year
    // button to edit nor edit to grid is set.
    if (chain[i] != nullptr && chain[i + 1] != nullptr) setTabOrder(chain[i], chain[i + 1]);
  }
}

// Fills monthNames_, which showMonth reads, so no month label can be written before this has run.
void TolvCalanderView::handleMonthMenu() {
  static char const* const kMonths[] = {"month_jan", "month_feb", "month_mar", "month_apr", "month_may", "month_jun",
                                        "month_jul", "month_aug", "month_sep", "month_oct", "month_nov", "month_dec"};
  monthNames_.clear();
  for (char const* key : kMonths) monthNames_.append(text(key));
  auto* monthButton = part<QToolButton>("qt_calendar_monthbutton");
  if (monthButton == nullptr) return;
  if (QMenu* menu = monthButton->menu()) {
    for (QAction* action : menu->actions()) {
      // Qt keeps the month number, 1 to 12, in the action's data. For 3 the entry becomes the
      // first three letters of monthNames_[2], "Mar" from "March". Data that isn't a number reads
      // as 0 and leaves the entry alone.
      const int month = action->data().toInt();
      if (month >= 1 && month <= 12) action->setText(monthNames_[month - 1].left(3));
    }
    connect(menu, &QMenu::triggered, this, &TolvCalanderView::slotMonthTriggered);
  }
  // The calendar starts on the current month without announcing a page change, so the first label
  // is written directly.
  showMonth(QDate::currentDate().month());
}

// Months count from 1 and the list from 0, so 3 picks monthNames_[2]. A number outside the list
// leaves the button as it is.
void TolvCalanderView::showMonth(int month) {
  auto* monthButton = part<QToolButton>("qt_calendar_monthbutton");
  if (monthButton != nullptr && month >= 1 && month <= monthNames_.size()) monthButton->setText(monthNames_[month - 1]);
}

void TolvCalanderView::pageChanged(int, int month) { showMonth(month); }

// Picking the month already shown turns no page, so pageChanged doesn't run; the label is written
// here for that case too.
void TolvCalanderView::slotMonthTriggered(QAction* action) { showMonth(action->data().toInt()); }

// Setting the selection from code doesn't make the calendar emit clicked or activated, hence the
// explicit signal. The date is read once, so selection and signal agree even around midnight.
void TolvCalanderView::selectToday() {
  const QDate today = QDate::currentDate();
  calendar_->setSelectedDate(today);
  emit sigDateSelect(today);
}

// Turns the page only; the selected date stays what it was.
void TolvCalanderView::setCurrentPage(int year, int month) { calendar_->setCurrentPage(year, month); }

void TolvCalanderView::setMinimumDate(QDate const& date) { calendar_->setMinimumDate(date); }

void TolvCalanderView::setMaximumDate(QDate const& date) { calendar_->setMaximumDate(date); }

// Moves the focus along the chain itself and returns true, so the watched widget never sees the
// Tab key. Other events pass on untouched.
bool TolvCalanderView::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key != Qt::Key_Tab && key != Qt::Key_Backtab) return false;
  // True moves forward for Tab, false moves back for Backtab.
  focusNextPrevChild(key == Qt::Key_Tab);
  // Re-set the current cell so that the table repaints its focus frame.
  auto* days = part<QTableView>("qt_calendar_calendarview");
  if (days != nullptr && days->hasFocus() && days->currentIndex().isValid()) {
    const QModelIndex current = days->currentIndex();
    // Setting the same index again would change nothing, so it goes through an invalid one. The
    // copy above is needed because this call discards the current index.
    days->setCurrentIndex(QModelIndex());
    days->setCurrentIndex(current);
  }
  return true;
}

// QAbstractItemView leaves this and the overrides below pure virtual. The days are drawn by a
// child widget, so there is no item geometry to report.
QRect TolvCalanderView::visualRect(QModelIndex const&) const { return {}; }

void TolvCalanderView::scrollTo(QModelIndex const&, ScrollHint) {}

// An invalid index means that no point of the view counts as a combo box row.
QModelIndex TolvCalanderView::indexAt(QPoint const&) const { return {}; }

QModelIndex TolvCalanderView::moveCursor(CursorAction, Qt::KeyboardModifiers) { return {}; }

int TolvCalanderView::horizontalOffset() const { return 0; }

int TolvCalanderView::verticalOffset() const { return 0; }

bool TolvCalanderView::isIndexHidden(QModelIndex const&) const { return true; }

void TolvCalanderView::setSelection(QRect const&, QItemSelectionModel::SelectionFlags) {}

QRegion TolvCalanderView::visualRegionForSelection(QItemSelection const&) const { return {}; }
