/*
 * Offers a list of times and, when editable, accepts a typed time that the list lacks. One row,
 * customRow_, is kept for such a time: rowFor finds a listed row or writes the text into the
 * custom one, and select makes the result current. The custom row is hidden and disabled while a
 * listed time is in use. Leaving the field runs correctTime, which completes the typed text and
 * takes the same path.
 */
#include <tolvmira-qt/controls/tolv_time_combo_box.h>

#include <QtCore/QEvent>
#include <QtCore/QRegularExpression>
#include <QtGui/QKeyEvent>
#include <QtGui/QRegularExpressionValidator>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>

#include <algorithm>

TolvTimeComboBox::TolvTimeComboBox(QWidget* parent)
    : TolvComboBox(parent), requestedVisibleRows_(QComboBox::maxVisibleItems()) {
  // The box filters its own events, so eventFilter sees focus and key events before the usual
  // handlers do.
  installEventFilter(this);
  view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TolvTimeComboBox::setEditable(bool editable) {
  // Without this check a repeated call would insert or remove the custom row a second time.
  if (editable == isEditable()) return;
  if (!editable) {
    QComboBox::setEditable(false);
    removeItem(customRow_);
    adjustMaxVisibleItems();
    return;
  }
  QComboBox::setEditable(true);
  // Hours 0-23 in one or two digits, then nothing, a colon, or a colon and the start of minutes 0-59.
  static const QRegularExpression kTime(QStringLiteral(R"(^(?:\d|[01]\d|2[0-3])(?:|:|:\d|:[0-5]\d)$)"));
  lineEdit()->setValidator(new QRegularExpressionValidator(kTime, this));
  setFocusPolicy(Qt::StrongFocus);
  // The number is limited to the end of the list, so that it names the place where insertItem
  // really puts the row.
  customRow_ = std::min(customRow_, count());
  insertItem(customRow_, QString());
  setItemVisible(false);
}

// Hiding the list row takes it out of the popup, and clearing its enabled flag keeps the arrow
// keys from landing on it. adjustMaxVisibleItems reads that same flag, so it has to run after the
// change.
void TolvTimeComboBox::setItemVisible(bool visible) {
  if (isEditable()) {
    if (auto* list = qobject_cast<QListView*>(view())) list->setRowHidden(customRow_, !visible);
    if (auto* items = qobject_cast<QStandardItemModel*>(model())) {
      if (QStandardItem* item = items->item(customRow_)) {
        item->setFlags(visible ? item->flags() | Qt::ItemIsEnabled : item->flags() & ~Qt::ItemIsEnabled);
      }
    }
  }
  adjustMaxVisibleItems();
}

void TolvTimeComboBox::setMaxVisibleItems(int count) {
  requestedVisibleRows_ = count;
  adjustMaxVisibleItems();
}

void TolvTimeComboBox::adjustMaxVisibleItems() {
  bool customHidden = false;
  if (isEditable()) {
    if (auto* items = qobject_cast<QStandardItemModel*>(model())) {
      QStandardItem const* item = items->item(customRow_);
      customHidden = item != nullptr && !item->flags().testFlag(Qt::ItemIsEnabled);
    }
  }
  // One more row is asked for to make up for the hidden one: a request for 10 becomes 11.
  QComboBox::setMaxVisibleItems(requestedVisibleRows_ + (customHidden ? 1 : 0));
}

QString TolvTimeComboBox::withSuffix(QString const& time) const {
  return customText_.isEmpty() ? time : time + QLatin1Char(' ') + customText_;
}

// Changes the list as well as searching it: in an editable box a listed time hides the custom row,
// and any other text is stored there and shows it. A box that is not editable falls back to row 0
// for an unknown text.
int TolvTimeComboBox::rowFor(QString const& text) {
  const int match = findData(text, Qt::DisplayRole, Qt::MatchCaseSensitive);
  if (!isEditable()) return match >= 0 ? match : 0;
  if (match >= 0 && match != customRow_) {
    setItemVisible(false);
    return match;
  }
  // The custom row's own text carries the suffix already.
  if (match != customRow_) setItemText(customRow_, withSuffix(text));
  setItemVisible(true);
  return customRow_;
}

void TolvTimeComboBox::setCurrentText(std::string const& text) { select(rowFor(QString::fromStdString(text))); }

void TolvTimeComboBox::setDefault(std::string const& text) { defaultRow_ = rowFor(QString::fromStdString(text)); }

void TolvTimeComboBox::setCustomText(QString const& text) { customText_ = text; }

void TolvTimeComboBox::select(int row) {
  setCurrentIndex(row);
  // Selecting the row already current leaves what was typed in the field; the row's text replaces it.
  if (isEditable() && lineEdit() != nullptr) lineEdit()->setText(itemText(currentIndex()));
}

void TolvTimeComboBox::correctTime() {
  // A full time such as 07:15 has five characters, so this cuts off a suffix behind it.
  const QString typed = currentText().left(5);
  if (typed.isEmpty()) {
    if (defaultRow_ < count()) {
      // The custom row is hidden unless it is the default itself.
      if (!isEditable() || defaultRow_ != customRow_) setItemVisible(false);
      select(defaultRow_);
    } else {
      setItemVisible(true);
      select(customRow_);
    }
    return;
  }
  // Empty parts are kept so that "7:" yields "7" and "", which become 07:00. In the same way "7"
  // gives 07:00 and "7:5" gives 07:05.
  QStringList parts = typed.split(QLatin1Char(':'), Qt::KeepEmptyParts);
  for (QString& part : parts) {
    if (part.isEmpty()) part = QStringLiteral("00");
    if (part.size() == 1) part.prepend(QLatin1Char('0'));
  }
  const QString time = parts.front() + QLatin1Char(':') + (parts.size() > 1 ? parts[1] : QStringLiteral("00"));
  if (!isEditable()) {
    select(rowFor(time));
    return;
  }
  const int row = rowFor(time);
  select(row);
  // The custom row may have been selected before: its text changed all the same.
  if (row == customRow_) emit currentIndexChanged(row);
}

bool TolvTimeComboBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this) {
    switch (event->type()) {
      case QEvent::FocusOut: correctTime(); break;
      case QEvent::FocusIn:
        if (isEditable() && currentIndex() == customRow_ && lineEdit() != nullptr) {
          // The suffix is taken off for editing, since the validator would refuse it; correctTime
          // puts it back when the focus leaves.
          lineEdit()->setText(currentText().left(5));
        }
        break;
      case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Giving up the focus leads to the FocusOut case above, so Enter commits the typed time.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) clearFocus();
        break;
      }
      default: break;
    }
  }
  return TolvComboBox::eventFilter(watched, event);
}
