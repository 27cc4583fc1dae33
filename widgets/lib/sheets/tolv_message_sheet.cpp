#include <tolvmira-qt/accessibility/accessible_list.h>
#include <tolvmira-qt/controls/clickable_label.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/dialog_button_box_style.h>
#include <tolvmira-qt/sheets/message_label.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMovie>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include <algorithm>
#include <cmath>

namespace {

int sheetLength(int length) { return DPIinfo::getInstance().scaled(length); }

QString componentText(char const* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }

}  // namespace

class TolvMessageSheetPrivate : public QObject {
 public:
  explicit TolvMessageSheetPrivate(TolvMessageSheet* owner)
      : QObject(owner),
        q(owner),
        iconLabel(new QLabel(owner)),
        buttonBox(new QDialogButtonBox(owner)),
        checkBoxRow(new QWidget(owner)) {}

  void initialize() { initialize(MsgBoxCustomBtnText()); }
  void initialize(MsgBoxCustomBtnText const& captions);
  void initCheckBox();
  void setupLayout();
  int getPreferredWidth() const;
  void changeApplyButtonStatus(int state);
  void setScrollArea(int width, int height);
  void setIconPixmap(QPixmap const& pixmap) { iconLabel->setPixmap(pixmap); }
  void clearIconPixmap() { iconLabel->clear(); }
  void setStandardButtons(QDialogButtonBox::StandardButtons buttons) { buttonBox->setStandardButtons(buttons); }
  QPushButton* button(QDialogButtonBox::StandardButton which) const { return buttonBox->button(which); }
  // Every button is 32 high and at least 100 wide, whatever lengths its style section gives: a section's
  // min-width and min-height take effect when the button is polished, so the sizes follow the polish.
  void sizeButtons() {
    for (QAbstractButton* present : buttonBox->buttons()) {
      present->ensurePolished();
      present->setFixedHeight(sheetLength(32));
      present->setMinimumWidth(sheetLength(100));
    }
  }
  // Tab (next) or Backtab among the focus list, from `from` onwards along the window's focus chain.
  bool moveFocus(QWidget* from, bool next);

  TolvMessageSheet* q;
  MessageLabel* textLabel = nullptr;
  MessageLabel* informativeLabel = nullptr;
  QLabel* iconLabel;
  TolvMessageSheet::MessageType type = TolvMessageSheet::AppNotice;
  QDialogButtonBox* buttonBox;
  bool iconVisible = true;
  QCheckBox* checkBox = nullptr;
  ClickableLabel* checkBoxLabel = nullptr;
  QWidget* checkBoxRow;
  bool doubleConfirm = false;
  int textSpacing = 10;
  int iconSpacing = 20;
  int checkBoxSpacing = 10;
  int buttonSpacing = 20;
  bool useScrollArea = false;
  QScrollArea* scrollArea = nullptr;
  QWidget* scrollContent = nullptr;
  QList<QWidget*> focusList;
  QWidget* firstFocus = nullptr;
  QWidget* lastFocus = nullptr;
  DialogButtonBoxStyle* buttonOrder = nullptr;
};

