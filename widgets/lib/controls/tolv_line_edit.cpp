/*
 * Puts a line edit between two labels in one row. The text is checked only when validate() is
 * called, and the result does not change the look: the caller reports it through setError(), which
 * sets a property that style sheet rules can match.
 */
#include <tolvmira-qt/controls/tolv_line_edit.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QVariant>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStyle>

TolvLineEdit::TolvLineEdit(QWidget* parent) : QWidget(parent) {
  preLabel_ = new QLabel;
  preLabel_->setStyleSheet(getStyleSheet("component.lineedit_label", false));
  lineEdit_ = new QLineEdit;
  lineEdit_->setStyleSheet(getStyleSheet("component.lineedit", false));
  postLabel_ = new QLabel;
  postLabel_->setStyleSheet(getStyleSheet("component.lineedit_label", false));
  layout_ = new QHBoxLayout(this);
  layout_->setAlignment(Qt::AlignLeft);
  // Both calls write to layout_, so they must come after it is created. The zeros replace the
  // default gaps of the widget style.
  setSpacing(0);
  setMargins(0, 0, 0, 0);
  layout_->addWidget(preLabel_);
  layout_->addWidget(lineEdit_);
  layout_->addWidget(postLabel_);
}

// Takes lengths for a factor of 1: at 1.5 a margin of 20 becomes 30.
void TolvLineEdit::setMargins(int left, int top, int right, int bottom) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  layout_->setContentsMargins(dpi.scaled(left), dpi.scaled(top), dpi.scaled(right), dpi.scaled(bottom));
}

void TolvLineEdit::setSpacing(int spacing) { layout_->setSpacing(DPIinfo::getInstance().scaled(spacing)); }

void TolvLineEdit::setValidator(Validator validator) { validator_ = validator; }

// The null test comes first, so a missing validator accepts any text and is not called.
bool TolvLineEdit::validate() const { return validator_ == nullptr || validator_(lineEdit_->text()); }

void TolvLineEdit::setError(bool error) {
  lineEdit_->setProperty("error", error);
  // Style-sheet rules on a property are matched when the widget is polished, not when the property changes.
  lineEdit_->style()->polish(lineEdit_);
  lineEdit_->update();
}

QString TolvLineEdit::getEditText() const { return lineEdit_->text(); }
