/*
 * Paints a widget together with layered shadows outside and inside its shape. draw takes the
 * widget's rendering, padded to make room for the shadows, builds both shadow pixmaps from it and
 * paints the outside shadow, the widget and the inside shadow in that order. Each layer is made
 * from the widget's shape in the layer's colour, blurred and added to a result that is finally
 * limited by the shape. The smooth variants work with alpha values, the others with one-bit masks.
 */
#include <tolvmira-qt/controls/box_shadow.h>

#include <QtGui/QBitmap>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsBlurEffect>
#include <QtWidgets/QGraphicsPixmapItem>
#include <QtWidgets/QGraphicsScene>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Every painter of the effect draws smoothly and in device coordinates.
void prepare(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.setWorldMatrixEnabled(false);
}

// A transparent pixmap of `like`'s size and pixel ratio.
QPixmap emptyLike(QPixmap const& like) {
  QPixmap pixmap(like.size());
  // size() counts device pixels, so without the ratio the copy would be drawn at a different size
  // from the original.
  pixmap.setDevicePixelRatio(like.devicePixelRatio());
  pixmap.fill(Qt::transparent);
  return pixmap;
}

// Set where `source` is (kMaskIn) or is not (kMaskOut) fully transparent, i.e. the widget's shape or its
// complement, in `source`'s pixel ratio.
QBitmap transparencyMask(QPixmap const& source, Qt::MaskMode mode) {
  // MaskInColor leaves the fully transparent pixels out, so its set bits are the widget's shape;
  // MaskOutColor sets just those pixels. A faintly covered pixel counts as shape.
  QBitmap mask = source.createMaskFromColor(Qt::transparent, mode);
  mask.setDevicePixelRatio(source.devicePixelRatio());
  return mask;
}

QColor layerColour(ShadowData const& layer) {
  QColor colour;
  // The length is passed along, so the colour's name need not end in a null character.
  colour.setNamedColor(QString::fromLatin1(layer.color.data(), static_cast<qsizetype>(layer.color.size())));
  return colour;
}

// Draws the set bits of `mask` in `colour` at `at`.
void drawMask(QPixmap& target, QBitmap const& mask, QColor const& colour, QPoint at) {
  QPainter painter(&target);
  prepare(painter);
  painter.setPen(colour);
  painter.drawPixmap(at, mask);
}

void addLayer(QPixmap& result, QPixmap const& layer) {
  QPainter painter(&result);
  prepare(painter);
  painter.drawPixmap(0, 0, layer);
}

}  // namespace

BoxShadow::BoxShadow(int border, bool smooth) : smooth_(smooth), border_(border) {}

BoxShadow::~BoxShadow() = default;

void BoxShadow::setInsideShadowList(std::vector<ShadowData>&& list) { insideShadowList_ = list; }

void BoxShadow::setOutsideShadowList(std::vector<ShadowData>&& list) {
  outsideShadowList_ = list;
  // The bounding rectangle depends on the outside layers, so its margins follow each new list.
  // Inside layers stay within the shape and need none.
  setMaxOffset();
}

void BoxShadow::setMaxOffset() {
  maxOffsetX_ = 0;
  maxOffsetY_ = 0;
  for (ShadowData const& layer : outsideShadowList_) {
    // A blur radius of 4 with an x offset of -3 gives 8 + 3 = 11. The largest value over the
    // layers is kept for each axis, and an empty list gives 0.
    const int blur = static_cast<int>(2 * layer.blurRadius);
    maxOffsetX_ = std::max(maxOffsetX_, blur + std::abs(layer.xOffset));
    maxOffsetY_ = std::max(maxOffsetY_, blur + std::abs(layer.yOffset));
  }
}

void BoxShadow::setBorder(int border) { border_ = std::max(border, 0); }

QRectF BoxShadow::boundingRectFor(QRectF const& rect) const {
  // The margin is the same on opposite sides, so a shadow shifted to the right widens the left as
  // well and the widget stays in the middle.
  return rect.adjusted(-maxOffsetX_, -maxOffsetY_, maxOffsetX_, maxOffsetY_);
}

