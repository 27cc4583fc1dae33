// A container of exactly one widget that puts a BoxShadow on it and leaves room around it for the outer
// shadow: unless margins were fixed at construction, setting the outer layers makes the layout's margins the
// shadow's indentation. The effect belongs to the wrapper until setWidget, then to the wrapped widget; a
// wrapper that never got a widget releases its effect on destruction. GUI thread only; never throws.
#pragma once

#include <tolvmira-qt/controls/box_shadow.h>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <vector>

class QVBoxLayout;

class BoxShadowWrapper : public QWidget {
  Q_OBJECT

 public:
  // `margins`: none (and `keepMargins` false) → margins 0; four → (left, top, right, bottom); two →
  // (horizontal, vertical); any other count, or none with `keepMargins`, keeps the style's margins. Given
  // margins, or `keepMargins`, are never adjusted to the shadow.
  explicit BoxShadowWrapper(QWidget* parent = nullptr, int border = 0, bool keepMargins = false,
                            std::vector<int> const& margins = {}, bool smooth = false);
  ~BoxShadowWrapper() override;

  // Wraps `widget`, which takes the effect over; only the first non-null widget is taken.
  void setWidget(QWidget* widget);
  void setOutsideShadowList(std::vector<ShadowData>&& list);
  void setInsideShadowList(std::vector<ShadowData>&& list);
  void setBorder(int border);

  BoxShadow* effect() const { return effect_.data(); }
  QWidget* widget() const { return widget_; }

 private:
  bool fixedMargins_;
  QWidget* widget_ = nullptr;
  QVBoxLayout* layout_;
  // Null once the wrapped widget, which owns it, is gone.
  QPointer<BoxShadow> effect_;
};
