/*
 * Turns file-open events into signals without consuming them.
 */
#include <korvi-ui/startup/file_open_event_filter.h>

#include <QtGui/QFileOpenEvent>

namespace korvi::ui {

bool FileOpenEventFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
  const auto* open = static_cast<QFileOpenEvent*>(event);
  // The address is tested first because a local path carries one too, and so leaves through
  // urlOpened.
  if (!open->url().isEmpty()) {
    emit urlOpened(open->url().toString());
  } else if (!open->file().isEmpty()) {
    emit fileOpened(open->file());
  }
  return false;
}

}  // namespace korvi::ui
