/*
 * Lists the visible widgets of a tree, each parent before its children. Both list functions share
 * one recursive walk and differ only in the test they hand it; the policy setter is a plain loop.
 */
#include <tolvmira-qt/accessibility/accessible_list.h>

#include <QtWidgets/QWidget>

namespace {

template <class Admits>
void collectFocusable(QWidget* widget, Admits const& admits, QList<QWidget*>& result) {
  // A hidden widget takes its whole subtree out of the list, whereas one that merely fails the
  // test below still has its children visited.
  if (widget == nullptr || !widget->isVisible()) return;
  if (admits(widget)) result.append(widget);
  for (QObject* child : widget->children()) {
    if (child->isWidgetType()) collectFocusable(static_cast<QWidget*>(child), admits, result);
  }
}

}  // namespace

AccessibleFilter::AccessibleFilter() : level_(Qt::NoFocus) {}

AccessibleFilter::AccessibleFilter(QList<QWidget*> const& widgets, Qt::FocusPolicy level)
    : widgets_(widgets), level_(level) {}

QList<QWidget*> accessibleList(QWidget* widget, QList<QWidget*> exclude) {
  QList<QWidget*> result;
  collectFocusable(
      widget, [&](QWidget* w) { return w->focusPolicy() != Qt::NoFocus && !exclude.contains(w); }, result);
  return result;
}

QList<QWidget*> accessibleList(QWidget* widget, AccessibleFilter filter) {
  QList<QWidget*> result;
  const int level = static_cast<int>(filter.focusLevel());
  QList<QWidget*> const& left = filter.filterWidgets();
  // Policies compare as numbers: TabFocus (1) fails a ClickFocus (2) level, StrongFocus (11)
  // passes.
  collectFocusable(
      widget, [&](QWidget* w) { return static_cast<int>(w->focusPolicy()) >= level && !left.contains(w); }, result);
  return result;
}

void adjustFocusPolicy(Qt::FocusPolicy policy, QList<QWidget*> widgets) {
  for (QWidget* widget : widgets) widget->setFocusPolicy(policy);
}
