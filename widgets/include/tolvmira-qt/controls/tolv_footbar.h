// A bottom bar that lines widgets up at its two ends: the left ones packed from the left in push order, then
// a stretch, then the right ones. Widgets pushed enter the layout only at init(), which also sets the bar's
// standard margins and spacing (lengths times the DPI factor, truncated). Laid-out widgets belong to the bar
// through Qt's parent chain. GUI thread only; never throws.
#pragma once

#include <QtWidgets/QWidget>

#include <vector>

class QHBoxLayout;

class TolvFootbar : public QWidget {
 public:
  explicit TolvFootbar(QWidget* parent);
  ~TolvFootbar() override;

  void pushLeftWidget(QWidget* widget);
  void pushRightWidget(QWidget* widget);
  // Lays out every widget pushed so far; a second call adds them, and a stretch, once more.
  void init();
  // Design pixels; init() overwrites both.
  void setMargins(int left, int top, int right, int bottom);
  void setSpacing(int spacing);

 private:
  QHBoxLayout* layout_;
  std::vector<QWidget*> leftWidgets_;
  std::vector<QWidget*> rightWidgets_;
};