QRect BoxShadow::targetRect(QRectF const& rect) {
  const long x = std::lround(rect.x());
  const long y = std::lround(rect.y());
  // Half of what rounding took from the position is added to the size before that is rounded. With
  // x = 10.4 and a width of 100.4, x becomes 10 and the width 100.4 + 0.2 = 100.6, so 101.
  const long width = std::lround(rect.width() + (rect.x() - static_cast<double>(x)) / 2);
  const long height = std::lround(rect.height() + (rect.y() - static_cast<double>(y)) / 2);
  return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)};
}

QPixmap BoxShadow::freshSource() {
  // The padding surrounds the rendering with the transparent margin of boundingRectFor, so shifted
  // and blurred layers have room within the pixmap.
  return sourcePixmap(Qt::DeviceCoordinates, nullptr, QGraphicsEffect::PadToEffectiveBoundingRect);
}

void BoxShadow::draw(QPainter* painter) {
  const QPainter::RenderHints hints = painter->renderHints();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->setWorldMatrixEnabled(false);
  const QRect target = targetRect(boundingRectFor(sourceBoundingRect(Qt::DeviceCoordinates)));
  const QPixmap source = freshSource();
  // A widget without a rendering (no size yet) has nothing to cast a shadow.
  if (!source.isNull()) {
    const QPixmap outside = smooth_ ? smoothOutsideShadow() : outsideShadow();
    const QPixmap inside = smooth_ ? smoothInsideShadow() : insideShadow();
    painter->setPen(Qt::NoPen);
    painter->drawPixmap(target, outside);
    painter->drawPixmap(target.topLeft(), source);
    // The inside shadow is scaled into the target less the border: with a border of 1, a target
    // 100 wide gets it 98 wide, starting at x + 1.
    painter->drawPixmap(
        QRect(target.x() + border_, target.y() + border_, target.width() - 2 * border_, target.height() - 2 * border_),
        inside);
  }
  painter->setWorldMatrixEnabled(true);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  // Setting the saved hints only switches hints on. The two used here are therefore switched off
  // first, so that one that was off before stays off.
  painter->setRenderHints(hints, true);
}

QPixmap BoxShadow::outsideShadow() {
  const QPixmap source = freshSource();
  QPixmap result = emptyLike(source);
  const QBitmap shape = transparencyMask(source, Qt::MaskInColor);
  for (ShadowData const& layer : outsideShadowList_) {
    QPixmap pixmap = emptyLike(source);
    drawMask(pixmap, shape, layerColour(layer), QPoint(layer.xOffset, layer.yOffset));
    addLayer(result, blurPixmap(pixmap, layer.blurRadius));
  }
  // Keeps the shadow only where the widget is fully transparent, so it does not show through the
  // widget.
  result.setMask(transparencyMask(freshSource(), Qt::MaskOutColor));
  return result;
}

QPixmap BoxShadow::insideShadow() {
  const QPixmap source = freshSource();
  QPixmap result = emptyLike(source);
  const QBitmap shape = transparencyMask(source, Qt::MaskInColor);
  for (ShadowData const& layer : insideShadowList_) {
    const QColor colour = layerColour(layer);
    // The shifted copy must differ from the layer's colour, or it would erase nothing.
    const QColor erase = colour.name() == QStringLiteral("#000000") ? QColor(0xff, 0xff, 0xff) : QColor(0, 0, 0);
    QPixmap pixmap = emptyLike(source);
    drawMask(pixmap, shape, colour, QPoint(0, 0));
    // The shifted copy covers all but a rim of the shape. At a ratio of 1, an offset of (0, 2)
    // leaves two rows along the top edge in the layer's colour.
    drawMask(pixmap, shape, erase, QPoint(layer.xOffset, layer.yOffset));
    // Picks the pixels that still have the layer's colour. The pixmap is then cleared and only
    // these are painted again, which keeps the erasing colour out of the blur.
    QBitmap uncovered = pixmap.createMaskFromColor(colour, Qt::MaskOutColor);
    uncovered.setDevicePixelRatio(source.devicePixelRatio());
    pixmap.fill(Qt::transparent);
    drawMask(pixmap, uncovered, colour, QPoint(0, 0));
    addLayer(result, blurPixmap(pixmap, layer.blurRadius));
  }
  // The blur spreads past the edge of the shape, and this cuts it back to the inside.
  result.setMask(shape);
  return result;
}

