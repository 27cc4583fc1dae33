/*
 * Two event filters that swallow mouse button events by returning true, one for releases alone and
 * one for presses, releases and double-clicks, while the rest goes to the base class.
 */
#include <tolvmira-qt/pickers/mouse_filters.h>

#include <QtCore/QEvent>

bool MouseReleaseFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) return true;
  return QObject::eventFilter(watched, event);
}

bool MouseButtonFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: return true;
    default: return QObject::eventFilter(watched, event);
  }
}
