// tolvmira-gallery: every widget of the library, page by page, on the test resources (generated images and
// the component style file). For looking at the library by eye and for the test that grabs every page.
//   tolvmira-gallery [--page NAME] [--dpi FONT_DPI] [--scale FACTOR] [--resources FOLDER] [--screenshot FILE]
//   tolvmira-gallery --list-pages
#include <tolvmira-qt/browser/browser_window.h>
#include <tolvmira-qt/browser/html_text_browser.h>
#include <tolvmira-qt/controls/box_shadow_wrapper.h>
#include <tolvmira-qt/controls/clickable_label.h>
#include <tolvmira-qt/controls/file_system_tree_widget_item.h>
#include <tolvmira-qt/controls/item_delegate.h>
#include <tolvmira-qt/controls/link_label.h>
#include <tolvmira-qt/controls/resize_signal_table_widget.h>
#include <tolvmira-qt/controls/tolv_button.h>
#include <tolvmira-qt/controls/tolv_button_path.h>
#include <tolvmira-qt/controls/tolv_check_box.h>
#include <tolvmira-qt/controls/tolv_combo_box.h>
#include <tolvmira-qt/controls/tolv_filter_bar.h>
#include <tolvmira-qt/controls/tolv_footbar.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/controls/tolv_label.h>
#include <tolvmira-qt/controls/tolv_line_edit.h>
#include <tolvmira-qt/controls/tolv_mask.h>
#include <tolvmira-qt/controls/tolv_paging_bar.h>
#include <tolvmira-qt/controls/tolv_paging_model.h>
#include <tolvmira-qt/controls/tolv_radio_button.h>
#include <tolvmira-qt/controls/tolv_table_widget.h>
#include <tolvmira-qt/controls/tolv_time_combo_box.h>
#include <tolvmira-qt/controls/tolv_tree_widget.h>
#include <tolvmira-qt/controls/tolv_vertical_scroll_area.h>
#include <tolvmira-qt/pickers/tolv_calander_view.h>
#include <tolvmira-qt/pickers/tolv_date_selector.h>
#include <tolvmira-qt/services/component_strings.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/file_type_map.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/sheets/tolv_countdown_message_box.h>
#include <tolvmira-qt/sheets/tolv_input_sheet.h>
#include <tolvmira-qt/sheets/tolv_message_sheet.h>
#include <tolvmira-qt/sheets/tolv_sheet.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using tolvmira::testing::libraryImageNames;

// Every registered image in its four states, one row each, on white.
QWidget* imagesPage() {
  auto* page = new QWidget;
  page->setStyleSheet(QStringLiteral("background-color: #ffffff;"));
  auto* grid = new QGridLayout(page);
  const int spacing = static_cast<int>(8 * DPIinfo::getInstance().getDPI());
  grid->setSpacing(spacing);
  const QStringList names = libraryImageNames();
  for (qsizetype row = 0; row < names.size(); ++row) {
    for (int state = ImageManager::Normal; state <= ImageManager::Disable; ++state) {
      auto* image = new QLabel(page);
      image->setPixmap(getGlobalImage(names[row], static_cast<ImageManager::ImageType>(state)));
      // Two columns of names, so that all of them fit a 1080-pixel screen at a factor of 1.5.
      grid->addWidget(image, static_cast<int>(row % 10), static_cast<int>(row / 10) * 5 + state);
    }
  }
  return page;
}

