// The frameless, translucent popup window that holds the tray popup's content and places it under the
// menu-bar icon: centred on the anchor point, kept on the screen's available area, held just below its top
// when the anchor lies above it (in the menu bar), flipped above the anchor when it would not fit below.
// The placement chosen when it opens is kept while it stays open, also across resizes.
// GUI thread only; raises nothing.
#pragma once

#include <QtCore/QPoint>
#include <QtWidgets/QWidget>

class QFrame;
class QPaintEvent;
class QResizeEvent;

namespace korvi::ui {

class TrayMenuContainer : public QWidget {
  Q_OBJECT

 public:
  enum Placement : int32_t { PlacementNone = 0, PlacementBelowTop = 1, PlacementAbove = 2 };

  // `content` (may be null) goes into the window's layout, which then owns it.
  explicit TrayMenuContainer(QFrame* content, QWidget* parent = nullptr);
  ~TrayMenuContainer() override;

  // Opens the window placed for `anchor`; a visible window ignores it.
  void show(QPoint const& anchor);
  void setWidget(QWidget* widget);
  // The window's top-left for `anchor` in the primary screen's available area; remembers the anchor and
  // the placement.
  QPoint calculatePos(QPoint const& anchor);

  Placement placement() const { return placement_; }
  // How far the window keeps from the anchor, above or below it: half the height of the icon the anchor is the
  // centre of, so that an icon inside the available area (a panel that reserves no room) stays uncovered. 0 at
  // first.
  void setAnchorClearance(int pixels) { clearance_ = pixels; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Placement placement_ = PlacementNone;
  QPoint anchor_;
  int clearance_ = 0;
};

}  // namespace korvi::ui
