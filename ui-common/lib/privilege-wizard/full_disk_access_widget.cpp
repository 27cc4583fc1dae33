/*
 * Builds the Full Disk Access page and judges the daemon's status replies for it. The constructor
 * names the status query before it builds the page around the content made here. A reply ends in
 * one of two signals: the permission is there, or this page is the one to show. The macOS major
 * version kept in the object decides the texts, the picture and the number of steps.
 */
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

namespace korvi::ui {

namespace {

QLabel* fixedStepText(const QString& text, int width) {
  auto* label = new QLabel(text);
  label->setFixedWidth(DPIinfo::getInstance().scaled(width));
  label->setWordWrap(true);
  return label;
}

}  // namespace

FullDiskAccessWidget::FullDiskAccessWidget(int major, QWidget* parent) : PrivilegeWidget(parent), major_(major) {
  setSubAction("get_full_disk_access_status");
  buildPage(true);
}

void FullDiskAccessWidget::checkComplete(const Json::Value& reply) {
  // A reply without "fda_status" counts as not granted, so an empty object keeps the page up.
  if (reply.isMember("fda_status") && reply["fda_status"].asBool()) {
    emit sigIsComplete();
  } else {
    emit sigNotComplete(this);
  }
}

QWidget* FullDiskAccessWidget::createScrollContent() {
  QWidget* content = createContentWithTitle(StrTable::LoadStr(StrTable::wizard_fda_title),
                                            StrTable::LoadStr(StrTable::wizard_fda_desc));
  // The label is used unchecked, so createContentWithTitle() has to name one "description".
  content->findChild<QLabel*>(QStringLiteral("description"))->setFixedWidth(DPIinfo::getInstance().scaled(804));
  const bool settings = major_ >= kFirstSettingsVersion;
  QVBoxLayout* steps = createStepsColumn();
  auto* intro = new QLabel(
      StrTable::LoadStr(settings ? StrTable::wizard_fda_desc_after_macos13 : StrTable::wizard_fda_desc_before_macos13));
  intro->setObjectName(QStringLiteral("intro"));
  intro->setFixedWidth(DPIinfo::getInstance().scaled(432));
  intro->setStyleSheet(getStyleSheet("wizard_informative_text_15px_1E2832", false));
  intro->setWordWrap(true);
  steps->addWidget(intro);
  QLabel* open = fixedStepText(StrTable::LoadStr(StrTable::wizard_open_full_disk_access)
                                   .arg(QLatin1String(kLinkColour), QLatin1String(kLinkDecoration)),
                               379);
  open->setOpenExternalLinks(true);
  steps->addLayout(createStepLayout(1, open));
  int number = 2;
  // The unlock row shifts the number of the last one: macOS 12 gets steps 1, 2 and 3, macOS 13
  // gets 1 and 2.
  if (!settings) steps->addLayout(createStepLayout(number++, fixedStepText(unlockPaneText(), 379)));
  // The two rows name the opposite versions: the newer settings list the agent to select, the older panes
  // list it to enable. Each version shows the text that fits it.
  steps->addLayout(createStepLayout(
      number, fixedStepText(StrTable::LoadStr(settings ? StrTable::wizard_fda_click_allow_before_macos13
                                                       : StrTable::wizard_fda_click_allow_after_macos13),
                            379)));
  // The cast holds as long as createContentWithTitle() lays its widget out with a QVBoxLayout.
  static_cast<QVBoxLayout*>(content->layout())
      ->addLayout(createPictureStepsLayout(
          settings ? QStringLiteral("Full_disk_access_macOS_13") : QStringLiteral("Full_disk_access"), steps));
  return content;
}

}  // namespace korvi::ui
