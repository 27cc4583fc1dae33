// A graphics effect that paints layered, blurred shadows around the visible shape of one widget: outer layers
// beneath the widget and outside its shape, inner layers over the widget and inside its shape. The shape is
// where the widget's rendering is not fully transparent. Two ways to build the layers: smooth (weighted by the
// widget's alpha) or by 1-bit masks of the shape. Nothing is cached; each paint renders and blurs every layer
// again. Owned like any graphics effect (by the widget it is set on); GUI thread only; never throws.
#pragma once

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QPixmap>
#include <QtWidgets/QGraphicsEffect>

#include <string>
#include <utility>
#include <vector>

class QPainter;

// One shadow layer. `color` is a name QColor::setNamedColor accepts, read as Latin-1 ("#AARRGGBB").
struct ShadowData {
  double blurRadius = 0;
  int xOffset = 0;
  int yOffset = 0;
  std::string color;
};

class BoxShadow : public QGraphicsEffect {
 public:
  // No layers, indentation (0, 0). `border` (the inset of the inner shadow) is kept as given.
  BoxShadow(int border, bool smooth);
  ~BoxShadow() override;

  // Inner layers, painted in list order; the indentation stays.
  void setInsideShadowList(std::vector<ShadowData>&& list);
  // Outer layers, painted in list order; the indentation follows them.
  void setOutsideShadowList(std::vector<ShadowData>&& list);
  // Recomputes the indentation from the outer layers: per layer twice the blur radius (truncated) plus the
  // offset's magnitude, the largest of each direction.
  void setMaxOffset();
  // A negative border is kept as 0.
  void setBorder(int border);
  int border() const { return border_; }
  // (horizontal, vertical) room the outer shadow needs on each side of the widget.
  std::pair<int, int> necessary_indentation() const { return {maxOffsetX_, maxOffsetY_}; }

  QRectF boundingRectFor(QRectF const& rect) const override;

  // The pixmap operations behind the builders. `colour` with `pixmap`'s alpha:
  static QPixmap coloredPixmap(QColor const& colour, QPixmap const& pixmap);
  // `pixmap` with `shape`'s alpha, drawn at (dx, dy), taken out:
  static QPixmap cutShadow(QPixmap pixmap, QPixmap const& shape, int dx, int dy);
  // `pixmap` blurred by Qt's blur effect, cut to its own rectangle:
  static QPixmap blurPixmap(QPixmap const& pixmap, double radius);
  // `rect` taken to whole pixels the way the shadows are placed: the corner rounded, the size rounded after
  // half the corner's rounding is added.
  static QRect targetRect(QRectF const& rect);

 protected:
  void draw(QPainter* painter) override;

 private:
  // Each builds a pixmap of the source's size from a fresh rendering of the widget.
  QPixmap outsideShadow();
  QPixmap insideShadow();
  QPixmap smoothOutsideShadow();
  QPixmap smoothInsideShadow();
  QPixmap freshSource();

  bool smooth_;
  int maxOffsetX_ = 0;
  int maxOffsetY_ = 0;
  int border_;
  std::vector<ShadowData> insideShadowList_;
  std::vector<ShadowData> outsideShadowList_;
};
