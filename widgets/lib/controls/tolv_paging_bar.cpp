/*
 * Shows navigation buttons around a run of page numbers, with a footer of labels and a refresh
 * button at the right. The model holds the current page and the item count; setPage turns them
 * into button texts and enabled states and stores the page. Page buttons report through a signal
 * mapper to pageClick, while the navigation slots work out a target page themselves; both then
 * call setPage and emit sigPageChanged. setPage and setItemCount do not emit that signal on their
 * own.
 */
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/controls/tolv_paging_bar.h>
#include <tolvmira-qt/controls/tolv_paging_model.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QSignalMapper>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include <algorithm>

namespace {

TolvIconButton* navigationButton(char const* image, char const* tooltipKey) {
  // Made without a parent: the button gets one when its layout is set on the border widget.
  auto* button = new TolvIconButton(QString::fromLatin1(image));
  button->setToolTip(ComponentStrings::getInstance().getString(QString::fromLatin1(tooltipKey)));
  return button;
}

}  // namespace

TolvPagingBar::TolvPagingBar(TolvPagingModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      firstButton_(navigationButton("bt_pagebar_backend", "first_page")),
      prev5Button_(navigationButton("bt_pagebar_back", "prev_5_pages")),
      next5Button_(navigationButton("bt_pagebar_next", "next_5_pages")),
      lastButton_(navigationButton("bt_pagebar_nextend", "last_page")),
      pageMapper_(new QSignalMapper(this)) {
  // The model passed in is reset, so a page or count set on it beforehand is lost.
  model_->setNowPage(1);
  model_->setItemCount(0);
  // Has to run before connectSignals, which needs the refresh button created here.
  initializeUI();
  connectSignals();
}

void TolvPagingBar::initializeUI() {
  const DPIinfo& dpi = DPIinfo::getInstance();
  const Qt::Alignment leftCentre = Qt::AlignLeft | Qt::AlignVCenter;
  const Qt::Alignment rightCentre = Qt::AlignRight | Qt::AlignVCenter;

  mainLayout_ = new QHBoxLayout;
  mainLayout_->setSpacing(0);
  mainLayout_->setContentsMargins(0, dpi.scaled(1), 0, 0);
  mainLayout_->setAlignment(Qt::AlignVCenter);
  mainLayout_->addSpacing(dpi.scaled(8));
  mainLayout_->addWidget(firstButton_, 0, leftCentre);
  mainLayout_->addSpacing(dpi.scaled(4));
  mainLayout_->addWidget(prev5Button_, 0, leftCentre);

  for (std::size_t i = 0; i < pageButtons_.size(); ++i) {
    // Index 2 stands for the current page, as setPage numbers the buttons from page - 2, so it is
    // built with a value of its own.
    auto* button = new TolvButton(QString(), i == 2 ? 2 : 3);
    button->setFixedHeight(dpi.scaled(24));
    button->setMinimumWidth(dpi.scaled(24));
    mainLayout_->addSpacing(dpi.scaled(4));
    mainLayout_->addWidget(button, 0, Qt::AlignCenter);
    connect(button, &QPushButton::clicked, pageMapper_, qOverload<>(&QSignalMapper::map));
    // The clicked signal does not say which button sent it; the mapper turns the sender into i for
    // pageClick.
    pageMapper_->setMapping(button, static_cast<int>(i));
    pageButtons_[i] = button;
  }
  // setPage has not run yet, so the button of the current page gets its text by hand.
  pageButtons_[2]->setText(QStringLiteral("1"));
  connect(pageMapper_, &QSignalMapper::mappedInt, this, &TolvPagingBar::pageClick);

  mainLayout_->addWidget(next5Button_, 0, rightCentre);
  mainLayout_->addWidget(lastButton_, 0, rightCentre);
  mainLayout_->addStretch();

  refreshButton_ = new TolvIconButton(QStringLiteral("bt_pagebar_refresh"));
  refreshButton_->setAccessibleName(ComponentStrings::getInstance().getString(QStringLiteral("pagebar_refresh")));
  refreshButton_->setFixedSize(dpi.scaled(24), dpi.scaled(24));

  footerLayout_ = new QHBoxLayout;
  // The first widget added stands at the right end, so the refresh button stays rightmost and
  // later labels line up to its left.
  footerLayout_->setDirection(QBoxLayout::RightToLeft);
  footerLayout_->setAlignment(rightCentre);
  footerLayout_->setSpacing(dpi.scaled(4));
  footerLayout_->setContentsMargins(0, 0, 0, 0);
  footerLayout_->addWidget(refreshButton_, 0, Qt::AlignCenter);
  mainLayout_->addSpacing(dpi.scaled(50));
  mainLayout_->addLayout(footerLayout_);

  auto* border = new QWidget;
  border->setObjectName(QStringLiteral("PAGINGBARBORDER"));
  // Setting the layout makes border the parent of the widgets placed in it so far.
  border->setLayout(mainLayout_);
  border->setStyleSheet(getStyleSheet("component.paging_bar_border", false));
  border->setFixedHeight(dpi.scaled(32));

  auto* outer = new QHBoxLayout(this);
  outer->setSpacing(0);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(border);
}

void TolvPagingBar::connectSignals() {
  connect(refreshButton_, &QToolButton::clicked, this, &TolvPagingBar::sigRefresh);
  connect(firstButton_, &QToolButton::clicked, this, &TolvPagingBar::first_page);
  connect(lastButton_, &QToolButton::clicked, this, &TolvPagingBar::last_page);
  connect(next5Button_, &QToolButton::clicked, this, &TolvPagingBar::next_5_page);
  connect(prev5Button_, &QToolButton::clicked, this, &TolvPagingBar::prev_5_page);
}

void TolvPagingBar::setItemCount(int count) {
  model_->setItemCount(count);
  // A new count can add or remove pages around the current one, so the buttons are worked out
  // again for the same page.
  setPage(model_->nowPage());
}

// Numbers the buttons from page - 2 upwards and blanks and disables those outside 1 to pageCount.
// For page 1 of 4, indexes 0 and 1 would be pages -1 and 0 and go blank, while index 2 shows 1.
// The forward buttons need a later page, the backward ones a page other than 1. The page is stored
// as given, so the slots below limit it before they call.
void TolvPagingBar::setPage(int page) {
  const int pages = model_->pageCount();
  for (std::size_t i = 0; i < pageButtons_.size(); ++i) {
    const int shown = page - 2 + static_cast<int>(i);
    const bool exists = shown >= 1 && shown <= pages;
    pageButtons_[i]->setText(exists ? QString::number(shown) : QStringLiteral(" "));
    pageButtons_[i]->setEnabled(exists);
  }
  next5Button_->setEnabled(pages > page);
  lastButton_->setEnabled(pages > page);
  prev5Button_->setEnabled(page != 1);
  firstButton_->setEnabled(page != 1);
  model_->setNowPage(page);
}

void TolvPagingBar::setFooterText(QString const& text) { setFooterInfo(PagingFooterInfo{text, 0}); }

void TolvPagingBar::setFooterInfo(PagingFooterInfo const& info) { setFooterInfos({info}); }

// Reuses the labels already there, builds those still lacking and drops the surplus, so
// footerLabels_ ends as long as infos. With two labels and three infos, two texts are replaced and
// one label is built. infos[0] stands nearest the refresh button. A width of 0 leaves the label's
// width as it is.
void TolvPagingBar::setFooterInfos(std::vector<PagingFooterInfo> const& infos) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    PagingFooterInfo const& info = infos[i];
    if (i < footerLabels_.size()) {
      footerLabels_[i]->setText(info.text);
      if (info.width != 0) footerLabels_[i]->setFixedWidth(dpi.scaled(info.width));
      continue;
    }
    auto* label = new QLabel(info.text);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedHeight(dpi.scaled(24));
    if (info.width != 0) label->setFixedWidth(dpi.scaled(info.width));
    // The style is chosen only when a label is built, so the refresh button must be hidden before
    // the first footer is set for that label to get the rightmost look.
    const bool rightmost = i == 0 && refreshButton_->isHidden();
    label->setStyleSheet(
        getStyleSheet(rightmost ? "component.paging_bar_rightmost_label" : "component.paging_bar_label", false));
    auto* separator = new QLabel;
    separator->setFixedSize(dpi.scaled(1), dpi.scaled(24));
    separator->setStyleSheet(QStringLiteral("QLabel {background: rgba(171,181,194,0.20);}"));
    footerLayout_->addWidget(separator, 0, Qt::AlignVCenter);
    footerLayout_->addWidget(label, 0, Qt::AlignVCenter);
    footerLabels_.push_back(label);
  }
  while (footerLabels_.size() > infos.size()) {
    QLabel* last = footerLabels_.back();
    last->hide();
    footerLayout_->removeWidget(last);
    footerLabels_.pop_back();
  }
}

void TolvPagingBar::setRefreshButtonHidden(bool hidden) { refreshButton_->setHidden(hidden); }

void TolvPagingBar::reset() {
  setPage(1);
  emit sigPageChanged();
}

void TolvPagingBar::pageClick(int index) {
  // A blank button reads as page 0, as the text " " is no number.
  setPage(pageButtons_.at(static_cast<std::size_t>(index))->text().toInt());
  emit sigPageChanged();
}

void TolvPagingBar::next_5_page() {
  // From page 8 of 11 this gives min(13, 11) = 11.
  setPage(std::min(model_->nowPage() + 5, model_->pageCount()));
  emit sigPageChanged();
}

void TolvPagingBar::prev_5_page() {
  // Page 8 goes to 3; pages 1 to 5 go to 1, as subtracting 5 would leave 0 or less.
  setPage(model_->nowPage() > 5 ? model_->nowPage() - 5 : 1);
  emit sigPageChanged();
}

void TolvPagingBar::first_page() {
  setPage(1);
  emit sigPageChanged();
}

void TolvPagingBar::last_page() {
  // pageCount is at least 1, so with no items this goes to page 1.
  setPage(model_->pageCount());
  emit sigPageChanged();
}
