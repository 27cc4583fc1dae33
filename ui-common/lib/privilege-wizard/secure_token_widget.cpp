#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <korvi-ui-common/privilege-wizard/secure_token_ask_widget.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/box_shadow_wrapper.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

namespace korvi::ui {

SecureTokenWidget::SecureTokenWidget(QWidget* parent) : PrivilegeWidget(parent) {
  setSubAction("get_secure_token_status");
  buildPage(false);
  // The password dialog floats over the whole page in a shadow, outside the page's layout (plain pixels).
  shadowFrame_ = new BoxShadowWrapper(this, 0, false, {300, 120});
  askWidget_ = new SecureTokenAskWidget(shadowFrame_);
  shadowFrame_->setWidget(askWidget_);
  shadowFrame_->setOutsideShadowList({{3.0, 0, 0, "#8C000000"}, {100.0, 0, 36, "#66000000"}});
  shadowFrame_->setFixedSize(window()->size());
  shadowFrame_->hide();
  connect(askWidget_, &SecureTokenAskWidget::sigIsComplete, this, &PrivilegeWidget::sigIsComplete);
  connect(grantButton_, &QPushButton::clicked, askWidget_, &SecureTokenAskWidget::slotTestUserPermission);
}

void SecureTokenWidget::checkComplete(const Json::Value& reply) {
  const bool intel = reply["arch"].isString() && reply["arch"].asString() == "intel";
  if (intel || (reply.isMember("secure_token") && reply["secure_token"].asBool())) {
    emit sigIsComplete();
  } else {
    emit sigNotComplete(this);
  }
}

QWidget* SecureTokenWidget::createScrollContent() {
  QWidget* content = createContentWithTitle(StrTable::LoadStr(StrTable::wizard_secure_token_title),
                                            StrTable::LoadStr(StrTable::wizard_secure_token_desc));
  auto* box = static_cast<QVBoxLayout*>(content->layout());
  const DPIinfo& dpi = DPIinfo::getInstance();
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, dpi.scaled(12), 0, dpi.scaled(12));
  grantButton_ = new TolvButton(StrTable::LoadStr(StrTable::btn_set_secure_token), 1);
  grantButton_->setStyleSheet(getStyleSheet("component.apply_button", false) + scaledStyle(kButtonRule));
  row->addWidget(grantButton_);
  row->addStretch();
  box->addLayout(row);
  auto* note = new TolvLabel(
      withColours(StrTable::LoadStr(StrTable::wizard_secure_token_note),
                  {QLatin1String(kNoteColour), QLatin1String(kLinkColour), QLatin1String(kLinkDecoration)}),
      content);
  note->setObjectName(QStringLiteral("note"));
  note->setStyleSheet(scaledStyle(kNoteStyle));
  note->setWordWrap(true);
  note->setOpenExternalLinks(true);
  box->addWidget(note);
  return content;
}

}  // namespace korvi::ui