void TolvMessageSheetPrivate::initialize(MsgBoxCustomBtnText const& captions) {
  char const* icon = nullptr;
  QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::NoButton;
  switch (type) {
    case TolvMessageSheet::AppNotice: icon = "app_img"; break;
    case TolvMessageSheet::Information:
      icon = "icon_information";
      buttons = QDialogButtonBox::Ok;
      break;
    case TolvMessageSheet::Warning:
      icon = "icon_warning";
      buttons = QDialogButtonBox::Ok;
      break;
    case TolvMessageSheet::Question:
      icon = "icon_question";
      buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard;
      break;
    case TolvMessageSheet::QuestionWithReset:
      icon = "icon_question";
      buttons = QDialogButtonBox::Apply | QDialogButtonBox::Reset | QDialogButtonBox::Discard;
      break;
    case TolvMessageSheet::Upgrade:
      icon = "icon_information";
      buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard;
      break;
    case TolvMessageSheet::WarningChoice:
      icon = "icon_warning";
      buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard;
      break;
    default: break;
  }
  if (icon != nullptr) setIconPixmap(getGlobalImage(icon, ImageManager::Normal));
  if (!iconVisible) clearIconPixmap();
  setStandardButtons(buttons);
  for (auto which :
       {QDialogButtonBox::Ok, QDialogButtonBox::Apply, QDialogButtonBox::Discard, QDialogButtonBox::Reset}) {
    if (QPushButton* present = button(which)) present->setIcon(QIcon());
  }

  auto shape = [](QPushButton* button, QString const& caption, char const* section) {
    button->setText(caption);
    button->setStyleSheet(getStyleSheet(section, false));
  };
  const QString accept = !captions.acceptText.isEmpty()      ? captions.acceptText
                         : type == TolvMessageSheet::Upgrade ? componentText("wizard_client_upgrade")
                                                             : componentText("ok");
  for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Apply}) {
    if (QPushButton* present = button(which)) {
      shape(present, accept, "component.apply_button");
      present->setDefault(true);
    }
  }
  if (QPushButton* discard = button(QDialogButtonBox::Discard)) {
    shape(discard, captions.cancelText.isEmpty() ? componentText("cancel") : captions.cancelText,
          "component.cancel_button");
  }
  if (QPushButton* reset = button(QDialogButtonBox::Reset)) {
    shape(reset, captions.resetText.isEmpty() ? componentText("reset") : captions.resetText, "component.reset_button");
  }

  const bool processing = type == TolvMessageSheet::AppNotice || type == TolvMessageSheet::Processing;
  q->setStyleSheet(
      getStyleSheet(processing ? "component.message_sheet_processing" : "component.message_sheet_other", false));
  QObject::connect(buttonBox, &QDialogButtonBox::clicked, q, &TolvMessageSheet::buttonClick, Qt::UniqueConnection);
  if (buttonOrder == nullptr) {
    buttonOrder = new DialogButtonBoxStyle;
    buttonOrder->setParent(buttonBox);
    buttonBox->setStyle(buttonOrder);
  }
  sizeButtons();
  initCheckBox();
  setupLayout();
  if (textLabel != nullptr) textLabel->setStyleSheet(getStyleSheet("component.message_sheet_text", false));
  if (informativeLabel != nullptr) {
    informativeLabel->setStyleSheet(getStyleSheet("component.message_sheet_informative_text", false));
  }
}

void TolvMessageSheetPrivate::initCheckBox() {
  if (doubleConfirm) {
    if (QPushButton* apply = button(QDialogButtonBox::Apply))
      apply->setEnabled(checkBox != nullptr && checkBox->isChecked());
    if (checkBox == nullptr) {
      checkBox = new QCheckBox(checkBoxRow);
      checkBox->setStyleSheet(getStyleSheet("component.checkbox_warning", false));
      checkBox->setFixedSize(sheetLength(24), sheetLength(24));
      QObject::connect(checkBox, &QCheckBox::stateChanged, q, &TolvMessageSheet::slotChangeApplyButtonStatus);
      checkBoxLabel = new ClickableLabel(QString(), checkBoxRow);
      checkBoxLabel->setStyleSheet(getStyleSheet("component.label_checkbox_warning", false));
      checkBoxLabel->setWordWrap(true);
      checkBoxLabel->setMinimumWidth(sheetLength(400));
      checkBoxLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
      QObject::connect(checkBoxLabel, &ClickableLabel::clicked, checkBox, &QCheckBox::click);
      auto* row = new QHBoxLayout(checkBoxRow);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(0);
      auto* boxColumn = new QVBoxLayout;
      boxColumn->addWidget(checkBox);
      boxColumn->addStretch();
      row->addLayout(boxColumn);
      row->addSpacing(sheetLength(8));
      row->addWidget(checkBoxLabel);
    }
  }
  checkBoxRow->setVisible(doubleConfirm);
}

