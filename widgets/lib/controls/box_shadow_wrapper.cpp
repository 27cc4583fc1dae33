/*
 * Wraps a single widget in a layout whose margins leave room for the shadow around it. The effect
 * exists from construction on, so its layers and border can be set before setWidget attaches it.
 * Unless margins were given or kept, each new outer list sets them to the indentation the effect
 * reports.
 */
#include <tolvmira-qt/controls/box_shadow_wrapper.h>

#include <QtWidgets/QVBoxLayout>

#include <utility>

BoxShadowWrapper::BoxShadowWrapper(QWidget* parent, int border, bool keepMargins, std::vector<int> const& margins,
                                   bool smooth)
    : QWidget(parent),
      fixedMargins_(keepMargins || !margins.empty()),
      layout_(new QVBoxLayout(this)),
      effect_(new BoxShadow(border, smooth)) {
  layout_->setAlignment(Qt::AlignCenter);
  // A list of neither two nor four entries leaves the style's margins alone but still counts as
  // fixed.
  if (margins.empty() && !keepMargins) {
    layout_->setContentsMargins(0, 0, 0, 0);
  } else if (margins.size() == 4) {
    layout_->setContentsMargins(margins[0], margins[1], margins[2], margins[3]);
  } else if (margins.size() == 2) {
    layout_->setContentsMargins(margins[0], margins[1], margins[0], margins[1]);
  }
}

BoxShadowWrapper::~BoxShadowWrapper() {
  // Once wrapped, the widget owns the effect; before that nothing else refers to it.
  if (widget_ == nullptr) delete effect_.data();
}

void BoxShadowWrapper::setWidget(QWidget* widget) {
  // Only the first non-null widget is taken, and none once the effect has been destroyed.
  if (widget == nullptr || widget_ != nullptr || effect_.isNull()) return;
  widget_ = widget;
  widget->setGraphicsEffect(effect_);
  layout_->addWidget(widget, 0);
}

void BoxShadowWrapper::setOutsideShadowList(std::vector<ShadowData>&& list) {
  if (effect_.isNull()) return;
  effect_->setOutsideShadowList(std::move(list));
  if (fixedMargins_) return;
  const auto [x, y] = effect_->necessary_indentation();
  layout_->setContentsMargins(x, y, x, y);
}

void BoxShadowWrapper::setInsideShadowList(std::vector<ShadowData>&& list) {
  if (!effect_.isNull()) effect_->setInsideShadowList(std::move(list));
}

void BoxShadowWrapper::setBorder(int border) {
  if (!effect_.isNull()) effect_->setBorder(border);
}
