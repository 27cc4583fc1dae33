#include <korvi-ui/settings/expanded_header.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QBoxLayout>

#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/dpi_info.h>

namespace korvi::ui {

namespace {

const QString kButtonStyle = QStringLiteral(
    "QToolButton { color: #6B95B2; font-size: 12px; font-weight: bold; padding: 0px; border: none; outline: none; }"
    " QToolButton:pressed { padding: 0px; }");

}  // namespace

ExpandedHeader::ExpandedHeader(QWidget* parent)
    : QWidget(parent), button_(new TolvIconButton(QStringLiteral("grid_arrow_on"))) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignLeft);
  button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button_->setFocusPolicy(Qt::NoFocus);
  button_->setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(kButtonStyle));
  layout->addWidget(button_);
  connect(button_, &TolvIconButton::clicked, this, &ExpandedHeader::clicked);
}

void ExpandedHeader::setExpanded(bool expanded) {
  button_->setAllIcon(expanded ? QStringLiteral("grid_arrow_on") : QStringLiteral("grid_arrow_down"));
}

void ExpandedHeader::setTitle(const QString& title) { button_->setText(title); }

void ExpandedHeader::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    button_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace korvi::ui
