#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/show_message.h>

#include <QtCore/QPointer>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace {

// Runs `sheet` under a mask over its parent's window; the mask, and the sheet it holds, are freed afterwards.
// The window, or `parent` alone, may be destroyed while the sheet runs: the sheet then ends with 0 and what
// went with the window is not freed again.
int runMasked(TolvMessageSheet* sheet, QWidget* parent) {
  TolvMask::createMask(sheet, parent->window(), QColor(0, 0, 0, 20));
  const QPointer<QWidget> mask(sheet->parentWidget());
  const QPointer<TolvMessageSheet> running(sheet);
  QObject::connect(parent, &QObject::destroyed, sheet, &TolvSheet::quit);
  const int ret = sheet->exec();
  delete running.data();
  delete mask.data();
  return ret;
}

QString defaultCaption(char const* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }

// An application-modal box without a parent, its icon only when asked for.
void prepareBox(QMessageBox& box, QString const& title, QString const& text, QMessageBox::Icon icon, bool showIcon,
                char const* section) {
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowTitle(title);
  box.setText(text);
  box.setIcon(showIcon ? icon : QMessageBox::NoIcon);
  box.setStyleSheet(getStyleSheet(section, false));
}

void runOkBox(QMessageBox& box) {
  box.setStandardButtons(QMessageBox::Ok);
  QAbstractButton* ok = box.button(QMessageBox::Ok);
  ok->setText(defaultCaption("ok"));
  ok->setStyleSheet(getStyleSheet("component.apply_button", false));
  box.exec();
}

void showOk(TolvMessageSheet::MessageType type, QString const& title, QString const& text,
            QString const& informativeText, QWidget* parent, bool showIcon, QMessageBox::Icon icon,
            char const* section) {
  if (parent != nullptr) {
    runMasked(new TolvMessageSheet(type, text, informativeText, parent, showIcon), parent);
    return;
  }
  QMessageBox box;
  prepareBox(box, title, text, icon, showIcon, section);
  if (!informativeText.isEmpty()) box.setInformativeText(informativeText);
  runOkBox(box);
}

}  // namespace

void showInfoMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon) {
  showOk(TolvMessageSheet::Information, title, text, QString(), parent, showIcon, QMessageBox::Information,
         "component.info_message_box");
}

void showWarningMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon) {
  showOk(TolvMessageSheet::Warning, title, text, QString(), parent, showIcon, QMessageBox::Warning,
         "component.warning_message_box");
}

void showWarningMsg(QString const& title, QString const& text, QString const& informativeText, QWidget* parent,
                    bool showIcon) {
  showOk(TolvMessageSheet::Warning, title, text, informativeText, parent, showIcon, QMessageBox::Warning,
         "component.warning_message_box");
}

void showUpgradingMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon) {
  showOk(TolvMessageSheet::Upgrade, title, text, QString(), parent, showIcon, QMessageBox::Warning,
         "component.upgrading_message_box");
}

int showConfirmMsgCustomBtn(QString const& title, QString const& text, MsgBoxCustomBtnText const& captions,
                            QWidget* parent, bool showIcon) {
  if (parent != nullptr) {
    return runMasked(new TolvMessageSheet(TolvMessageSheet::Question, text, captions, parent, showIcon), parent);
  }
  QMessageBox box;
  prepareBox(box, title, text, QMessageBox::Question, showIcon, "component.confirm_message_box");
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  QPushButton* apply = box.addButton(QMessageBox::Apply);
  apply->setText(captions.acceptText.isEmpty() ? defaultCaption("ok") : captions.acceptText);
  apply->setStyleSheet(getStyleSheet("component.apply_button", false));
  cancel->setText(captions.cancelText.isEmpty() ? defaultCaption("cancel") : captions.cancelText);
  cancel->setStyleSheet(getStyleSheet("component.cancel_button", false));
  return box.exec();
}

int showConfirmMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon) {
  return showConfirmMsgCustomBtn(title, text, MsgBoxCustomBtnText(), parent, showIcon);
}
