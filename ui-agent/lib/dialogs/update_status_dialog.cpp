#include <korvi-ui/dialogs/update_status_dialog.h>

#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QIcon>
#include <QtGui/QPalette>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace korvi::ui {

UpdateStatusDialog::UpdateStatusDialog(QWidget* parent)
    : QDialog(parent), text_(new QLabel(this)), ok_(new TolvButton(StrTable::LoadStr(StrTable::btn_ok), 1)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  setFixedSize(dpi.scaled(400), dpi.scaled(148));
  QPalette white = palette();
  white.setBrush(backgroundRole(), Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  auto* icon = new QLabel(this);
  icon->setPixmap(scaledPixmap(getGlobalImage("icon_agent", ImageManager::Normal), 72));
  icon->setFixedSize(dpi.scaled(72), dpi.scaled(72));

  text_->setWordWrap(true);
  text_->setStyleSheet(getStyleSheet("about_version", false));
  text_->setFixedWidth(dpi.scaled(300));

  auto* top = new QHBoxLayout();
  top->setSpacing(0);
  top->setContentsMargins(dpi.scaled(10), 0, dpi.scaled(10), 0);
  top->addWidget(icon);
  top->addSpacing(dpi.scaled(8));
  top->addWidget(text_);
  top->addStretch();

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(0);
  const int margin = dpi.scaled(10);
  bottom->setContentsMargins(margin, margin, margin, margin);
  bottom->addStretch();
  bottom->addWidget(ok_);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(top);
  layout->addSpacing(dpi.scaled(8));
  layout->addLayout(bottom);

  connect(ok_, &TolvButton::clicked, this, &UpdateStatusDialog::reject);

  setWindowTitle(StrTable::LoadStr(StrTable::app_name));
  setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::Normal)));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowModality(Qt::ApplicationModal);
}

void UpdateStatusDialog::setText(QString const& text) { text_->setText(text); }

void UpdateStatusDialog::hideOkButton(bool show) { ok_->setVisible(show); }

}  // namespace korvi::ui
