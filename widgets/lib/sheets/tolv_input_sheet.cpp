#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/sheets/message_label.h>
#include <tolvmira-qt/sheets/tolv_input_sheet.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

class TolvInputSheetPrivate : public QObject {
 public:
  explicit TolvInputSheetPrivate(TolvInputSheet* owner)
      : QObject(owner),
        q(owner),
        textLabel(new MessageLabel(owner)),
        lineEdit(new QLineEdit(owner)),
        buttonBox(new QDialogButtonBox(owner)) {}

  void initialize();
  void setupLayout();
  int getPreferredWidth() const;
  void setStandardButtons(QDialogButtonBox::StandardButtons buttons) { buttonBox->setStandardButtons(buttons); }
  QPushButton* button(QDialogButtonBox::StandardButton which) const { return buttonBox->button(which); }

  TolvInputSheet* q;
  MessageLabel* textLabel;
  QLineEdit* lineEdit;
  QDialogButtonBox* buttonBox;
};

void TolvInputSheetPrivate::initialize() {
  setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Discard);
  QPushButton* ok = button(QDialogButtonBox::Ok);
  ok->setText(ComponentStrings::getInstance().getString(QStringLiteral("ok")));
  ok->setDefault(true);
  ok->setStyleSheet(getStyleSheet("component.apply_button", false));
  QPushButton* cancel = button(QDialogButtonBox::Discard);
  cancel->setText(ComponentStrings::getInstance().getString(QStringLiteral("cancel")));
  cancel->setStyleSheet(getStyleSheet("component.cancel_button", false));
  q->setStyleSheet(getStyleSheet("component.message_sheet_other", false));
  QObject::connect(buttonBox, &QDialogButtonBox::clicked, q, &TolvInputSheet::buttonClick, Qt::UniqueConnection);
  setupLayout();
}

void TolvInputSheetPrivate::setupLayout() {
  const DPIinfo& dpi = DPIinfo::getInstance();
  delete q->layout();
  auto* main = new QVBoxLayout(q);
  lineEdit->setFixedHeight(dpi.scaled(28));
  lineEdit->setStyleSheet(getStyleSheet("component.lineedit", false));
  main->setContentsMargins(dpi.scaled(10), dpi.scaled(10), dpi.scaled(10), dpi.scaled(10));
  main->setSpacing(0);
  main->addWidget(textLabel);
  main->addSpacing(dpi.scaled(8));
  main->addWidget(lineEdit);
  if (!buttonBox->buttons().isEmpty()) {
    main->addSpacing(dpi.scaled(24));
    main->addWidget(buttonBox);
  }
  q->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
  q->setFixedWidth(static_cast<int>(dpi.getDPI() * getPreferredWidth()));
  q->updateGeometry();
  q->adjustSize();
}

int TolvInputSheetPrivate::getPreferredWidth() const {
  // Without a parent the sheet is as wide as on a wide parent.
  if (q->parentWidget() == nullptr) return 480;
  const double parent = q->parentWidget()->width() / DPIinfo::getInstance().getDPI();
  return parent < 520 ? static_cast<int>(parent - 40) : 480;
}

TolvInputSheet::TolvInputSheet(QWidget* parent) : TolvSheet(parent), d(new TolvInputSheetPrivate(this)) {
  d->initialize();
}

TolvInputSheet::TolvInputSheet(QString const& text, QWidget* parent)
    : TolvSheet(parent), d(new TolvInputSheetPrivate(this)) {
  d->initialize();
  setText(text);
}

void TolvInputSheet::setText(QString const& text) {
  d->textLabel->setText(
      DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("<p style='line-height: 20px;'>%1</p>").arg(text)));
  d->textLabel->setWordWrap(true);
  d->textLabel->setAlignment(Qt::AlignTop);
  d->textLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
  d->setupLayout();
}

QLineEdit* TolvInputSheet::getLineEdit() const { return d->lineEdit; }

QString TolvInputSheet::getContent() const { return d->lineEdit->text(); }

QPushButton* TolvInputSheet::button(QMessageBox::StandardButton which) const {
  return d->button(static_cast<QDialogButtonBox::StandardButton>(which));
}

void TolvInputSheet::setDefaultButton(QPushButton* button) {
  if (button != nullptr) button->setDefault(true);
}

void TolvInputSheet::showSheet() {
  show();
  window()->installEventFilter(this);
  d->lineEdit->setFocus(Qt::OtherFocusReason);
}

void TolvInputSheet::runStarted() {
  setFocus(Qt::TabFocusReason);
  d->lineEdit->setFocus(Qt::OtherFocusReason);
}

void TolvInputSheet::buttonClick(QAbstractButton* which) {
  done(static_cast<int>(d->buttonBox->standardButton(which)));
}

bool TolvInputSheet::eventFilter(QObject* watched, QEvent* event) {
  if (refusesClose(event)) return true;
  if (watched != window() || event->type() != QEvent::KeyPress) return false;
  switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (QPushButton* ok = d->button(QDialogButtonBox::Ok)) ok->click();
      return true;
    case Qt::Key_Escape:
      if (QPushButton* cancel = d->button(QDialogButtonBox::Discard)) cancel->click();
      return true;
    default: return true;
  }
}
