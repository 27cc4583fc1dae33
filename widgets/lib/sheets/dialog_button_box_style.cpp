#include <tolvmira-qt/sheets/dialog_button_box_style.h>

#include <QtWidgets/QDialogButtonBox>

int DialogButtonBoxStyle::styleHint(StyleHint hint, QStyleOption const* option, QWidget const* widget,
                                    QStyleHintReturn* returnData) const {
  if (hint == QStyle::SH_DialogButtonLayout) return QDialogButtonBox::WinLayout;
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}