void TolvMessageSheetPrivate::setupLayout() {
  delete q->layout();
  auto* main = new QVBoxLayout(q);
  main->setContentsMargins(sheetLength(20), sheetLength(20), sheetLength(20), sheetLength(10));
  main->setSpacing(0);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(0);
  auto* iconRow = new QHBoxLayout;
  iconRow->setContentsMargins(0, 0, 0, 0);
  iconRow->setSpacing(0);

  iconLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  const bool hasIcon = !iconLabel->pixmap().isNull() || iconLabel->movie() != nullptr;
  if (textLabel != nullptr) texts->addWidget(textLabel);
  if (informativeLabel != nullptr) {
    texts->addSpacing(sheetLength(textSpacing));
    texts->addWidget(informativeLabel);
  }
  iconLabel->setVisible(hasIcon);
  iconRow->addWidget(iconLabel, 0, Qt::AlignTop);
  iconRow->addSpacing(sheetLength(iconSpacing));
  iconRow->addLayout(texts);
  if (useScrollArea && scrollContent != nullptr) {
    delete scrollContent->layout();
    scrollContent->setLayout(iconRow);
    main->addWidget(scrollArea);
  } else {
    main->addLayout(iconRow);
  }
  if (doubleConfirm) {
    main->addSpacing(sheetLength(checkBoxSpacing));
    main->addWidget(checkBoxRow);
  }
  if (!buttonBox->buttons().isEmpty()) {
    main->addSpacing(sheetLength(buttonSpacing));
    main->addWidget(buttonBox);
  }
  q->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
  q->setFixedWidth(static_cast<int>(DPIinfo::getInstance().getDPI() * getPreferredWidth()));
  q->updateGeometry();
  q->adjustSize();
}

int TolvMessageSheetPrivate::getPreferredWidth() const {
  // Without a parent the sheet is as wide as on a parent of 540.
  const double parent =
      q->parentWidget() != nullptr ? q->parentWidget()->width() / DPIinfo::getInstance().getDPI() : 540;
  double width = 480;
  if (parent < 540) width = parent - 40;
  if (parent > 540) width = std::min(540.0, parent - 40);
  return static_cast<int>(width);
}

void TolvMessageSheetPrivate::changeApplyButtonStatus(int state) {
  if (QPushButton* apply = button(QDialogButtonBox::Apply)) apply->setEnabled(state == Qt::Checked);
}

void TolvMessageSheetPrivate::setScrollArea(int width, int height) {
  useScrollArea = true;
  if (scrollArea == nullptr) {
    scrollArea = new QScrollArea(q);
    scrollArea->setWidgetResizable(true);
    scrollContent = new QWidget;
    scrollArea->setWidget(scrollContent);
  }
  scrollArea->setStyleSheet(getStyleSheet("component.scrollarea", false) + getStyleSheet("component.scrollbar", false));
  scrollArea->setFixedSize(sheetLength(width), sheetLength(height));
  scrollContent->setFixedWidth(sheetLength(width - 24));
}

bool TolvMessageSheetPrivate::moveFocus(QWidget* from, bool next) {
  QWidget* candidate = from;
  do {
    candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
  } while (candidate != from &&
           !(candidate->focusPolicy() & Qt::TabFocus && candidate->isVisibleTo(q->window()) && candidate->isEnabled()));
  if (candidate == from && !focusList.contains(from)) return false;
  QWidget* target = focusList.contains(candidate) ? candidate : next ? firstFocus : lastFocus;
  if (target == nullptr) return false;
  target->setFocus(Qt::TabFocusReason);
  return true;
}

