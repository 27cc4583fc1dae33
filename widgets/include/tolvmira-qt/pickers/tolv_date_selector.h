// A combo box whose drop-down is a month calendar: it shows a placeholder until a date is picked, then the
// date as "yyyy-MM-dd" (its one row holds the date as data, a null date for the placeholder). Releasing
// the mouse inside the calendar does not close the drop-down; picking a day does. GUI thread only; never
// throws.
#pragma once

#include <QtCore/QDate>
#include <QtCore/QString>
#include <QtWidgets/QComboBox>

class TolvCalanderView;

class TolvDateSelector : public QComboBox {
  Q_OBJECT

 public:
  TolvDateSelector(QString placeholder, QWidget* parent);

  // Back to the placeholder, the calendar on the current month.
  void clearDate();
  // Owned by the box.
  TolvCalanderView* getCalendarView() const { return calendarView_; }

 public slots:
  // A valid date becomes the one row, selected, and closes the drop-down; an invalid one leaves the
  // placeholder.
  void dateSelect(QDate date);

 private:
  TolvCalanderView* calendarView_;
  QString placeholder_;
};