// The style sections applied to plain Qt widgets.
QWidget* stylesPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  for (const char* section : {"component.default_button", "component.apply_button", "component.cancel_button",
                              "component.red_button", "component.reset_button"}) {
    auto* button = new QPushButton(QString::fromLatin1(section), page);
    button->setStyleSheet(getStyleSheet(section, false));
    column->addWidget(button);
  }
  auto* label = new QLabel(ComponentStrings::getInstance().getString(QStringLiteral("ok")), page);
  label->setStyleSheet(getStyleSheet("component.label", false));
  column->addWidget(label);
  auto* edit = new QLineEdit(page);
  edit->setStyleSheet(getStyleSheet("component.lineedit", false));
  column->addWidget(edit);
  auto* check = new QCheckBox(QStringLiteral("component.checkbox"), page);
  check->setStyleSheet(getStyleSheet("component.checkbox", false));
  column->addWidget(check);
  auto* radio = new QRadioButton(QStringLiteral("component.radio_button"), page);
  radio->setStyleSheet(getStyleSheet("component.radio_button", false));
  column->addWidget(radio);
  column->addStretch();
  return page;
}

// A few extensions with the icon file each maps to.
QWidget* fileTypesPage() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  FileTypeMap& types = FileTypeMap::getInstance();
  int row = 0;
  for (const char* extension : {"jpg", "mp3", "ac3", "tar", "gz", "pdf", "docx", "unknown"}) {
    const QString name = QString::fromLatin1(extension);
    grid->addWidget(new QLabel(name, page), row, 0);
    grid->addWidget(new QLabel(types.getFiletypeMapping(name, false), page), row, 1);
    grid->addWidget(new QLabel(types.getFiletypeMapping(name, true), page), row, 2);
    ++row;
  }
  return page;
}

// The styled label wrapped at two widths, a clickable label and a link label.
QWidget* labelsPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  const QString text = QStringLiteral("A word-wrapped label with vertical policy Minimum grows when it is narrowed.");
  for (const int width : {400, 200}) {
    auto* label = new TolvLabel(text, page);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    label->setFixedWidth(width);
    column->addWidget(label);
  }
  column->addWidget(new ClickableLabel(QStringLiteral("ClickableLabel"), page));
  auto* owner = new QLabel(page);
  auto* link = new LinkLabel(QStringLiteral("LinkLabel"), owner);
  link->setHyperLink(QStringLiteral("https://example.invalid/"));
  owner->setMinimumSize(link->sizeHint());
  column->addWidget(owner);
  column->addStretch();
  return page;
}

// A white page dimmed by a mask of black at alpha 20 holding a small panel.
QWidget* maskPage() {
  auto* page = new QWidget;
  page->setFixedSize(400, 300);
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, Qt::white);
  page->setPalette(palette);
  page->setAutoFillBackground(true);
  auto* under = new QLabel(QStringLiteral("under the mask"), page);
  under->move(10, 10);
  auto* panel = new QLabel(QStringLiteral("held widget"));
  panel->setFixedSize(160, 80);
  panel->setAlignment(Qt::AlignCenter);
  TolvMask::createMask(panel, page, QColor(0, 0, 0, 20));
  panel->show();
  return page;
}

// The six button styles, an icon button of every state (the last one disabled), a check box and a radio
// button.
QWidget* buttonsPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  for (int style = 0; style <= 5; ++style) {
    const char* section = TolvButton::styleSection(style);
    column->addWidget(new TolvButton(QString::fromLatin1(section), style));
  }
  auto* icons = new QHBoxLayout;
  const QString name = libraryImageNames().front();
  auto* normal = new TolvIconButton(name);
  auto* hover = new TolvIconButton(name);
  hover->setDefaultIcon(getGlobalImage(name, ImageManager::Hover));
  auto* pressed = new TolvIconButton(getGlobalImage(name, ImageManager::Click));
  auto* disabled = new TolvIconButton(name);
  disabled->setEnabled(false);
  for (TolvIconButton* button : {normal, hover, pressed, disabled}) icons->addWidget(button);
  icons->addStretch();
  column->addLayout(icons);
  column->addWidget(new TolvCheckBox(QStringLiteral("TolvCheckBox"), page));
  column->addWidget(new TolvRadioButton(QStringLiteral("TolvRadioButton"), page));
  column->addStretch();
  return page;
}

