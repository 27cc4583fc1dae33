/*
 * Builds the kernel extension page and judges the daemon's replies about the extension. A reply is
 * weighed in two stages: while preparation is unfinished the check is put off and asked again, and
 * after that the loaded state decides between the two signals. The macOS major version decides
 * separately on the Continue button and on the steps and picture.
 */
#include <QtCore/QTimer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

namespace korvi::ui {

namespace {

// Before macOS 11 the approval takes effect without a restart, so the user can check it at once.
constexpr int kFirstVersionNeedingRestart = 11;

}  // namespace

KernelExtensionWidget::KernelExtensionWidget(int major, QWidget* parent) : PrivilegeWidget(parent), major_(major) {
  setSubAction("get_kext_status");
  // The flag decides on the Continue button: 10 gives true, 11 and later give false.
  buildPage(major_ < kFirstVersionNeedingRestart);
}

void KernelExtensionWidget::checkComplete(const Json::Value& reply) {
  // A missing or non-boolean value counts as unprepared. Each such reply plans one more check, so
  // polling goes on until preparation is reported.
  if (!reply["prepare_complete"].isBool() || !reply["prepare_complete"].asBool()) {
    // The daemon is still installing its extension: nothing to judge yet.
    QTimer::singleShot(kPreparePollMs, this, &PrivilegeWidget::slotCheckComplete);
    // Neither signal is sent here, so the chain neither moves on nor shows this page yet.
    return;
  }
  if (!reply["bundle_loaded"].isBool() || !reply["bundle_loaded"].asBool()) {
    emit sigNotComplete(this);
    return;
  }
  emit sigIsComplete();
}

QWidget* KernelExtensionWidget::createScrollContent() {
  QWidget* content = createContentWithTitle(StrTable::LoadStr(StrTable::wizard_kext_title),
                                            StrTable::LoadStr(StrTable::wizard_kext_desc));
  auto* box = static_cast<QVBoxLayout*>(content->layout());
  auto* note = new TolvLabel(StrTable::LoadStr(StrTable::wizard_kext_after_allow), content);
  note->setObjectName(QStringLiteral("restartNote"));
  note->setStyleSheet(getStyleSheet("wizard_informative_text_15px_1E2832", false));
  note->setWordWrap(true);
  box->addWidget(note);
  const bool settings = major_ >= kFirstSettingsVersion;
  QVBoxLayout* steps = createStepsColumn();
  auto* open = new QLabel(StrTable::LoadStr(StrTable::wizard_open_security_and_privacy)
                              .arg(QLatin1String(kLinkColour), QLatin1String(kLinkDecoration)));
  open->setOpenExternalLinks(true);
  steps->addLayout(createStepLayout(1, open));
  int number = 2;
  // macOS 12 shows three numbered steps, macOS 13 two.
  if (!settings) {
    auto* unlock = new QLabel(unlockPaneText());
    unlock->setFixedWidth(DPIinfo::getInstance().scaled(379));
    unlock->setWordWrap(true);
    steps->addLayout(createStepLayout(number++, unlock));
  }
  steps->addLayout(createStepLayout(number, new QLabel(StrTable::LoadStr(StrTable::wizard_kext_click_allow))));
  box->addLayout(createPictureStepsLayout(
      settings ? QStringLiteral("Kernel_extension_macOS_13") : QStringLiteral("Kernel_extension"), steps));
  return content;
}

}  // namespace korvi::ui
