/*
 * Lays out widgets in one row, a group at each end. The push methods only collect them; init()
 * then sets the default margins and spacing and fills the layout, so widgets have to be pushed
 * before it and other margins or spacing set after it.
 */
#include <tolvmira-qt/controls/tolv_footbar.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtWidgets/QHBoxLayout>

TolvFootbar::TolvFootbar(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {}

TolvFootbar::~TolvFootbar() = default;

void TolvFootbar::pushLeftWidget(QWidget* widget) { leftWidgets_.push_back(widget); }

void TolvFootbar::pushRightWidget(QWidget* widget) { rightWidgets_.push_back(widget); }

void TolvFootbar::init() {
  setMargins(20, 8, 20, 8);
  setSpacing(10);
  layout_->setAlignment(Qt::AlignLeft);
  for (QWidget* widget : leftWidgets_) layout_->addWidget(widget, 0, Qt::AlignVCenter);
  // The stretch takes up the free width, which keeps the second group at the right end.
  layout_->addStretch(1);
  for (QWidget* widget : rightWidgets_) layout_->addWidget(widget, 0, Qt::AlignVCenter);
}

void TolvFootbar::setMargins(int left, int top, int right, int bottom) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  layout_->setContentsMargins(dpi.scaled(left), dpi.scaled(top), dpi.scaled(right), dpi.scaled(bottom));
}

void TolvFootbar::setSpacing(int spacing) { layout_->setSpacing(DPIinfo::getInstance().scaled(spacing)); }
