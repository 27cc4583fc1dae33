/*
 * Shows a slash-separated path as a one-row table, with segments in even columns and separators in
 * odd ones. refresh() rebuilds the row, then updateColumnSize() adds up the column widths and,
 * when they exceed the visible width, setChangeFolderBtn() offers the leading segments in a menu
 * and scrolls to the end. Segment clicks and menu actions carry their column number through a
 * signal mapper to slotPathBarClicked(), which emits the path up to that column. A click does not
 * rebuild the strip; slotUpdatePath() does.
 */
#include <tolvmira-qt/controls/tolv_button_path.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QSignalMapper>
#include <QtGui/QAction>
#include <QtGui/QFontMetrics>
#include <QtGui/QIcon>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

TolvButtonPath::TolvButtonPath(QWidget* parent)
    : QTableWidget(parent), changeFolderBtn_(new QToolButton), menu_(std::make_unique<QMenu>()) {
  menuMapper_ = new QSignalMapper(this);
  buttonMapper_ = new QSignalMapper(this);
  const DPIinfo& dpi = DPIinfo::getInstance();
  insertRow(0);
  horizontalHeader()->hide();
  // The header's own minimum (from the font) would widen the narrow separator columns past what the strip
  // counts with.
  horizontalHeader()->setMinimumSectionSize(0);
  verticalHeader()->hide();
  setShowGrid(false);
  setSelectionMode(QAbstractItemView::NoSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setFocusPolicy(Qt::NoFocus);
  setFixedHeight(dpi.scaled(28));

  menu_->setStyleSheet(getStyleSheet("component.menu", false));
  // The tool button does not take ownership of its menu, so menu_ has to keep it alive.
  changeFolderBtn_->setMenu(menu_.get());
  changeFolderBtn_->setIcon(QIcon(getGlobalImage("folder", ImageManager::Normal)));
  changeFolderBtn_->setIconSize(QSize(20, 20));
  changeFolderBtn_->setPopupMode(QToolButton::InstantPopup);
  changeFolderBtn_->hide();
  changeFolderBtn_->setParent(this);
  changeFolderBtn_->setStyleSheet(getStyleSheet("component.button_path_change_folder_btn", false));
  changeFolderBtn_->setFixedSize(dpi.scaled(26), dpi.scaled(26));
  changeFolderBtn_->move(dpi.scaled(1), dpi.scaled(1));

  connect(menuMapper_, &QSignalMapper::mappedInt, this, &TolvButtonPath::slotPathBarClicked);
  connect(buttonMapper_, &QSignalMapper::mappedInt, this, &TolvButtonPath::slotPathBarClicked);
  setStyleSheet(getStyleSheet("component.button_path", false));
}

TolvButtonPath::~TolvButtonPath() = default;

void TolvButtonPath::refresh(QString path) {
  // With per-pixel scrolling the page step is the visible width in pixels. It is kept for
  // updateColumnSize(), which compares the columns with this value.
  visibleWidth_ = horizontalScrollBar()->pageStep();
  changeFolderBtn_->hide();
  // Clearing deletes the actions the menu owns, and a signal mapper forgets an object that is
  // destroyed, so their old column numbers go with them.
  menu_->clear();
  while (!buttons_.isEmpty()) delete buttons_.takeFirst();
  clear();
  setColumnCount(0);

  const DPIinfo& dpi = DPIinfo::getInstance();
  // Empty parts are dropped: "Users//ann/" gives two segments and "//" gives no column.
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  for (qsizetype k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      auto* separator = new QPushButton;
      separator->setIcon(QIcon(getGlobalImage("bt_next", ImageManager::Normal)));
      separator->setFlat(true);
      separator->setStyleSheet(getStyleSheet("component.button_path_arrow", false));
      separator->setFixedSize(dpi.scaled(6), dpi.scaled(28));
      // Separators are stored too, so that an index into buttons_ is also a column number.
      buttons_.append(separator);
      const int column = columnCount();
      insertColumn(column);
      setCellWidget(0, column, separator);
    }
    auto* segment = new QPushButton;
    // Measured as shown, before the style sheet changes the font.
    const int textWidth = QFontMetrics(segment->font()).boundingRect(parts[k]).width();
    // A button shows "&&" as one ampersand and takes no shortcut from it.
    segment->setText(QString(parts[k]).replace(QStringLiteral("&"), QStringLiteral("&&")));
    segment->setFlat(true);
    segment->setStyleSheet(getStyleSheet("component.button_path_name_button", false));
    segment->setFixedHeight(dpi.scaled(26));
    // The 16 is added before scaling: at a factor of 1.5 a text 40 wide gives 1.5 * 56 = 84.
    const int width = static_cast<int>(dpi.getDPI() * (textWidth + 16));
    segment->setFixedWidth(width);
    connect(segment, &QPushButton::clicked, buttonMapper_, qOverload<>(&QSignalMapper::map));
    // A separator precedes each part but the first, so part k sits in column 2 * k: in a/b/c, c is
    // part 2 in column 4.
    buttonMapper_->setMapping(segment, static_cast<int>(2 * k));
    buttons_.append(segment);
    const int column = columnCount();
    insertColumn(column);
    setCellWidget(0, column, segment);
    setColumnWidth(column, width);
  }
  updateColumnSize();
}

// Joins entries 0 to index, an odd one as a slash and an even one as its text, so there is no
// leading slash. A negative index gives an empty string, one past the end the whole path.
QString TolvButtonPath::getPath(int index) const {
  QString path;
  for (int i = 0; i <= index && i < buttons_.size(); ++i) {
    if (i % 2 == 1) {
      path += QLatin1Char('/');
      continue;
    }
    QString text = buttons_[i]->text();
    // Undoes the doubling made for display in refresh().
    if (text.contains(QLatin1Char('&'))) text.replace(QStringLiteral("&&"), QStringLiteral("&"));
    path += text;
  }
  return path;
}

void TolvButtonPath::updateColumnSize() {
  int total = 0;
  for (int column = 0; column < columnCount(); ++column) {
    // A new column starts at the header's default width, so separators are narrowed before they
    // are counted. Segment columns got their width in refresh().
    if (column % 2 == 1) setColumnWidth(column, DPIinfo::getInstance().scaled(6));
    total += columnWidth(column);
  }
  if (total <= visibleWidth_) return;
  setChangeFolderBtn(total);
}

// Scrolling to the end pushes the first totalWidth - visibleWidth_ pixels out of view. The walk
// adds segments from the left and stops after the one whose right edge passes that point, so the
// menu also lists the segment at the edge.
void TolvButtonPath::setChangeFolderBtn(int totalWidth) {
  changeFolderBtn_->show();
  const int excess = totalWidth - visibleWidth_;
  int covered = 0;
  for (int column = 0; column < columnCount() && column < buttons_.size(); ++column) {
    const int width = columnWidth(column);
    if (column % 2 == 1) {
      covered += width;
      continue;
    }
    if (covered < excess || covered + width > excess) {
      // The doubled ampersand is kept, since a menu reads a single one as a shortcut too.
      QAction* action = menu_->addAction(buttons_[column]->text());
      connect(action, &QAction::triggered, menuMapper_, qOverload<>(&QSignalMapper::map));
      menuMapper_->setMapping(action, column);
    }
    if (covered + width > excess) break;
    covered += width;
  }
  // The view recomputes its scroll range only later, after the column widths just set.
  updateGeometries();
  horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
}

void TolvButtonPath::slotUpdatePath(QString path) { refresh(path); }

void TolvButtonPath::slotPathBarClicked(int btn_id) { emit sigUpdatePath(getPath(btn_id)); }
