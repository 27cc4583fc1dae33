// Keyboard order over a widget tree: the widgets that can take focus, so that a sheet covering a window leads
// the Tab key through its own controls only, and one focus policy for many widgets. GUI thread only; widgets
// are never owned. Nothing throws.
#pragma once

#include <QtCore/QList>
#include <QtCore/Qt>

class QWidget;

// Which widgets accessibleList() leaves out, and the weakest focus policy (compared as an integer) a widget
// needs to be listed: ClickFocus admits click, strong and wheel focus but not tab-only, NoFocus admits all.
class AccessibleFilter {
 public:
  // No widgets left out, level Qt::NoFocus.
  AccessibleFilter();
  AccessibleFilter(QList<QWidget*> const& widgets, Qt::FocusPolicy level);

  QList<QWidget*>& filterWidgets() { return widgets_; }
  void setFilterWidgets(QList<QWidget*> const& widgets) { widgets_ = widgets; }
  Qt::FocusPolicy focusLevel() const { return level_; }
  void setFocusLevel(Qt::FocusPolicy level) { level_ = level; }

 private:
  QList<QWidget*> widgets_;
  Qt::FocusPolicy level_;
};

// The visible part of the tree under `widget` (included) in depth-first pre-order: each widget whose focus
// policy is not NoFocus and that is not in `exclude`. An invisible widget hides its whole subtree; a left-out
// one still has its children visited. Empty for a null or invisible `widget`.
QList<QWidget*> accessibleList(QWidget* widget, QList<QWidget*> exclude);
// The same, each widget listed when its policy is at least the filter's level and it is not in its list.
QList<QWidget*> accessibleList(QWidget* widget, AccessibleFilter filter);

// Sets `policy` on every widget of `widgets`, in list order.
void adjustFocusPolicy(Qt::FocusPolicy policy, QList<QWidget*> widgets);