// Two white panels on white with outer shadows, the left built from masks, the right smoothly and with an
// inner layer along its top.
QWidget* boxShadowPage() {
  auto* page = new QWidget;
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, Qt::white);
  page->setPalette(palette);
  page->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(page);
  for (const bool smooth : {false, true}) {
    auto* wrapper = new BoxShadowWrapper(page, 0, false, {}, smooth);
    auto* panel = new QLabel(smooth ? QStringLiteral("smooth") : QStringLiteral("masks"));
    panel->setFixedSize(160, 100);
    panel->setAlignment(Qt::AlignCenter);
    panel->setAutoFillBackground(true);
    wrapper->setWidget(panel);
    wrapper->setOutsideShadowList({{3, 0, 0, "#8C000000"}, {10, 0, 6, "#66000000"}});
    if (smooth) wrapper->setInsideShadowList({{2, 0, 6, "#80000000"}});
    row->addWidget(wrapper);
  }
  return page;
}

// A path strip wide enough for its path and a narrow one with the drop-down, a line edit and one in error,
// and a footbar with two buttons at the left and one at the right.
QWidget* footbarPage() {
  auto* page = new QWidget;
  page->setMinimumWidth(480);
  auto* column = new QVBoxLayout(page);
  for (const int width : {460, 150}) {
    auto* path = new TolvButtonPath(page);
    path->setFixedWidth(width);
    column->addWidget(path);
    // The strip measures its visible width when refreshed: give it the one it will have when laid out.
    path->horizontalScrollBar()->setPageStep(width - 2 * path->frameWidth());
    path->refresh(QStringLiteral("/Users/ann/Documents/R&D"));
  }
  for (const bool error : {false, true}) {
    auto* edit = new TolvLineEdit(page);
    edit->getPreLabel()->setText(QStringLiteral("Name "));
    edit->getPostLabel()->setText(error ? QStringLiteral(" error") : QStringLiteral(" .txt"));
    edit->setError(error);
    column->addWidget(edit);
  }
  column->addStretch();
  auto* bar = new TolvFootbar(page);
  bar->pushLeftWidget(new TolvButton(QStringLiteral("Back"), 1));
  bar->pushLeftWidget(new TolvButton(QStringLiteral("Help"), 4));
  bar->pushRightWidget(new TolvButton(QStringLiteral("Apply"), 0));
  bar->init();
  column->addWidget(bar);
  return page;
}

// The sheet's look alone: its body and shadow band around a label, on grey.
class PlainSheet : public TolvSheet {
 public:
  explicit PlainSheet(QWidget* parent) : TolvSheet(parent) {}
  void showSheet() override { show(); }
};

QWidget* sheetPage() {
  auto* page = new QWidget;
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, QColor(0xd0, 0xd0, 0xd0));
  page->setPalette(palette);
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  auto* sheet = new PlainSheet(page);
  auto* text = new QLabel(QStringLiteral("TolvSheet"));
  text->setFixedSize(240, 80);
  text->setAlignment(Qt::AlignCenter);
  sheet->setWidget(text);
  column->addWidget(sheet, 0, Qt::AlignCenter);
  return page;
}

// A question with its informative text and the double confirmation, as it shows on a 600-wide window.
QWidget* messageSheetPage() {
  auto* page = new QWidget;
  page->resize(600, 300);
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, QColor(0xd0, 0xd0, 0xd0));
  page->setPalette(palette);
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  auto* sheet = new TolvMessageSheet(TolvMessageSheet::Question, QStringLiteral("Erase the backup?"),
                                     QStringLiteral("The files in it can no longer be restored."), page);
  sheet->setDoubleConfirmCheckBox(true, QStringLiteral("I understand that this cannot be undone."));
  column->addWidget(sheet, 0, Qt::AlignCenter);
  return page;
}