QPixmap BoxShadow::smoothOutsideShadow() {
  const QPixmap source = freshSource();
  QPixmap result = emptyLike(source);
  for (ShadowData const& layer : outsideShadowList_) {
    const QPixmap coloured = coloredPixmap(layerColour(layer), source);
    QPixmap pixmap = emptyLike(source);
    {
      QPainter painter(&pixmap);
      prepare(painter);
      // The target's size is in logical units like the offsets, so the shift fits at each pixel
      // ratio. The empty source rectangle stands for the whole pixmap.
      painter.drawPixmap(QRectF(QPointF(layer.xOffset, layer.yOffset), source.deviceIndependentSize()), coloured,
                         QRectF());
    }
    addLayer(result, blurPixmap(pixmap, layer.blurRadius));
  }
  QPainter painter(&result);
  prepare(painter);
  // Takes the widget's alpha off the shadow: under a half-opaque edge pixel half of the shadow
  // stays, where a one-bit mask would leave a hard step.
  painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  painter.drawPixmap(0, 0, source);
  painter.end();
  return result;
}

QPixmap BoxShadow::smoothInsideShadow() {
  const QPixmap source = freshSource();
  QPixmap result = emptyLike(source);
  for (ShadowData const& layer : insideShadowList_) {
    const QPixmap cut =
        cutShadow(coloredPixmap(layerColour(layer), source), source, layer.xOffset / 2, layer.yOffset / 2);
    QPixmap pixmap = emptyLike(source);
    addLayer(pixmap, cut);
    addLayer(result, blurPixmap(pixmap, layer.blurRadius));
  }
  QPainter painter(&result);
  prepare(painter);
  // Scales the shadow by the widget's alpha, so it ends at the shape and fades along its soft
  // edges.
  painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  painter.drawPixmap(0, 0, source);
  painter.end();
  return result;
}

QPixmap BoxShadow::coloredPixmap(QColor const& colour, QPixmap const& pixmap) {
  QPixmap result = pixmap.copy();
  // The fill covers the whole copy, margin included. The composition below then multiplies it by
  // the original's alpha, which leaves the shape in one colour with its soft edges.
  result.fill(colour);
  QPainter painter(&result);
  prepare(painter);
  painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  painter.drawPixmap(0, 0, pixmap);
  painter.end();
  return result;
}

// The pixmap is taken by value, so the cut does not change the caller's. What remains is the rim
// on the side the shape moves away from, at the top for a positive dy.
QPixmap BoxShadow::cutShadow(QPixmap pixmap, QPixmap const& shape, int dx, int dy) {
  QPainter painter(&pixmap);
  prepare(painter);
  painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  painter.drawPixmap(dx, dy, shape);
  painter.end();
  return pixmap;
}

QPixmap BoxShadow::blurPixmap(QPixmap const& pixmap, double radius) {
  // The scene works in the pixmap's own pixels; the result gets its pixel ratio back.
  QPixmap plain = pixmap;
  plain.setDevicePixelRatio(1);
  QImage image(pixmap.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QGraphicsScene scene;
    auto* item = new QGraphicsPixmapItem(plain);
    auto* blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(radius);
    // The item takes over the effect, and the scene the item, so both go with the scene at the end
    // of this block. The painter is declared after the scene and ends first, before the image is
    // read.
    item->setGraphicsEffect(blur);
    scene.addItem(item);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Both rectangles have the pixmap's size, so the scene is drawn one to one and blur beyond the
    // edges is cut off.
    scene.render(&painter, QRectF(image.rect()), QRectF(0, 0, pixmap.width(), pixmap.height()), Qt::KeepAspectRatio);
  }
  QPixmap result = QPixmap::fromImage(image);
  result.setDevicePixelRatio(pixmap.devicePixelRatio());
  return result;
}
