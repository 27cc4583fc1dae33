/*
 * A combo box that holds a single row, either the placeholder with a null date or the picked day,
 * and drops down a calendar. A pick comes back through sigDateSelect to dateSelect, which rewrites
 * the row, turns the page and closes the popup.
 */
#include <tolvmira-qt/pickers/mouse_filters.h>
#include <tolvmira-qt/pickers/tolv_calander_view.h>
#include <tolvmira-qt/pickers/tolv_date_selector.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

TolvDateSelector::TolvDateSelector(QString placeholder, QWidget* parent)
    : QComboBox(parent), calendarView_(new TolvCalanderView(nullptr)), placeholder_(std::move(placeholder)) {
  // The combo box takes ownership of the view here, which is why it was created without a parent.
  setView(calendarView_);
  // Installed after the drop-down's own filters, so they run first: a release inside the calendar does not
  // close it.
  calendarView_->installEventFilter(new MouseReleaseFilter(this));
  calendarView_->viewport()->installEventFilter(new MouseReleaseFilter(this));
  addItem(placeholder_, QDate());
  connect(calendarView_, &TolvCalanderView::sigDateSelect, this, &TolvDateSelector::dateSelect);
  const DPIinfo& dpi = DPIinfo::getInstance();
  calendarView_->setFixedSize(dpi.scaled(280), dpi.scaled(260));
  setFixedHeight(dpi.scaled(32));
  setStyleSheet(getStyleSheet("component.date_selector", false) + getStyleSheet("component.menu", false));
}

void TolvDateSelector::dateSelect(QDate date) {
  clear();
  // An invalid date restores the placeholder but leaves the calendar's page and the popup alone.
  if (!date.isValid()) {
    addItem(placeholder_, QDate());
    return;
  }
  // The text is for display; the date itself travels as the row's data.
  addItem(date.toString(QStringLiteral("yyyy-MM-dd")), date);
  setCurrentIndex(0);
  calendarView_->setCurrentPage(date.year(), date.month());
  update();
  hidePopup();
}

void TolvDateSelector::clearDate() {
  clear();
  addItem(placeholder_, QDate());
  setCurrentIndex(0);
  const QDate today = QDate::currentDate();
  calendarView_->setCurrentPage(today.year(), today.month());
}