// The input sheet asking for a name, with a line typed in, as it shows on a 600-wide window.
QWidget* inputSheetPage() {
  auto* page = new QWidget;
  page->resize(600, 240);
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, QColor(0xd0, 0xd0, 0xd0));
  page->setPalette(palette);
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  auto* sheet = new TolvInputSheet(QStringLiteral("Name the new backup:"), page);
  sheet->getLineEdit()->setText(QStringLiteral("My disk"));
  column->addWidget(sheet, 0, Qt::AlignCenter);
  return page;
}

// The countdown box embedded in the page, its count at 10 (it starts counting when the page is shown).
QWidget* countdownBoxPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* box = new TolvCountdownMessageBox(10, page);
  box->setWindowFlags(Qt::Widget);
  box->setIcon(QMessageBox::Question);
  box->setText(QStringLiteral("Restart the computer now?"));
  column->addWidget(box);
  return page;
}

// A scroll area whose content runs below it (the shadow at its bottom) over a paging bar on page 2 of 4
// with two footer labels.
QWidget* pagingPage() {
  auto* page = new QWidget;
  page->setMinimumWidth(640);
  auto* column = new QVBoxLayout(page);
  auto* area = new TolvVerticalScrollArea(page);
  area->setShadowSize(8);
  area->setFixedHeight(160);
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  for (int i = 1; i <= 12; ++i) rows->addWidget(new QLabel(QStringLiteral("Backup %1").arg(i)));
  area->setWidget(content);
  column->addWidget(area);
  auto* model = new TolvPagingModel(10, page);
  auto* bar = new TolvPagingBar(model, page);
  bar->setItemCount(35);
  bar->setPage(2);
  bar->setFooterInfos({{QStringLiteral("35 items"), 80}, {QStringLiteral("Page 2")}});
  column->addWidget(bar);
  return page;
}

// A plain combo box, and the time picker showing a typed time in its custom row.
QWidget* comboBoxesPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* plain = new TolvComboBox(page);
  plain->addItems({QStringLiteral("Daily"), QStringLiteral("Weekly"), QStringLiteral("Monthly")});
  column->addWidget(plain);
  auto* time = new TolvTimeComboBox(page);
  for (int hour = 0; hour < 24; ++hour) time->addItem(QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')));
  time->setEditable(true);
  time->setMaxVisibleItems(10);
  time->setCustomText(QStringLiteral("(UTC+8)"));
  time->setCurrentText("07:03");
  column->addWidget(time);
  column->addStretch();
  return page;
}

// A file tree with the library's delegate: the selected row highlighted, one row that cannot be checked.
QWidget* treePage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* tree = new TolvTreeWidget(page);
  tree->setHeaderHidden(true);
  auto* delegate = new ItemDelegate;
  delegate->setParent(tree);
  tree->setItemDelegate(delegate);
  tree->setBackgroundColor(QColor(0xd0, 0xe4, 0xff), QColor(0xee, 0xf4, 0xfc));
  // The tree paints its own highlight; Qt's selection background would cover it.
  QPalette palette = tree->palette();
  palette.setColor(QPalette::Highlight, Qt::transparent);
  palette.setColor(QPalette::HighlightedText, palette.color(QPalette::Text));
  tree->setPalette(palette);
  auto* home = new FileSystemTreeWidgetItem;
  home->itemName = QStringLiteral("home");
  home->setText(0, QStringLiteral("home"));
  home->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  home->setCheckState(0, Qt::PartiallyChecked);
  tree->addTopLevelItem(home);
  for (const char* name : {"Documents", "Pictures", "System"}) {
    auto* item = new FileSystemTreeWidgetItem;
    item->itemName = QString::fromLatin1(name);
    item->setText(0, item->itemName);
    const bool checkable = std::strcmp(name, "System") != 0;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | (checkable ? Qt::ItemIsUserCheckable : Qt::NoItemFlags));
    if (checkable) item->setCheckState(0, std::strcmp(name, "Documents") == 0 ? Qt::Checked : Qt::Unchecked);
    home->addChild(item);
  }
  tree->expandAll();
  home->child(0)->setSelected(true);
  column->addWidget(tree);
  return page;
}

