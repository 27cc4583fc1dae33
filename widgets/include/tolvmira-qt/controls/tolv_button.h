// The library's flat push button in one of six styles: 0 apply, 1 cancel, 2 selected paging, 3 unselected
// paging, 4 default, 5 red; any other style leaves it without a style sheet. Fixed size policy, no parent
// (its layout adopts it). GUI thread only; never throws.
#pragma once

#include <QtWidgets/QPushButton>

class TolvButton : public QPushButton {
  Q_OBJECT

 public:
  TolvButton(QString const& text, int style);

  // The style-sheet section of `style`, or null for none.
  static char const* styleSection(int style);
};
