/*
 * Builds a flat push button whose look is picked by an integer: the constructor turns the number
 * into a style section name and loads that section, or sets no style sheet when the number has no
 * entry.
 */
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtWidgets/QSizePolicy>

#include <iterator>

char const* TolvButton::styleSection(int style) {
  static char const* const kSections[] = {"component.apply_button",         "component.cancel_button",
                                          "component.select_paging_button", "component.nonselect_paging_button",
                                          "component.default_button",       "component.red_button"};
  // Indexes 0 to 5 have a section; -1 or 6 gives null.
  if (style < 0 || style >= static_cast<int>(std::size(kSections))) return nullptr;
  return kSections[style];
}

TolvButton::TolvButton(QString const& text, int style) {
  setText(text);
  setFlat(true);
  setSizePolicy(QSizePolicy());
  if (char const* section = styleSection(style)) setStyleSheet(getStyleSheet(section, false));
}
