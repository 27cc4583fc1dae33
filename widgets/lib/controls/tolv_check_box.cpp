/*
 * Gives a standard check box the application's own check box style.
 */
#include <tolvmira-qt/controls/tolv_check_box.h>
#include <tolvmira-qt/services/style_manager.h>

TolvCheckBox::TolvCheckBox(QString const& text, QWidget* parent) : QCheckBox(text, parent) {
  setStyleSheet(getStyleSheet("component.checkbox", false));
}
