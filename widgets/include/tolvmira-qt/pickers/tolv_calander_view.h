// A month calendar restyled from Qt's: the library's month and weekday names (a one-letter weekday row
// under the navigation bar), its page icons and a "today" button. It is an item view only so that a combo
// box takes it as its drop-down; it has no items of its own. GUI thread only; never throws.
#pragma once

#include <QtCore/QDate>
#include <QtCore/QStringList>
#include <QtWidgets/QAbstractItemView>

class QAction;
class QCalendarWidget;
class QTableWidget;
class TolvButton;

class TolvCalanderView : public QAbstractItemView {
  Q_OBJECT

 public:
  explicit TolvCalanderView(QWidget* parent);

  void setCurrentPage(int year, int month);
  void setMinimumDate(QDate const& date);
  void setMaximumDate(QDate const& date);
  QCalendarWidget* calendar() const { return calendar_; }

  // Tab and Backtab move the focus along the calendar's own chain; every other event passes.
  bool eventFilter(QObject* watched, QEvent* event) override;

  QRect visualRect(QModelIndex const& index) const override;
  void scrollTo(QModelIndex const& index, ScrollHint hint) override;
  QModelIndex indexAt(QPoint const& point) const override;

 signals:
  // A day was clicked or activated, or today was chosen.
  void sigDateSelect(QDate date);

 public slots:
  // Selects today and reports it, also when it was selected already.
  void selectToday();
  void pageChanged(int year, int month);
  void slotMonthTriggered(QAction* action);

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(QModelIndex const& index) const override;
  void setSelection(QRect const& rect, QItemSelectionModel::SelectionFlags flags) override;
  QRegion visualRegionForSelection(QItemSelection const& selection) const override;

 private:
  void handleNavigationBar();
  void handleWeekdayHeader();
  void handleTabOrder();
  void handleMonthMenu();
  void showMonth(int month);
  template <typename T>
  T* part(char const* name) const;

  QTableWidget* weekdayHeader_ = nullptr;
  QStringList monthNames_;
  QCalendarWidget* calendar_;
  TolvButton* todayButton_;
};
