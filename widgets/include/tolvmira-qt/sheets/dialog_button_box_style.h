// Over the application's style, keeps dialog buttons in one order on every platform (the accepting ones
// first, as on Windows). GUI thread only; never throws.
#pragma once

#include <QtWidgets/QProxyStyle>

class DialogButtonBoxStyle : public QProxyStyle {
 public:
  DialogButtonBoxStyle() = default;

  int styleHint(StyleHint hint, QStyleOption const* option = nullptr, QWidget const* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
};
