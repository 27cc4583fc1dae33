// Turns the file-open events the system sends the running app (an address of the app's scheme it
// was asked to open, or a file) into signals. Stateless; install it on the application object.
// Lets every event go on to its normal receivers. GUI thread only.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class QEvent;

namespace korvi::ui {

class FileOpenEventFilter : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  // The event's address in full, when it has one.
  void urlOpened(const QString& url);
  // The event's file name, when it has no address but a file name.
  void fileOpened(const QString& file);
};

}  // namespace korvi::ui