TolvMessageSheet::TolvMessageSheet(MessageType type, QString const& text, MsgBoxCustomBtnText const& captions,
                                   QWidget* parent, bool iconVisible)
    : TolvSheet(parent), d(new TolvMessageSheetPrivate(this)) {
  d->type = type;
  d->iconVisible = iconVisible;
  d->initialize(captions);
  setText(text);
}

TolvMessageSheet::TolvMessageSheet(MessageType type, QWidget* parent, bool iconVisible)
    : TolvSheet(parent), d(new TolvMessageSheetPrivate(this)) {
  d->type = type;
  d->iconVisible = iconVisible;
  d->initialize();
}

TolvMessageSheet::TolvMessageSheet(MessageType type, QString const& text, QWidget* parent, bool iconVisible)
    : TolvSheet(parent), d(new TolvMessageSheetPrivate(this)) {
  d->type = type;
  d->iconVisible = iconVisible;
  d->initialize();
  setText(text);
}

TolvMessageSheet::TolvMessageSheet(MessageType type, QString const& text, QString const& informativeText,
                                   QWidget* parent, bool iconVisible)
    : TolvSheet(parent), d(new TolvMessageSheetPrivate(this)) {
  d->type = type;
  d->iconVisible = iconVisible;
  d->initialize();
  setText(text);
  setInformativeText(informativeText);
}

TolvMessageSheet::TolvMessageSheet(QString const& text, QString const& movieFile, QWidget* parent)
    : TolvSheet(parent), d(new TolvMessageSheetPrivate(this)) {
  d->type = Processing;
  d->iconVisible = true;
  d->initialize();
  auto* movie = new QMovie(movieFile, QByteArray(), d->iconLabel);
  const int side = static_cast<int>(std::lround(DPIinfo::getInstance().getDPI() * 32));
  movie->setScaledSize(QSize(side, side));
  d->iconLabel->setMovie(movie);
  setText(text);
}

void TolvMessageSheet::setText(QString const& text, QString const& styleSheet) {
  if (d->textLabel != nullptr) {
    d->textLabel->hide();
    d->textLabel->deleteLater();
    d->textLabel = nullptr;
  }
  if (!text.isEmpty()) {
    auto* label = new MessageLabel(this);
    label->setStyleSheet(styleSheet.isEmpty() ? getStyleSheet("component.message_sheet_text", false) : styleSheet);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignTop);
    label->setFocusPolicy(Qt::StrongFocus);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                   Qt::LinksAccessibleByKeyboard);
    label->setOpenExternalLinks(true);
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
    label->setText(text);
    d->textLabel = label;
  }
  d->setupLayout();
}

void TolvMessageSheet::setInformativeText(QString const& text, QString const& styleSheet) {
  if (text.isEmpty()) {
    if (d->informativeLabel != nullptr) {
      d->informativeLabel->hide();
      d->informativeLabel->deleteLater();
      d->informativeLabel = nullptr;
    }
  } else {
    if (d->informativeLabel == nullptr) {
      auto* label = new MessageLabel(this);
      label->setStyleSheet(styleSheet.isEmpty() ? getStyleSheet("component.message_sheet_informative_text", false)
                                                : styleSheet);
      label->setTextInteractionFlags(static_cast<Qt::TextInteractionFlags>(
          style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this)));
      label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
      label->setOpenExternalLinks(true);
      label->setWordWrap(true);
      label->setFocusPolicy(Qt::StrongFocus);
      label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
      d->informativeLabel = label;
    }
    d->informativeLabel->setText(text);
  }
  d->setupLayout();
}

void TolvMessageSheet::setIcon(QPixmap const& pixmap) {
  d->setIconPixmap(pixmap);
  d->setupLayout();
}

void TolvMessageSheet::setIconVisible(bool visible) {
  d->iconVisible = visible;
  d->initialize();
}

void TolvMessageSheet::setMessageType(MessageType type) {
  d->type = type;
  d->initialize();
}

