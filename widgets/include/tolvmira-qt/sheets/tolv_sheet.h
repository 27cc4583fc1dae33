// The base of the library's modal panels: a frameless white body inside a band of drawn shadow (eight images
// of the registry, "bg_tutorial_*": four corners and four stretched edges), the band 22 design pixels wide and
// kept as the contents margin on every side, restored at every showing. It only looks; the concrete sheets
// show content and handle keys; the base runs them modally and ends them, reporting how through finished().
// GUI thread only; never throws.
#pragma once

#include <QtWidgets/QFrame>

#include <vector>

class QEvent;
class QEventLoop;
class QPaintEvent;
class QPainter;
class QShowEvent;

class TolvSheet : public QFrame {
  Q_OBJECT

 public:
  explicit TolvSheet(QWidget* parent);
  // A sheet destroyed while it runs (its window, mask or parent going) ends every exec() of it with 0.
  ~TolvSheet() override;

  // Replaces the layout (not the widgets it held) by one holding `widget` centred, and fits the sheet to it.
  void setWidget(QWidget* widget);
  // Shows the sheet without blocking the caller.
  virtual void showSheet() = 0;

  // The band's width in pixels: 22 times the DPI factor, truncated.
  int shadowWidth() const { return shadowWidth_; }

  // Shows the sheet and waits in an event loop of its own until done() ends it; returns the value given to
  // done(), or 0 when the sheet is destroyed meanwhile. The loop is exec()'s own, not the sheet's, so a sheet
  // that goes while it runs leaves nothing behind that the caller's frame still uses; the caller must not
  // touch the sheet afterwards unless it guards it (QPointer). While it runs, the sheet watches its window's
  // events and, with the window button blocked (the default), greys out the window's close button.
  int exec();
  // Whether a running sheet keeps its window from being closed; true unless set otherwise.
  void setBlockWindowButton(bool block);

 public slots:
  // Ends the innermost exec() with `ret`: the close button is restored, the window no longer watched, the
  // sheet hidden and finished(ret) emitted. A sheet that does not run is still hidden and reports finished.
  void done(int ret);
  void quit() { done(0); }

 signals:
  // How the sheet ended: the value its exec() returns.
  void finished(int ret);

 protected:
  // Run by exec() once the sheet is shown and watching its window, before the loop starts.
  virtual void runStarted() {}
  // A close of the window, refused while the window button is blocked.
  bool refusesClose(QEvent* event) const;

  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Corners at their size, edges stretched between them; strips with no room are left out.
  void drawShadow(QPainter& painter);

 private:
  int shadowWidth_;
  bool blockWindowButton_ = true;
  // The loops of the runs in progress, the innermost last; each lives in its exec() frame.
  std::vector<QEventLoop*> runs_;
  // Handed to the close-button switch, which leaves it unchanged.
  void* closeButtonSlot_ = nullptr;
};
