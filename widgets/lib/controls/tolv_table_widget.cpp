/*
 * Shows a table whose header is a separate QHeaderView in a scroll area above the rows. That
 * header reads its titles from a second table that is never shown, while the row table's own
 * header is hidden and serves only to carry the section widths. Widths flow from the visible
 * header to the rows through slotSectionResized, whether a user drags a section or
 * slotTableResized shares out new space. Horizontal scrolling flows the other way, from the row
 * table's scroll bar to the header area's.
 */
#include <tolvmira-qt/controls/resize_signal_table_widget.h>
#include <tolvmira-qt/controls/tolv_table_widget.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

TolvTableWidget::TolvTableWidget(TolvTableColumnsInfo const& info, QWidget* parent)
    : QWidget(parent), columns_(info.columns()) {
  initailze();
}

TolvTableWidget::~TolvTableWidget() {
  // The header shows the model table's model: it goes first.
  delete headerArea_;
}

void TolvTableWidget::initailze() {
  const DPIinfo& dpi = DPIinfo::getInstance();
  const int count = static_cast<int>(columns_.size());
  QStringList titles;
  for (auto const& column : columns_) titles.append(column.title);
  // The filler section after the last column.
  titles.append(QString());

  headerModelTable_ = std::make_unique<QTableWidget>(0, count + 1);
  header_ = new QHeaderView(Qt::Horizontal);
  header_->setModel(headerModelTable_->model());
  header_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  header_->setStyleSheet(getStyleSheet("component.table_header", false));
  // The header is far wider than the area it sits in, which gives that area a scroll range to
  // follow the rows with.
  header_->setFixedSize(dpi.scaled(20000), dpi.scaled(30));
  // This fills the model that header_ was given above, so the titles appear there.
  headerModelTable_->setHorizontalHeaderLabels(titles);

  table_ = new ResizeSignalTableWidget(0, count);
  for (int i = 0; i < count; ++i) {
    const int width = dpi.scaled(columns_[static_cast<std::size_t>(i)].width);
    const QHeaderView::ResizeMode mode =
        columns_[static_cast<std::size_t>(i)].resizable ? QHeaderView::Interactive : QHeaderView::Fixed;
    // The resize signal is connected only at the end of this method, so each header has to be
    // given its starting width directly.
    header_->resizeSection(i, width);
    headerModelTable_->horizontalHeader()->resizeSection(i, width);
    table_->horizontalHeader()->resizeSection(i, width);
    header_->setSectionResizeMode(i, mode);
    table_->horizontalHeader()->setSectionResizeMode(i, mode);
  }
  // The filler has no counterpart in table_, which has just count columns.
  header_->resizeSection(count, dpi.scaled(12));
  headerModelTable_->horizontalHeader()->resizeSection(count, dpi.scaled(12));
  header_->setSectionResizeMode(count, QHeaderView::Fixed);

  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->hide();
  table_->verticalHeader()->hide();
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The bar starts hidden; slotVerticalScrollRangeChanged shows it once the rows outgrow the
  // viewport.
  table_->verticalScrollBar()->hide();
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->verticalHeader()->setDefaultSectionSize(dpi.scaled(28));
  table_->setStyleSheet(getStyleSheet("component.table", false) + getStyleSheet("component.scrollbar", false));
  table_->setShowGrid(false);

  layout_ = new QVBoxLayout(this);
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);
  headerArea_ = new QScrollArea;
  headerArea_->setFixedHeight(dpi.scaled(30));
  headerArea_->setFocusPolicy(Qt::NoFocus);
  // The area takes ownership of the header, so deleting the area in the destructor deletes the
  // header too.
  headerArea_->setWidget(header_);
  headerArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  headerArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  headerArea_->setStyleSheet(QStringLiteral("QScrollArea { border: none; }"));
  layout_->addWidget(headerArea_);
  layout_->addWidget(table_);

  connect(header_, &QHeaderView::sectionResized, this, &TolvTableWidget::slotSectionResized);
  connect(table_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &TolvTableWidget::slotVerticalScrollRangeChanged);
  connect(table_->horizontalScrollBar(), &QScrollBar::valueChanged, headerArea_->horizontalScrollBar(),
          &QScrollBar::setValue);
  connect(table_, &ResizeSignalTableWidget::sigResized, this, &TolvTableWidget::slotTableResized);
}

void TolvTableWidget::slotSectionResized(int index, int, int new_size) {
  table_->horizontalHeader()->resizeSection(index, new_size);
}

void TolvTableWidget::slotVerticalScrollRangeChanged(int, int max) {
  // A maximum of 0 means that all rows fit and there is nothing to scroll.
  table_->verticalScrollBar()->setVisible(max != 0);
}

// Shares the width left by the fixed columns among the proportional ones, none below its own
// scaled width. For a table 800 wide at factor 1 with fixed columns of 200 in total, 600 is free:
// a ratio of 0.5 gives 300, but a column whose width is 350 stays at 350.
void TolvTableWidget::slotTableResized(QSize size) {
  if (columns_.empty()) return;
  const double factor = DPIinfo::getInstance().getDPI();
  int fixed = 0;
  for (auto const& column : columns_) {
    if (!column.proportional()) fixed += column.width;
  }
  // Negative when the fixed columns alone are wider than the table; a positive ratio then gives a
  // share below the minimum, and the minimum is used.
  const int free = static_cast<int>(size.width() - fixed * factor);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    auto const& column = columns_[i];
    if (!column.proportional()) continue;
    const int share = static_cast<int>(column.ratio * free);
    const double minimum = column.width * factor;
    header_->resizeSection(static_cast<int>(i), minimum > share ? static_cast<int>(minimum) : share);
  }
}