// A filter bar with text over a table of three rows: Name and Date share the width, Size is fixed.
QWidget* tablePage() {
  auto* page = new QWidget;
  page->resize(560, 260);
  auto* column = new QVBoxLayout(page);
  auto* filter = new TolvFilterBar(page);
  filter->setText(QStringLiteral("report"));
  column->addWidget(filter);
  TolvTableColumnsInfo info;
  info.addColumn(QStringLiteral("Name"), 200, true, 0.6);
  info.addColumn(QStringLiteral("Size"), 100, false, 0.0);
  info.addColumn(QStringLiteral("Date"), 150, true, 0.4);
  auto* table = new TolvTableWidget(info, page);
  QTableWidget* body = table->getTable();
  const char* const rows[][3] = {
      {"report.pdf", "1.2 MB", "2025-03-05"}, {"photos", "840 MB", "2025-02-11"}, {"notes.txt", "4 KB", "2024-12-30"}};
  body->setRowCount(3);
  for (int row = 0; row < 3; ++row) {
    for (int cell = 0; cell < 3; ++cell) {
      body->setItem(row, cell, new QTableWidgetItem(QString::fromLatin1(rows[row][cell])));
    }
  }
  body->selectRow(1);
  column->addWidget(table);
  return page;
}

// A date selector holding a date, and its calendar laid out on the page (a drop-down cannot be grabbed).
QWidget* dateSelectorPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* selector = new TolvDateSelector(QStringLiteral("Pick a day"), page);
  selector->dateSelect(QDate(2025, 3, 5));
  column->addWidget(selector);
  auto* calendar = new TolvCalanderView(page);
  const DPIinfo& dpi = DPIinfo::getInstance();
  calendar->setFixedSize(dpi.scaled(280), dpi.scaled(260));
  calendar->setCurrentPage(2025, 3);
  column->addWidget(calendar);
  return page;
}

// A browser window embedded in the page, showing a help page that has no images to fetch.
QWidget* browserPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* window = new BrowserWindow(page);
  window->setWindowFlags(Qt::Widget);
  window->setFixedSize(420, 220);
  window->browser()->setText(
      QStringLiteral("<h3>Restoring files</h3><p>Choose a backup, then the files to restore, and press "
                     "<b>Restore</b>.</p><p><a href=\"https://kb.korvi.example/agent/restore\">More help</a></p>"));
  column->addWidget(window);
  return page;
}

struct Page {
  const char* name;
  std::function<QWidget*()> make;
};

const std::vector<Page>& pages() {
  static const std::vector<Page> kPages = {
      {"images", imagesPage},
      {"styles", stylesPage},
      {"file-types", fileTypesPage},
      {"labels", labelsPage},
      {"buttons", buttonsPage},
      {"mask", maskPage},
      {"box-shadow", boxShadowPage},
      {"footbar", footbarPage},
      {"sheet", sheetPage},
      {"message-sheet", messageSheetPage},
      {"input-sheet", inputSheetPage},
      {"countdown-box", countdownBoxPage},
      {"paging", pagingPage},
      {"combo-boxes", comboBoxesPage},
      {"tree", treePage},
      {"table", tablePage},
      {"date-selector", dateSelectorPage},
      {"browser", browserPage},
  };
  return kPages;
}

