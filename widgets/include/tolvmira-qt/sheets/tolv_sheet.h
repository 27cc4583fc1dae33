// The base of the library's modal panels: a frameless white body inside a band of drawn shadow (eight images
// of the registry, "bg_tutorial_*": four corners and four stretched edges), the band 22 design pixels wide and
// kept as the contents margin on every side, restored at every showing. It only looks; the concrete sheets
// show content, run modally and end, reporting how through finished(). GUI thread only; never throws.
#pragma once

#include <QtWidgets/QFrame>

class QPaintEvent;
class QPainter;
class QShowEvent;

class TolvSheet : public QFrame {
  Q_OBJECT

 public:
  explicit TolvSheet(QWidget* parent);

  // Replaces the layout (not the widgets it held) by one holding `widget` centred, and fits the sheet to it.
  void setWidget(QWidget* widget);
  // Shows the sheet without blocking the caller.
  virtual void showSheet() = 0;

  // The band's width in pixels: 22 times the DPI factor, truncated.
  int shadowWidth() const { return shadowWidth_; }

 signals:
  // How the sheet ended: the value its exec() returns.
  void finished(int ret);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Corners at their size, edges stretched between them; strips with no room are left out.
  void drawShadow(QPainter& painter);

 private:
  int shadowWidth_;
};
