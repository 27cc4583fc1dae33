/*
 * Builds a radio button that takes the library's radio button style sheet on construction.
 */
#include <tolvmira-qt/controls/tolv_radio_button.h>
#include <tolvmira-qt/services/style_manager.h>

TolvRadioButton::TolvRadioButton(QString const& text, QWidget* parent) : QRadioButton(text, parent) {
  setStyleSheet(getStyleSheet("component.radio_button", false));
}
