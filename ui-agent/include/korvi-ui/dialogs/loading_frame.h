// The "connecting" sheet: an icon and one line of text on a white rounded frame, shown inside its window
// (under a mask the owner places) while the owner waits for the daemon. exec() blocks the caller in a nested
// event loop until quit(), so the replies that end the wait are handled inside it.
//
// GUI thread only. The loop belongs to the running exec() and ends with it; exec() and quit() alternate for
// the sheet's whole life. Nothing raises.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QFrame>

class QEventLoop;
class QLabel;
class QPixmap;

namespace korvi::ui {

class KorviLoadingFrame : public QFrame {
  Q_OBJECT

 public:
  explicit KorviLoadingFrame(QWidget* parent);
  ~KorviLoadingFrame() override;

  void setIcon(QPixmap const& pixmap);
  void setText(QString const& text);
  // Takes an animation's name and does nothing with it: the sheet shows its icon still.
  void setAnimation(QString const& name);

  // Fixes the width to (the text's preferred width + 58) times the display scale, shows the sheet and
  // waits in a loop of its own until quit(). A call while one runs returns at once with -1; a call after
  // quit() runs, even while the ended exec()'s caller has not returned yet.
  int exec();
  // Ends the running exec() with 0, if one runs, and hides the sheet.
  void quit();
  // Shows the sheet without waiting.
  void showSheet();

  bool isRunning() const { return loop_ != nullptr; }
  QLabel* textLabel() const { return text_; }

 private:
  QLabel* icon_;
  QLabel* text_;
  QEventLoop* loop_ = nullptr;
};

}  // namespace korvi::ui
