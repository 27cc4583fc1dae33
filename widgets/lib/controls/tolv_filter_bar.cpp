/*
 * Builds a line edit with a search button placed over its left end. Return emits the current text
 * as the keyword, while the Down key opens the button's menu, or does nothing until setMenu() has
 * given it one.
 */
#include <tolvmira-qt/controls/tolv_filter_bar.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QKeyEvent>

TolvFilterBar::TolvFilterBar(QWidget* parent)
    : QLineEdit(parent), searchButton_(new TolvIconButton(QStringLiteral("bt_search_dropdown"))) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  setAttribute(Qt::WA_MacShowFocusRect, false);
  searchButton_->setParent(this);
  // A click on the button must not take the keyboard focus from the text field.
  searchButton_->setFocusPolicy(Qt::NoFocus);
  searchButton_->setStyleSheet(getStyleSheet("component.filter_search_button", false));
  searchButton_->move(dpi.scaled(4), dpi.scaled(2));
  // Without a cursor of its own the button would show the line edit's text cursor.
  searchButton_->setCursor(Qt::ArrowCursor);
  searchButton_->setFixedSize(dpi.scaled(34), dpi.scaled(24));
  setStyleSheet(getStyleSheet("component.lineedit", false) + getStyleSheet("component.filter_bar_padding", false));
  setFixedHeight(dpi.scaled(28));
  connect(this, &QLineEdit::returnPressed, this, &TolvFilterBar::slotKeywordChange);
}

// The button does not take ownership, so the menu's owner has to keep it alive.
void TolvFilterBar::setMenu(QMenu* menu) { searchButton_->setMenu(menu); }

void TolvFilterBar::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Down) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  if (searchButton_->menu() != nullptr) searchButton_->showMenu();
}

void TolvFilterBar::slotKeywordChange() { emit sigKeywordChanged(text()); }
