/*
 * Explains in two numbered steps how to change the Mac's security policy, and decides from the
 * service's reply whether that is still needed. The constructor names the sub-action and has the
 * base class build the page, which calls back into createScrollContent for the steps. The page
 * offers a shutdown button in place of Continue, and its click is passed on as a signal for the
 * wizard to act on.
 */
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <korvi-ui-common/privilege-wizard/privilege_pages.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

namespace korvi::ui {

namespace {

// A step of the security-policy page: its number beside a column of contents.
QHBoxLayout* numberedColumn(QHBoxLayout* number, QVBoxLayout* contents) {
  // The row takes over both layouts, so each may be handed in only once.
  auto* row = new QHBoxLayout();
  row->setSpacing(DPIinfo::getInstance().scaled(12));
  row->setContentsMargins(0, 0, 0, 0);
  row->setAlignment(Qt::AlignTop);
  row->addLayout(number);
  row->addLayout(contents);
  return row;
}

QVBoxLayout* contentColumn() {
  auto* column = new QVBoxLayout();
  column->setSpacing(DPIinfo::getInstance().scaled(6));
  column->setContentsMargins(0, 0, 0, 0);
  column->setAlignment(Qt::AlignTop);
  return column;
}

}  // namespace

SecureLevelWidget::SecureLevelWidget(QWidget* parent) : PrivilegeWidget(parent) {
  setSubAction("get_secure_level_status");
  // No Continue button, and so no set-up sheet: a negative verdict here just brings up the page.
  buildPage(false);
}

void SecureLevelWidget::checkComplete(const Json::Value& reply) {
  const bool intel = reply["arch"].isString() && reply["arch"].asString() == "intel";
  // An Intel machine passes whatever the kext status is. Otherwise the field must be present and
  // true: {"arch": "arm"} alone counts as not complete.
  if (intel || (reply.isMember("3rd_party_kext_status") && reply["3rd_party_kext_status"].asBool())) {
    emit sigIsComplete();
  } else {
    // Passes the page itself, which the wizard needs to know what to show.
    emit sigNotComplete(this);
  }
}

QWidget* SecureLevelWidget::createScrollContent() {
  QWidget* content = createContentWithTitle(StrTable::LoadStr(StrTable::wizard_kext_title),
                                            StrTable::LoadStr(StrTable::wizard_kext_desc));
  const DPIinfo& dpi = DPIinfo::getInstance();
  const QString stepStyle = getStyleSheet("wizard_informative_text_15px_1E2832", false);

  QVBoxLayout* first = contentColumn();
  // The values fill the text by position: the colour goes to %1 and the decoration to %2.
  auto* link = new QLabel(withColours(StrTable::LoadStr(StrTable::wizard_secure_level_kb_link),
                                      {QLatin1String(kLinkColour), QLatin1String(kLinkDecoration)}));
  link->setStyleSheet(stepStyle);
  link->setWordWrap(true);
  // Without this Qt would only emit linkActivated on a click, and nothing here listens to it.
  link->setOpenExternalLinks(true);
  first->addWidget(link);
  auto* code = new QLabel();
  code->setObjectName(QStringLiteral("helpCode"));
  // A picture has no text for a screen reader, so it borrows the link's.
  code->setAccessibleName(link->text());
  code->setPixmap(scaledPixmap(getGlobalImage("KB_QR_code", ImageManager::Normal), 60, 60));
  code->setFixedSize(dpi.scaled(60), dpi.scaled(60));
  first->addWidget(code);
  auto* note =
      new QLabel(withColours(StrTable::LoadStr(StrTable::wizard_secure_level_kb_note), {QLatin1String(kNoteColour)}));
  note->setStyleSheet(scaledStyle(kNoteStyle));
  note->setWordWrap(true);
  first->addWidget(note);

  QVBoxLayout* second = contentColumn();
  auto* shutdown = new QLabel(StrTable::LoadStr(StrTable::wizard_secure_level_shutdown));
  shutdown->setStyleSheet(stepStyle);
  shutdown->setWordWrap(true);
  second->addWidget(shutdown);
  auto* buttonRow = new QHBoxLayout();
  buttonRow->setContentsMargins(0, 0, 0, 0);
  shutdownButton_ = new QPushButton(StrTable::LoadStr(StrTable::wizard_secure_level_shutdown_btn));
  // Joined into one sheet because a second setStyleSheet call would replace the first.
  shutdownButton_->setStyleSheet(getStyleSheet("component.cancel_button", false) + scaledStyle(kButtonRule));
  connect(shutdownButton_, &QPushButton::clicked, this, &SecureLevelWidget::sigShutdownButtonClicked);
  buttonRow->addWidget(shutdownButton_);
  // Takes up the spare width, so the button is not stretched across the column.
  buttonRow->addStretch();
  second->addLayout(buttonRow);

  QVBoxLayout* steps = createStepsColumn();
  // The null label leaves only the badge, since this step's contents are a column and not a single
  // text.
  steps->addLayout(numberedColumn(createStepLayout(1, nullptr), first));
  steps->addLayout(numberedColumn(createStepLayout(2, nullptr), second));
  // The cast relies on createContentWithTitle installing a QVBoxLayout. Adding the steps to it
  // also gives the labels and the button created above their parent, content, which then owns
  // them.
  static_cast<QVBoxLayout*>(content->layout())
      ->addLayout(createPictureStepsLayout(QStringLiteral("Security_policy"), steps));
  return content;
}

}  // namespace korvi::ui