void TolvMessageSheet::setDoubleConfirmCheckBox(bool enabled, QString const& text) {
  d->doubleConfirm = enabled;
  d->initialize();
  if (d->checkBoxLabel != nullptr) d->checkBoxLabel->setText(text);
}

QPushButton* TolvMessageSheet::button(QMessageBox::StandardButton which) const {
  return d->button(static_cast<QDialogButtonBox::StandardButton>(which));
}

void TolvMessageSheet::setDefaultButton(QPushButton* button) {
  if (button != nullptr) button->setDefault(true);
}

void TolvMessageSheet::setLayoutMargins(int left, int top, int right, int bottom) {
  if (layout() == nullptr) return;
  auto margin = [](int value) { return sheetLength(std::max(value, 10) - 10); };
  layout()->setContentsMargins(margin(left), margin(top), margin(right), margin(bottom));
}

void TolvMessageSheet::setWidth(int width) { setFixedWidth(sheetLength(width + 24)); }

void TolvMessageSheet::setHeight(int height) { setFixedHeight(sheetLength(height + 24)); }

void TolvMessageSheet::setSpacing(int text, int icon, int checkBox, int buttons) {
  d->textSpacing = text;
  d->iconSpacing = icon;
  d->checkBoxSpacing = checkBox;
  d->buttonSpacing = buttons;
  d->setupLayout();
}

void TolvMessageSheet::setButtonBoxSpacing(int spacing) {
  if (d->buttonBox->layout() != nullptr) d->buttonBox->layout()->setSpacing(sheetLength(spacing));
}

void TolvMessageSheet::setScrollArea(int width, int height) {
  d->setScrollArea(width, height);
  d->setupLayout();
}

void TolvMessageSheet::showSheet() {
  show();
  window()->installEventFilter(this);
}

void TolvMessageSheet::runStarted() {
  if (d->textLabel != nullptr) d->textLabel->setFocus(Qt::TabFocusReason);
  if (d->type == Processing) {
    if (QMovie* movie = d->iconLabel->movie(); movie != nullptr && movie->isValid()) movie->start();
  }
}

void TolvMessageSheet::buttonClick(QAbstractButton* which) {
  done(static_cast<int>(d->buttonBox->standardButton(which)));
}

void TolvMessageSheet::slotChangeApplyButtonStatus(int state) { d->changeApplyButtonStatus(state); }

void TolvMessageSheet::showEvent(QShowEvent* event) {
  d->buttonBox->setFocusPolicy(Qt::NoFocus);
  for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Discard}) {
    if (QPushButton* present = d->button(which)) present->setFocusPolicy(Qt::StrongFocus);
  }
  d->sizeButtons();
  d->focusList = accessibleList(this, AccessibleFilter({this}, Qt::NoFocus));
  d->firstFocus = nullptr;
  d->lastFocus = nullptr;
  for (QWidget* widget : d->focusList) {
    if (widget->focusPolicy() == Qt::NoFocus) continue;
    if (d->firstFocus == nullptr) d->firstFocus = widget;
    d->lastFocus = widget;
  }
  TolvSheet::showEvent(event);
}

bool TolvMessageSheet::focusNextPrevChild(bool next) {
  QWidget* from = QApplication::focusWidget();
  return d->moveFocus(from != nullptr ? from : window(), next);
}

bool TolvMessageSheet::eventFilter(QObject* watched, QEvent* event) {
  if (refusesClose(event)) return true;
  if (watched != window() || event->type() != QEvent::KeyPress || !isVisible()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (QPushButton* ok = d->button(QDialogButtonBox::Ok)) {
        ok->click();
      } else if (QPushButton* apply = d->button(QDialogButtonBox::Apply)) {
        apply->click();
      }
      return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: d->moveFocus(window(), key->key() == Qt::Key_Tab); return true;
    case Qt::Key_Escape:
      if (QPushButton* discard = d->button(QDialogButtonBox::Discard)) discard->click();
      return true;
    default: return true;
  }
}