// The value after `option` on the command line, or "" (read before QApplication, which the DPI must precede).
std::string optionValue(int argc, char** argv, const char* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list-pages") == 0) {
      for (const Page& page : pages()) std::printf("%s\n", page.name);
      return 0;
    }
  }
  // The screen's scaling is read once, at the first use of DPIinfo: pin it before Qt starts.
  const std::string dpi = optionValue(argc, argv, "--dpi");
  const std::string scale = optionValue(argc, argv, "--scale");
  if (!dpi.empty()) {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_FONT_DPI", QByteArray::fromStdString(dpi));
  }
  if (!scale.empty()) qputenv("QT_SCALE_FACTOR", QByteArray::fromStdString(scale));

  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({QStringLiteral("page"), QStringLiteral("The page to show."), QStringLiteral("name")});
  parser.addOption(
      {QStringLiteral("dpi"), QStringLiteral("The screen's font DPI (72: factor 1.0)."), QStringLiteral("dpi")});
  parser.addOption(
      {QStringLiteral("scale"), QStringLiteral("Qt's scale factor (2: pixel ratio 2)."), QStringLiteral("factor")});
  parser.addOption(
      {QStringLiteral("resources"), QStringLiteral("Folder to write the resources to."), QStringLiteral("folder")});
  parser.addOption({QStringLiteral("screenshot"), QStringLiteral("Grab the page into this PNG file and quit."),
                    QStringLiteral("file")});
  parser.process(app);

  QTemporaryDir scratch;
  const QString resources =
      parser.isSet(QStringLiteral("resources")) ? parser.value(QStringLiteral("resources")) : scratch.path();
  if (!tolvmira::testing::writeTestResources(resources)) {
    std::fprintf(stderr, "cannot write the resources into %s\n", qPrintable(resources));
    return 1;
  }
  UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), resources);
  UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), resources);
  ImageManager::getInstance().initialize(ImageManager::Eager);
  StyleManager::getInstance().initialize({resources + QStringLiteral("/component.business.stylesheet")});
  QMap<QString, QString> strings;
  const char* const kStrings[][2] = {
      {"ok", "OK"},
      {"cancel", "Cancel"},
      {"first_page", "First page"},
      {"prev_5_pages", "Previous 5 pages"},
      {"next_5_pages", "Next 5 pages"},
      {"last_page", "Last page"},
      {"pagebar_refresh", "Refresh"},
      {"today", "Today"},
      {"accessible_calendar", "Calendar"},
      {"accessible_calendar_prev_month", "Previous month"},
      {"accessible_calendar_next_month", "Next month"},
      {"sunday", "Sunday"},
      {"monday", "Monday"},
      {"tuesday", "Tuesday"},
      {"wednesday", "Wednesday"},
      {"thursday", "Thursday"},
      {"friday", "Friday"},
      {"saturday", "Saturday"},
      {"month_jan", "January"},
      {"month_feb", "February"},
      {"month_mar", "March"},
      {"month_apr", "April"},
      {"month_may", "May"},
      {"month_jun", "June"},
      {"month_jul", "July"},
      {"month_aug", "August"},
      {"month_sep", "September"},
      {"month_oct", "October"},
      {"month_nov", "November"},
      {"month_dec", "December"},
  };
  for (const auto& entry : kStrings) strings.insert(QString::fromLatin1(entry[0]), QString::fromLatin1(entry[1]));
  ComponentStrings::getInstance().installStrings(strings);

  const QString wanted = parser.value(QStringLiteral("page"));
  if (parser.isSet(QStringLiteral("screenshot"))) {
    for (const Page& page : pages()) {
      if (wanted != QString::fromLatin1(page.name) && !(wanted.isEmpty() && &page == &pages().front())) continue;
      std::unique_ptr<QWidget> widget(page.make());
      widget->adjustSize();
      const QString file = parser.value(QStringLiteral("screenshot"));
      if (!widget->grab().save(file, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
      }
      return 0;
    }
    std::fprintf(stderr, "no page named %s (--list-pages names them)\n", qPrintable(wanted));
    return 2;
  }
  QTabWidget window;
  window.setWindowTitle(QStringLiteral("tolvmira-gallery"));
  for (const Page& page : pages()) window.addTab(page.make(), QString::fromLatin1(page.name));
  for (int i = 0; i < window.count(); ++i) {
    if (window.tabText(i) == wanted) window.setCurrentIndex(i);
  }
  window.show();
  return app.exec();
}
